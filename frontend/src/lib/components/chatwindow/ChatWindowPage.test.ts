import { cleanup, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { clearChatState, currentSessionId, messages } from '$lib/stores/app.svelte';
import ChatWindowPage from './ChatWindowPage.svelte';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

let fs: FakeShell;
const shell = (h: Record<string, Handler>) => (fs = installFakeShell(h, 'chat-detached'));

beforeEach(() => {
  clearChatState();
  currentSessionId.set(null);
  document.documentElement.classList.remove('detached-window');
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('detached chat page', () => {
  it('loads the active session into its own stores and shows the detached panel', async () => {
    shell({
      get_active_session: () => ({ id: 's1' }),
      load_messages: () => [{ id: 'm', session_id: 's1', role: 'user', content: 'Hi', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00Z' }]
    });
    render(ChatWindowPage);
    await flush();
    expect(document.documentElement.classList.contains('detached-window')).toBe(true);
    // (and the queue of the session it shows)
    expect(fs.commands().filter((c) => c !== 'get_message_queue')).toEqual(['get_active_session', 'load_messages']);
    expect(get(currentSessionId)).toBe('s1');
    expect(get(messages).map((m) => m.content)).toEqual(['Hi']);
    expect(document.querySelector('[title="Zurueck ins Hauptfenster"]')).not.toBeNull();
  });

  it('without an active session, or when it fails, stays empty and usable', async () => {
    shell({ get_active_session: () => null });
    render(ChatWindowPage);
    await flush();
    expect(fs.commands()).toEqual(['get_active_session']);
    expect(get(currentSessionId)).toBeNull();
    cleanup();
    shell({ get_active_session: () => { throw new Error('kaputt'); } });
    render(ChatWindowPage);
    await flush();
    expect(console.warn).toHaveBeenCalledWith('Chat-Window: Session laden fehlgeschlagen:', 'kaputt');
    expect(document.querySelector('.chat-panel')).not.toBeNull();
  });
});
