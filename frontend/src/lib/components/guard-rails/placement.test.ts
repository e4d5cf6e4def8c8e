// The guard-rail, audit-log, memory and knowledge panels in their places in the main page's tab bars.
import { configure, cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import MainPage from '$lib/components/main/MainPage.svelte';

// A busy machine makes panel loads slow; the waits and the tests get room for that.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

beforeEach(() => {
  localStorage.clear();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  installFakeShell({
    list_projects: () => [],
    list_sessions: () => [],
    get_active_session: () => null,
    load_messages: () => [],
    get_permissions: () => [],
    get_blocked_patterns: () => ['rm -rf /'],
    get_audit_log: () => [],
    load_memory: () => ({ total: 2, sticky: 1, by_category: { Hook: 2 } })
  });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('guard-rail, audit-log and memory tabs', () => {
  it('sit after "Wissen" in the middle bar and after "Hooks" in the right bar', async () => {
    render(MainPage);
    await flush();
    const bars = [...document.querySelectorAll('.panel-tabs')].map((bar) =>
      [...bar.querySelectorAll('button')].map((b) => b.getAttribute('data-tab'))
    );
    const middle = bars.find((b) => b.includes('activity'))!;
    const right = bars.find((b) => b.includes('agents'))!;
    expect(middle.indexOf('knowledge')).toBe(middle.indexOf('perf') + 1);
    expect(middle.indexOf('memory')).toBe(middle.indexOf('knowledge') + 1);
    expect(middle.indexOf('audit')).toBe(middle.indexOf('memory') + 1);
    expect(right.indexOf('guards')).toBe(right.indexOf('hooks') + 1);
    expect(document.querySelector('[data-tab="guards"]')?.textContent).toBe('🛡️ Guard-Rails');
    expect(document.querySelector('[data-tab="memory"]')?.textContent).toBe('🧠 Gedächtnis');
    expect(document.querySelector('[data-tab="knowledge"]')?.textContent).toBe('📚 Wissen');
    expect(document.querySelector('[data-tab="audit"]')?.textContent).toBe('📝 Historie');
  });

  it('load their panels when selected', async () => {
    render(MainPage);
    await flush();
    await fireEvent.click(document.querySelector('[data-tab="guards"]')!);
    expect(await screen.findByText('🚫 Immer blockiert (1)')).toBeTruthy();
    await fireEvent.click(document.querySelector('[data-tab="memory"]')!);
    expect(await screen.findByText('🧠 Gedächtnis-System')).toBeTruthy();
    await vi.waitFor(() => expect(screen.getByTestId('total').textContent).toBe('2'), { timeout: 5000 });
    await fireEvent.click(document.querySelector('[data-tab="audit"]')!);
    expect(await screen.findByText('📝 Änderungshistorie')).toBeTruthy();
    expect(await screen.findByText('Keine Einträge')).toBeTruthy();
    expect(screen.queryByText('🧠 Gedächtnis-System')).toBeNull();
  });
});
