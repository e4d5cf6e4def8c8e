import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import { chatDetached, clearChatState, currentSessionId } from '$lib/stores/app.svelte';
import MainPage from './MainPage.svelte';

const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

const PANEL_WAIT = { timeout: 10_000 };

let fs: FakeShell;
beforeEach(() => {
  clearChatState();
  chatDetached.set(false);
  currentSessionId.set(null);
  localStorage.clear();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  fs = installFakeShell({
    list_projects: () => [],
    list_sessions: () => [],
    get_active_session: () => null,
    load_messages: () => [],
    chat_window_close: () => {
      fs.fire('chat-reattached', null);
      return null;
    }
  });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('main page', () => {
  it('shows the four panes with both start tabs loaded', async () => {
    render(MainPage);
    await flush();
    expect(document.querySelector('.session-sidebar')).not.toBeNull();
    expect(document.querySelector('.chat-panel')).not.toBeNull();
    expect(document.querySelectorAll('.resizer')).toHaveLength(3);
    const active = [...document.querySelectorAll('.panel-tabs button.active')].map((b) => b.textContent);
    expect(active).toEqual(['📋 Aktivität', '🤖 Agents']);
    // the panels are loaded on first use; compiling them can take a while on a busy machine
    await vi.waitFor(
      () => {
        expect(document.querySelector('.activity-panel')).not.toBeNull();
        expect(document.querySelector('.agent-view')).not.toBeNull();
      },
      PANEL_WAIT
    );
    expect(screen.getByText('Keine Sessions vorhanden.')).toBeTruthy();
  }, 20_000);

  it('switches tabs on clicks and on navigate-tab, ignoring unknown panels', async () => {
    render(MainPage);
    await flush();
    fs.fire('navigate-tab', { panel: 'middle', tab: 'monitor' });
    fs.fire('navigate-tab', { panel: 'left', tab: 'hooks' });
    await vi.waitFor(() => expect(document.querySelector('.monitor-panel')).not.toBeNull(), PANEL_WAIT);
    expect(document.querySelector('.hooks-panel')).toBeNull();
    await fireEvent.click(document.querySelector('[data-tab="hooks"]')!);
    await vi.waitFor(() => expect(document.querySelector('.hooks-panel')).not.toBeNull(), PANEL_WAIT);
  }, 20_000);

  it('swaps the chat for the placeholder while detached and brings it back', async () => {
    render(MainPage);
    await flush();
    fs.fire('chat-detached', null);
    await flush();
    expect(document.querySelector('.chat-panel')).toBeNull();
    expect(screen.getByText('Chat ist herausgelöst')).toBeTruthy();
    await fireEvent.click(screen.getByText('Zurückholen'));
    await flush();
    expect(fs.commands()).toContain('chat_window_close');
    expect(document.querySelector('.chat-panel')).not.toBeNull();
  });

  it('keeps the pane layout under the paneforge key', async () => {
    render(MainPage);
    await flush();
    await new Promise((r) => setTimeout(r, 200));
    const saved = localStorage.getItem('paneforge:velmora-panels');
    expect(saved).not.toBeNull();
    const layouts = Object.values(JSON.parse(saved!)) as { layout: number[] }[];
    expect(layouts[0].layout).toEqual([15, 35, 25, 25]);
  });
});
