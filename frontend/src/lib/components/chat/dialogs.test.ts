// The chat's compaction and remember dialogs, through the chat panel that offers and opens them.
import { cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import {
  addMessage,
  clearChatState,
  currentSessionId,
  isProcessing,
  loadSessionMessages,
  loadStoredMessages,
  messages,
  type ChatMessage
} from '$lib/stores/app.svelte';
import { resetWiringState } from '$lib/stores/wiring.svelte';
import ChatPanel from './ChatPanel.svelte';
import { compactFigures, compactedNotice } from './compaction';

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

// n stored messages of `chars` characters each (4 characters make one token of the estimate)
const stored = (n: number, chars: number): ChatMessage[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `m${i}`,
    session_id: 's1',
    role: i % 2 ? 'assistant' : 'user',
    content: `${i}:`.padEnd(chars, 'x'),
    model: null,
    agent_id: null,
    timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()
  }));

let fs: FakeShell;
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    save_message: () => null,
    extract_context_before_compacting: (a) => ({ session_id: a.sessionId }),
    compact_session: () => 70,
    save_knowledge: () => 12,
    ...extra
  });
  return fs;
}
const dialog = (name: string) => screen.queryByRole('dialog', { name });
const OFFER = '⚠️ Hohe Token-Anzahl';

// The chat panel showing a large session (40 × 1,100 tokens), the compaction offer open.
async function largeSession(sessionId: string | null = 's1') {
  render(ChatPanel);
  currentSessionId.set(sessionId);
  loadStoredMessages(stored(40, 4400));
  await flush();
  expect(dialog(OFFER)).toBeTruthy();
}
const notices = () => get(messages).filter((m) => m.role === 'system').map((m) => m.content);

beforeEach(() => {
  clearChatState();
  resetWiringState();
  currentSessionId.set(null);
  isProcessing.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('compaction figures', () => {
  it('rounds the estimate now and after', () => {
    expect(compactFigures(45_000, 100)).toEqual({ now: 45, after: 14 });
    expect(compactFigures(41_000, 20).after).toBeGreaterThan(41); // fewer than 30 messages: more afterwards
    expect(compactedNotice(5, true)).toBe(
      '📦 Compacting: 5 ältere Nachrichten wurden zusammengefasst. Die letzten 30 bleiben erhalten. Kritischer Kontext wurde archiviert.'
    );
    expect(compactedNotice(5, false)).not.toContain('archiviert');
  });
});

describe('compaction dialog', () => {
  it('opens once when a loaded session is large and the agent idle, with its figures', async () => {
    shell();
    render(ChatPanel);
    currentSessionId.set('s1');
    loadStoredMessages(stored(100, 1800)); // 100 × 450 = 45,000 tokens
    await flush();
    const d = dialog(OFFER);
    expect(d).toBeTruthy();
    expect(d!.querySelector('.modal-header.warning')).toBeTruthy();
    expect(d!.textContent).toContain('Diese Konversation hat bereits ~45k Token.');
    expect([...d!.querySelectorAll('.info-row')].map((r) => r.textContent)).toEqual([
      'Aktuelle Nachrichten:100', 'Nach Compacting behalten:30 neueste', 'Geschätzte Token danach:~14k'
    ]);
    await fireEvent.click(screen.getByText('Später'));
    expect(dialog(OFFER)).toBeNull();
    addMessage('system', 'x'.repeat(8000)); // more, but the offer is spent
    await flush();
    expect(dialog(OFFER)).toBeNull();
    currentSessionId.set('s2'); // another session re-arms it
    addMessage('system', 'noch mehr');
    await flush();
    expect(dialog(OFFER)).toBeTruthy();
  });

  it('for a long session opened from its end, waits for the whole list, which the archive then gets', async () => {
    let release = () => {};
    const whole = new Promise<void>((r) => (release = r));
    // its last 30 alone are 60,000 tokens
    shell({
      load_messages: async (a) => {
        if (a.limit === undefined) await whole;
        return stored(100, 8000);
      }
    });
    // a list taller than its view, so nothing more is wanted at once
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(5000);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(500);
    render(ChatPanel);
    currentSessionId.set('s1');
    await loadSessionMessages('s1');
    await flush();
    expect(get(messages)).toHaveLength(30);
    expect(dialog(OFFER)).toBeNull();
    release();
    await waitFor(() => expect(dialog(OFFER)).toBeTruthy());
    expect(dialog(OFFER)!.querySelector('.info-row')!.textContent).toBe('Aktuelle Nachrichten:100');
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await waitFor(() => expect(fs.callsOf('compact_session')).toHaveLength(1));
    expect(JSON.parse(fs.callsOf('extract_context_before_compacting')[0].args.messagesJson as string)).toHaveLength(100);
  });

  it('waits while the agent answers and opens at the next change of the list', async () => {
    shell();
    render(ChatPanel);
    currentSessionId.set('s1');
    isProcessing.set(true);
    loadStoredMessages(stored(40, 4400));
    await flush();
    expect(dialog(OFFER)).toBeNull();
    isProcessing.set(false);
    addMessage('system', 'fertig');
    await flush();
    expect(dialog(OFFER)).toBeTruthy();
  });

  it('archives, compacts and tells how many were folded', async () => {
    shell();
    await largeSession();
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await waitFor(() => expect(notices()).toHaveLength(1));
    expect(dialog(OFFER)).toBeNull();
    expect(fs.commands().filter((c) => c !== 'save_message' && c !== 'get_message_queue')).toEqual(['extract_context_before_compacting', 'compact_session']);
    const sent = JSON.parse(fs.callsOf('extract_context_before_compacting')[0].args.messagesJson as string);
    expect(sent).toHaveLength(40);
    expect(Object.keys(sent[0])).toEqual(['role', 'content']);
    expect(fs.callsOf('compact_session')[0].args).toEqual({ sessionId: 's1', keepLast: 30 });
    expect(notices()).toEqual([compactedNotice(70, true)]);
  });

  it('goes on when the archive fails and says so; a failed compaction is shown too', async () => {
    shell({
      extract_context_before_compacting: () => {
        throw new Error('poisoned lock: another task failed inside');
      },
      compact_session: () => {
        throw new Error('Session s1 nicht gefunden');
      }
    });
    await largeSession();
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await waitFor(() => expect(notices()).toHaveLength(2));
    expect(notices()).toEqual([
      '⚠️ Kontext-Archivierung fehlgeschlagen (Compacting läuft weiter): poisoned lock: another task failed inside',
      '⚠️ Compacting fehlgeschlagen: Session s1 nicht gefunden'
    ]);
    expect(console.warn).toHaveBeenCalledWith(
      'Context-Extraction fehlgeschlagen (nicht kritisch):',
      'poisoned lock: another task failed inside'
    );
  });

  it('without an archive the notice does not claim one; nothing folded shows nothing', async () => {
    let folded = 3;
    shell({
      extract_context_before_compacting: () => {
        throw new Error('kaputt');
      },
      compact_session: () => folded
    });
    await largeSession();
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await waitFor(() => expect(notices()).toHaveLength(2));
    expect(notices()[1]).toBe(compactedNotice(3, false));

    folded = 0;
    currentSessionId.set('s2');
    addMessage('user', 'weiter');
    await flush();
    fs.handlers.extract_context_before_compacting = () => ({});
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await waitFor(() => expect(fs.callsOf('compact_session')).toHaveLength(2));
    await flush();
    expect(notices()).toHaveLength(2);
  });

  it('stays open without a current session', async () => {
    shell();
    await largeSession(null);
    await fireEvent.click(screen.getByText('📦 Jetzt kompaktieren'));
    await flush();
    expect(dialog(OFFER)).toBeTruthy();
    expect(fs.callsOf('compact_session')).toHaveLength(0);
  });
});

describe('remember dialog', () => {
  async function openOn(index: number) {
    const buttons = screen.getAllByTitle('Das merken');
    await fireEvent.click(buttons[index]);
  }
  const field = (id: string) => document.getElementById(id) as HTMLInputElement & HTMLSelectElement & HTMLTextAreaElement;

  it('takes a message into the form and saves it as a chat entry', async () => {
    shell();
    render(ChatPanel);
    loadStoredMessages(stored(2, 10));
    await flush();
    await openOn(1);
    expect(dialog('💡 Das merken')).toBeTruthy();
    expect(field('rem-content').value).toBe(get(messages)[1].content);
    expect(field('rem-category').value).toBe('pattern');
    expect([...field('rem-category').options].map((o) => o.textContent)).toEqual([
      'Dolibarr', 'FinTS/Banking', 'Pattern/Code', 'Projekt', 'Setup/Config', 'IDs/Referenzen'
    ]);
    expect(field('rem-priority').selectedOptions[0].textContent).toBe('2 - Wichtig');
    const save = screen.getByText('In Wissensbasis speichern') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await fireEvent.input(field('rem-title'), { target: { value: '  Merksatz  ' } });
    await fireEvent.input(field('rem-tags'), { target: { value: '   ' } });
    await fireEvent.change(field('rem-category'), { target: { value: 'setup' } });
    await fireEvent.change(field('rem-priority'), { target: { value: '4' } });
    await fireEvent.click(save);
    await waitFor(() => expect(dialog('💡 Das merken')).toBeNull());
    expect(fs.callsOf('save_knowledge')[0].args).toEqual({
      entry: {
        category: 'setup', title: 'Merksatz', content: get(messages)[1].content, tags: null, priority: 4,
        status: 'active', source: 'chat', related_ids: null
      }
    });
  });

  it('refuses an empty content and shows a failed save in the dialog', async () => {
    shell({ save_knowledge: () => { throw new Error("Table 'rirova.knowledge' doesn't exist"); } });
    render(ChatPanel);
    loadStoredMessages(stored(2, 10));
    await flush();
    await openOn(0);
    await fireEvent.input(field('rem-title'), { target: { value: 'T' } });
    await fireEvent.input(field('rem-content'), { target: { value: '  ' } });
    await fireEvent.click(screen.getByText('In Wissensbasis speichern'));
    expect(document.querySelector('.form-error')?.textContent).toBe('Titel und Inhalt sind erforderlich');
    expect(fs.callsOf('save_knowledge')).toHaveLength(0);
    await fireEvent.input(field('rem-content'), { target: { value: 'Inhalt' } });
    await fireEvent.click(screen.getByText('In Wissensbasis speichern'));
    await waitFor(() =>
      expect(document.querySelector('.form-error')?.textContent).toBe("Fehler: Table 'rirova.knowledge' doesn't exist")
    );
    expect(dialog('💡 Das merken')).toBeTruthy();
    expect(field('rem-title').value).toBe('T');
  });

  it('a second message opens with its own content and a fresh form', async () => {
    shell();
    render(ChatPanel);
    loadStoredMessages(stored(2, 10));
    await flush();
    await openOn(0);
    await fireEvent.input(field('rem-title'), { target: { value: 'Alt' } });
    await fireEvent.click(screen.getByText('Abbrechen'));
    expect(dialog('💡 Das merken')).toBeNull();
    await openOn(1);
    expect(field('rem-title').value).toBe('');
    expect(field('rem-content').value).toBe(get(messages)[1].content);
  });
});
