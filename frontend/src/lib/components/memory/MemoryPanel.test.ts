import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configure, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import MemoryPanel from './MemoryPanel.svelte';
import { categoryIcon, syncTime, toMemorySummary } from './summary';

// A busy machine makes panel loads slow; the waits and the tests get room for that.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

// A load_memory whose replies the test releases one by one.
function pendingLoads() {
  const waiting: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const fs = installFakeShell({
    load_memory: () => new Promise((resolve, reject) => waiting.push({ resolve, reject }))
  });
  return { fs, waiting };
}

describe('memory summary helpers', () => {
  it.each([
    ['Critical', '🔑'], ['Pattern', '📋'], ['Preference', '⚙️'], ['GuardRail', '🛡️'], ['Hook', '🪝'],
    ['Skill', '🎯'], ['Unbekannt', '📦'], ['toString', '📦']
  ])('category %s shows %s', (name, icon) => expect(categoryIcon(name)).toBe(icon));

  it('keeps the reply order of the categories and reads anything else as empty', () => {
    expect(toMemorySummary({ total: 3, sticky: 1, by_category: { Skill: 1, Hook: 2 } })).toEqual({
      total: 3, sticky: 1, by_category: [['Skill', 1], ['Hook', 2]]
    });
    expect(toMemorySummary(null)).toEqual({ total: 0, sticky: 0, by_category: [] });
  });

  it('formats the sync time as two-digit hours and minutes', () => {
    expect(syncTime(new Date(2026, 11, 14, 9, 5))).toBe('09:05');
  });
});

describe('MemoryPanel', () => {
  it('shows the summary by category after the first load', async () => {
    const { fs, waiting } = pendingLoads();
    render(MemoryPanel);
    expect(screen.getByText('Synchronisiere...')).toBeTruthy();
    expect((screen.getByRole('button', { name: '🔄 Jetzt synchronisieren' }) as HTMLButtonElement).disabled).toBe(true);
    waiting[0].resolve({ total: 5, sticky: 2, by_category: { Critical: 3, Skill: 1, Fremd: 1 } });
    expect(await screen.findByText(/^Letzter Sync: \d\d:\d\d$/)).toBeTruthy();
    expect(screen.getByTestId('total').textContent).toBe('5');
    expect(screen.getByTestId('sticky').textContent).toBe('2');
    expect(screen.getAllByTestId('category').map((r) => r.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      '🔑 Critical 3', '🎯 Skill 1', '📦 Fremd 1'
    ]);
    expect(fs.commands()).toEqual(['load_memory']);
    // every button does something: the footer holds the reload alone
    expect([...document.querySelectorAll('.panel-footer button')].map((b) => b.textContent)).toEqual([
      '🔄 Jetzt synchronisieren'
    ]);
  });

  it('shows 0, 0 and "Noch nie" when no load has succeeded', async () => {
    const { waiting } = pendingLoads();
    render(MemoryPanel);
    waiting[0].reject(new Error('no such table: memory'));
    expect(await screen.findByText('Letzter Sync: Noch nie')).toBeTruthy();
    expect(screen.getByTestId('total').textContent).toBe('0');
    expect(screen.getByTestId('sticky').textContent).toBe('0');
    expect(screen.queryAllByTestId('category')).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('Fehler beim Laden:', 'no such table: memory');
  });

  it('reloads on the button, cannot start twice, and keeps the last figures when a reload fails', async () => {
    const { fs, waiting } = pendingLoads();
    render(MemoryPanel);
    waiting[0].resolve({ total: 1, sticky: 0, by_category: { Hook: 1 } });
    const status = await screen.findByText(/^Letzter Sync: \d\d:\d\d$/);
    const before = status.textContent;
    const button = screen.getByRole('button', { name: '🔄 Jetzt synchronisieren' }) as HTMLButtonElement;

    await fireEvent.click(button);
    expect(screen.getByText('Synchronisiere...')).toBeTruthy();
    expect(button.disabled).toBe(true);
    await fireEvent.click(button);
    expect(fs.callsOf('load_memory').length).toBe(2);

    waiting[1].reject(new Error('database is locked'));
    await waitFor(() => expect(button.disabled).toBe(false));
    expect(screen.getByText(before!)).toBeTruthy();
    expect(screen.getByTestId('total').textContent).toBe('1');
    expect(screen.getAllByTestId('category').length).toBe(1);
  });
});
