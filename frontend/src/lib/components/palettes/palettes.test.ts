import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { clearChatState, currentInput, currentSessionId, isProcessing, messageQueue, messages } from '$lib/stores/app.svelte';
import ChatPanel from '$lib/components/chat/ChatPanel.svelte';
import { QUICK_ACTIONS, searchActions } from './quick-actions';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

describe('quick-action search', () => {
  it('has the eighteen actions in six categories', () => {
    expect(QUICK_ACTIONS).toHaveLength(18);
    expect(searchActions('').groups.map((g) => g.label)).toEqual([
      '🔨 Build & Deploy', '📦 Git', '💬 Session', '🧭 Navigation', '🎤 Sprache', '🛠️ Tools'
    ]);
  });

  it.each([
    ['git', ['commit', 'git-status', 'git-push', 'changelog']],
    ['GIT', ['commit', 'git-status', 'git-push', 'changelog']],
    ['n', null],
    ['xyz', []]
  ])('search %s', (q, ids) => {
    const flat = searchActions(q).flat.map((a) => a.id);
    if (ids) expect(flat).toEqual(ids);
    else expect(flat).toContain('new-session');
  });

  it('b finds Build starten by its shortcut and every action with b in label, description or category', () => {
    const flat = searchActions('b').flat;
    expect(flat[0].id).toBe('build');
    for (const a of QUICK_ACTIONS) {
      const hit = a.label.toLowerCase().includes('b') || a.description.toLowerCase().includes('b') || a.category.includes('b') || a.shortcut === 'B';
      expect(flat.includes(a)).toBe(hit);
    }
  });
});

let fs: FakeShell;
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    save_message: () => null,
    send_message: () => 'ok',
    create_session: (a) => ({ id: 'qa-s', title: a.title }),
    chat_window_open: () => null,
    check_voice_availability: () => ({ whisper: false, piper: false }),
    ...extra
  });
}

async function openPalette() {
  await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
  await tick();
  return screen.getByPlaceholderText('Aktion suchen... (z.B. deploy, commit, build)') as HTMLInputElement;
}
async function runAction(search: string) {
  const field = await openPalette();
  await fireEvent.input(field, { target: { value: search } });
  await tick();
  await fireEvent.keyDown(field, { key: 'Enter' });
  await flush();
}

beforeEach(() => {
  clearChatState();
  currentSessionId.set('s');
  currentInput.set('');
  messageQueue.set([]);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('quick actions in the chat', () => {
  it('shows the no-match text', async () => {
    shell();
    render(ChatPanel);
    const field = await openPalette();
    await fireEvent.input(field, { target: { value: 'xyz' } });
    await tick();
    expect(document.querySelector('.qa-empty')!.textContent).toBe('Keine Aktion gefunden für „xyz"');
  });

  it('"Chat leeren" sends /clear and leaves the list; while the agent works it is queued', async () => {
    shell({ queue_message: (a) => [{ id: 'q1', content: a.message }] });
    render(ChatPanel);
    await runAction('Chat leeren');
    expect(fs.callsOf('send_message').map((c) => c.args)).toEqual([{ message: '/clear', sessionId: 's' }]);
    isProcessing.set(true);
    await runAction('Gedächtnis');
    expect(fs.callsOf('queue_message').map((c) => c.args)).toEqual([{ sessionId: 's', message: '/memory' }]);
    expect(get(messageQueue)).toEqual(['/memory']);
    isProcessing.set(false);
  });

  it('"Einstellungen" and "System-Monitor" switch tabs through navigate-tab', async () => {
    shell();
    render(ChatPanel);
    await runAction('Einstellungen');
    await runAction('System-Monitor');
    expect(fs.emitted).toEqual([
      { event: 'navigate-tab', payload: { panel: 'right', tab: 'settings' } },
      { event: 'navigate-tab', payload: { panel: 'middle', tab: 'monitor' } }
    ]);
    expect(fs.callsOf('send_message')).toEqual([]);
  });

  it('"Neue Session" creates a titled session and switches the chat to it', async () => {
    shell();
    render(ChatPanel);
    messages.set([{ id: 'old', role: 'user', content: 'alt', timestamp: new Date() }]);
    await runAction('Neue Session');
    expect(fs.callsOf('create_session')[0].args).toEqual({ title: expect.stringMatching(/^Session \d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/) });
    expect(get(currentSessionId)).toBe('qa-s');
    expect(get(messages)).toEqual([]);
    expect(fs.emitted).toEqual([{ event: 'session-created', payload: { id: 'qa-s' } }]);
  });

  it('the voice check asks twice and shows the reply as a notice', async () => {
    shell();
    render(ChatPanel);
    await runAction('Voice');
    expect(fs.callsOf('check_voice_availability')).toHaveLength(2);
    expect(get(messages).at(-1)!.content).toBe('🎤 Voice-Status: {\n  "whisper": false,\n  "piper": false\n}');
  });

  it('Escape closes the palette without reaching the stop key; arrows wrap', async () => {
    shell();
    render(ChatPanel);
    const field = await openPalette();
    await fireEvent.keyDown(field, { key: 'ArrowUp' });
    await tick();
    const items = document.querySelectorAll('.qa-item');
    expect(items[items.length - 1].classList.contains('selected')).toBe(true);
    const windowKeys = vi.fn();
    window.addEventListener('keydown', windowKeys);
    await fireEvent.keyDown(field, { key: 'Escape' });
    window.removeEventListener('keydown', windowKeys);
    expect(windowKeys).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
