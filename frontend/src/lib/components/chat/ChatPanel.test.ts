import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import {
  clearChatState,
  currentInput,
  currentSessionId,
  isProcessing,
  loadSessionMessages,
  loadStoredMessages,
  messageQueue,
  messages,
  addMessage,
  showQueue,
  type ChatMessage
} from '$lib/stores/app.svelte';
import { initEventListeners, removeEventListeners, resetWiringState } from '$lib/stores/wiring.svelte';
import { convertMarkdown, decorateCodeBlocks } from '$lib/format/markdown';
import { answer, random } from '$lib/format/markdown-samples';
import { onEscapeStop, stopAgents } from '$lib/components/layout/startup';
import { resetQueueState } from './chat-actions';
import ChatPanel from './ChatPanel.svelte';

// past the moment the chat takes for idle work
const idle = async () => {
  await new Promise((r) => setTimeout(r, 350));
  await flush();
};

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  // the list follows its end in the next frame
  await new Promise((r) => requestAnimationFrame(() => r(null)));
  await tick();
};

const SLASH = ['help', 'clear', 'compact', 'model', 'cost', 'doctor', 'review', 'mine', 'zeta'].map((name) => ({
  name,
  description: `Beschreibung ${name}`,
  category: name === 'mine' ? 'custom' : name === 'zeta' ? 'skill' : 'builtin',
  source: 'builtin'
}));

let fs: FakeShell;
// The back end's queues, as the fake shell keeps them: one list per session, in the order typed.
let queues: Map<string, { id: string; content: string }[]> | undefined;
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    create_session: (a) => ({ id: 'new-s', title: a.title }),
    save_message: () => null,
    send_message: () => 'Nachricht gesendet. Antwort folgt über Events.',
    get_slash_commands: () => SLASH,
    chat_window_open: () => null,
    chat_window_close: () => null,
    ...extra
  });
  // the shown session's queue is read at each switch: answered here without a record, so the calls list
  // holds what the page did
  const record = fs.invoke.bind(fs);
  fs.invoke = (async (cmd: string, args: Record<string, unknown> = {}) =>
    cmd === 'get_message_queue' ? { version: queueVersion, texts: [...(queues?.get(args.sessionId as string) ?? [])] } : record(cmd, args)) as typeof fs.invoke;
  return fs;
}

function input(): HTMLTextAreaElement {
  return document.querySelector('.chat-input textarea') as HTMLTextAreaElement;
}
async function type(text: string) {
  await fireEvent.input(input(), { target: { value: text } });
}
async function enter(opts: KeyboardEventInit = {}) {
  await fireEvent.keyDown(input(), { key: 'Enter', ...opts });
  await flush();
}

beforeEach(() => {
  clearChatState();
  resetWiringState();
  currentSessionId.set(null);
  currentInput.set('');
  messageQueue.set([]);
  resetQueueState();
  queues = undefined;
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('sending', () => {
  it('creates a session for the first message, announces it, saves the message, then sends it', async () => {
    shell();
    render(ChatPanel);
    await type('  Hallo  ');
    await enter();
    expect(fs.commands()).toEqual(['create_session', 'save_message', 'send_message']);
    expect(fs.calls[0].args).toEqual({ title: expect.stringMatching(/^Session \d{1,2}\.\d{1,2}\.\d{4} \d{2}:\d{2}$/) });
    expect(fs.emitted).toEqual([{ event: 'session-created', payload: { id: 'new-s' } }]);
    expect(fs.calls[1].args.message).toMatchObject({ session_id: 'new-s', role: 'user', content: 'Hallo' });
    expect(fs.calls[2].args).toEqual({ message: 'Hallo', sessionId: 'new-s' });
    expect(get(currentInput)).toBe('');
    expect(get(isProcessing)).toBe(true);
    expect(screen.getByText('Hallo')).toBeTruthy();
  });

  it('does nothing for blanks; Shift+Enter does not send, Ctrl+Enter does', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    await type('   ');
    await enter();
    await type('Zeile');
    await enter({ shiftKey: true });
    expect(fs.commands()).toEqual([]);
    await enter({ ctrlKey: true, shiftKey: true });
    expect(fs.commands()).toEqual(['save_message', 'send_message']);
  });

  it('a failing session creation shows a notice, keeps the text and sends nothing', async () => {
    shell({ create_session: () => { throw new Error('DB gesperrt'); } });
    render(ChatPanel);
    await type('Frage');
    await enter();
    expect(fs.commands()).toEqual(['create_session']);
    expect(get(currentInput)).toBe('Frage');
    expect(get(messages).map((m) => [m.role, m.content])).toEqual([['system', 'Fehler: Konnte keine Session erstellen - DB gesperrt']]);
  });

  it('a failing send shows "Fehler: …" and ends processing', async () => {
    shell({ send_message: () => { throw new Error('rirova-bridge.js nicht gefunden'); } });
    currentSessionId.set('s');
    render(ChatPanel);
    await type('x');
    await enter();
    expect(get(isProcessing)).toBe(false);
    expect(get(messages).at(-1)).toMatchObject({ role: 'system', content: 'Fehler: rirova-bridge.js nicht gefunden' });
  });

  it.each([
    ['its question cannot be stored', { save_message: () => { throw new Error('FOREIGN KEY constraint failed'); } }, ['save_message']],
    ['the back end finds its session deleted', { send_message: () => { throw new Error('Session gelöscht, bevor die Nachricht an den Agenten ging'); } }, ['save_message', 'send_message']]
  ])('a text whose session was deleted is not shown as sent when %s: the chat says why, the text goes back to the input', async (_, handlers, calls) => {
    shell(handlers as Record<string, Handler>);
    currentSessionId.set('weg');
    render(ChatPanel);
    await type('Frage');
    await enter();
    await flush();
    expect(fs.commands()).toEqual(calls);
    expect(get(messages).map((m) => [m.role, m.content])).toEqual([['system', '⚠️ Nicht gesendet: die Session wurde gelöscht.']]);
    expect(get(currentInput)).toBe('Frage');
    expect(get(isProcessing)).toBe(false);
  });

  it('texts kept by the last quit wait for the user: "Senden" sends them, and they are not the busy queue', async () => {
    shell({ send_held_messages: () => 1 });
    currentSessionId.set('s');
    render(ChatPanel);
    showQueue('s', [{ id: 'k1', content: 'vom letzten Mal', session_id: 's', held: true }], ++queueVersion);
    await tick();
    expect(screen.getByText(/1 Nachricht vom letzten Beenden/)).toBeTruthy();
    expect(document.querySelector('.queued-pill')).toBeNull();
    expect(screen.getByText('wartet')).toBeTruthy();
    await fireEvent.click(screen.getByText('Senden'));
    expect(fs.callsOf('send_held_messages').map((c) => c.args)).toEqual([{ sessionId: 's' }]);
  });
});

let queueIds = 0;
// the back end counts every change of its queues, and tells each list with its count
let queueVersion = 0;
const queueHandlers: Record<string, Handler> = {
  queue_message: (a) => {
    const list = queues!.get(a.sessionId as string) ?? [];
    list.push({ id: `q${++queueIds}`, content: a.message as string });
    queues!.set(a.sessionId as string, list);
    return { version: ++queueVersion, texts: [...list] };
  },
  discard_message_queue: (a) => {
    queues!.delete(a.sessionId as string);
    return null;
  }
};
// The back end sends a session's next text: it tells the windows, which show it as sent and wait for its answer.
function backEndSends(session: string) {
  const list = queues!.get(session)!;
  const next = list.shift()!;
  fs.fire('queue-changed', { session_id: session, texts: [...list], version: ++queueVersion });
  fs.fire('queued-message-sent', { id: next.id, session_id: session, content: next.content, timestamp: new Date().toISOString() });
  return next;
}

describe('the queue', () => {
  beforeEach(() => {
    queues = new Map();
  });

  it('keeps texts typed while the agent works in the back end, in their session; the page itself sends none', async () => {
    shell({ load_monitor_events: () => [], ...queueHandlers });
    await initEventListeners();
    currentSessionId.set('s');
    isProcessing.set(true);
    render(ChatPanel);
    await type('erste');
    await enter();
    await type('zweite');
    await enter();
    expect(fs.callsOf('queue_message').map((c) => c.args)).toEqual([
      { sessionId: 's', message: 'erste' },
      { sessionId: 's', message: 'zweite' }
    ]);
    expect(get(messageQueue)).toEqual(['erste', 'zweite']);
    expect(screen.getAllByText('wartet')).toHaveLength(2);
    expect(screen.getByText(/2 Nachrichten in der Queue/)).toBeTruthy();

    // the answer ends: the page sends nothing of the queue (the back end does, one at a time)
    await type('tippe gerade');
    fs.fire('agent-stopped', { id: 'a1' });
    fs.fire('all-stopped', {});
    isProcessing.set(false);
    await flush();
    expect(fs.callsOf('send_message')).toEqual([]);
    backEndSends('s');
    await flush();
    const first = get(messages).find((m) => m.content === 'erste')!;
    expect(first.queued).toBeFalsy();
    expect(get(messages).map((m) => [m.content, !!m.queued])).toEqual([
      ['erste', false],
      ['zweite', true]
    ]);
    // the back end stored it: the page does not store it again, and waits for its answer
    expect(fs.callsOf('save_message')).toEqual([]);
    expect(get(isProcessing)).toBe(true);
    expect(get(currentInput)).toBe('tippe gerade');
    expect(get(messageQueue)).toEqual(['zweite']);
    expect(screen.getByText(/1 Nachricht in der Queue/)).toBeTruthy();
    await removeEventListeners();
  });

  it('discarding empties the session\'s queue in the back end and stores none of it', async () => {
    shell(queueHandlers);
    currentSessionId.set('s');
    isProcessing.set(true);
    render(ChatPanel);
    await type('weg damit');
    await enter();
    await fireEvent.click(screen.getByLabelText('Wartende Nachrichten verwerfen'));
    await flush();
    expect(fs.callsOf('discard_message_queue').map((c) => c.args)).toEqual([{ sessionId: 's' }]);
    expect(queues!.get('s')).toBeUndefined();
    expect(get(messageQueue)).toEqual([]);
    expect(get(messages)).toEqual([]);
    expect(fs.callsOf('save_message')).toEqual([]);
  });
});

describe('the first Enter owns the send', () => {
  beforeEach(() => {
    queues = new Map();
  });

  it('five quick presses on an empty chat make one session: one send, four queued in it in order, every character kept', async () => {
    let created!: () => void;
    shell({
      ...queueHandlers,
      create_session: (a) => new Promise((resolve) => (created = () => resolve({ id: 'new-s', title: a.title })))
    });
    render(ChatPanel);
    const texts = ['Schnell eins', 'Schnell zwei', 'Schnell drei', 'Schnell vier', 'Schnell fünf'];
    // typed in one go: each press comes while the first send still waits for its session
    for (const t of texts) {
      await fireEvent.input(input(), { target: { value: t } });
      await fireEvent.keyDown(input(), { key: 'Enter' });
      expect(get(currentInput)).toBe('');
    }
    created();
    await flush();
    // the four wait until the first has reached the back end: they go after it, into its session
    expect(fs.commands()).toEqual(['create_session', 'save_message', 'send_message', ...texts.slice(1).map(() => 'queue_message')]);
    expect(fs.callsOf('send_message').map((c) => c.args.message)).toEqual(['Schnell eins']);
    expect(queues!.get('new-s')!.map((q) => q.content)).toEqual(texts.slice(1));
    expect(get(messageQueue)).toEqual(texts.slice(1));
    expect(get(messages).map((m) => m.content)).toEqual(texts);
  });

  it('what is typed while the send still waits stays in the input', async () => {
    let created!: () => void;
    shell({ create_session: () => new Promise((resolve) => (created = () => resolve({ id: 'new-s', title: 't' }))) });
    render(ChatPanel);
    await type('Schnell eins');
    await fireEvent.keyDown(input(), { key: 'Enter' });
    await type('Schnell zwei');
    created();
    await flush();
    expect(fs.callsOf('send_message').map((c) => c.args.message)).toEqual(['Schnell eins']);
    expect(get(currentInput)).toBe('Schnell zwei');
  });
});

describe('the queue and the session', () => {
  beforeEach(() => {
    queues = new Map();
  });

  async function queueIn(session: string, text: string) {
    currentSessionId.set(session);
    isProcessing.set(true);
    await type(text);
    await enter();
    expect(get(messageQueue)).toEqual([text]);
  }

  it('a queued text stays with its session: another session neither shows nor sends it, the input stays empty', async () => {
    shell(queueHandlers);
    render(ChatPanel);
    await queueIn('A', 'für A');
    // what the sidebar and the "Neue Session" action do
    currentSessionId.set('B');
    clearChatState();
    await flush();
    expect(get(messageQueue)).toEqual([]);
    expect(get(messages)).toEqual([]);
    expect(get(currentInput)).toBe('');
    currentSessionId.set('A');
    clearChatState();
    await flush();
    expect(get(messageQueue)).toEqual(['für A']);
    expect(get(messages).map((m) => [m.content, m.queued])).toEqual([['für A', true]]);
    // a history loaded for A keeps the waiting text after it
    loadStoredMessages([{ id: 'm1', session_id: 'A', role: 'user', content: 'alt', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' }]);
    expect(get(messages).map((m) => m.content)).toEqual(['alt', 'für A']);
    expect(get(currentInput)).toBe('');
    expect(fs.commands().filter((c) => c !== 'queue_message')).toEqual([]);
  });

  it('a stop empties the queue of either window; the page sends nothing after it', async () => {
    shell({
      ...queueHandlers,
      // the back end empties every queue and says so, then its "agents-stopped" ends processing
      stop_all_agents: () => {
        queues!.clear();
        fs.fire('queue-changed', { session_id: null, texts: [] });
        isProcessing.set(false);
        return null;
      }
    });
    render(ChatPanel);
    await queueIn('A', 'nicht senden');
    await stopAgents();
    await flush();
    expect(fs.commands()).toEqual(['queue_message', 'stop_all_agents']);
    expect(get(messageQueue)).toEqual([]);
    expect(get(messages)).toEqual([]);
  });

  it('a stop pressed while the question is still being saved stops that question', async () => {
    let saved!: () => void;
    shell({ save_message: () => new Promise((resolve) => (saved = () => resolve(null))), stop_all_agents: () => null });
    currentSessionId.set('A');
    render(ChatPanel);
    await type('gleich wieder weg');
    await fireEvent.keyDown(input(), { key: 'Enter' });
    await stopAgents();
    saved();
    await flush();
    expect(fs.callsOf('send_message')).toEqual([]);
    expect(get(isProcessing)).toBe(false);
    expect(get(messages).filter((m) => m.role === 'system')).toEqual([]);
  });

  it('Escape that closes the slash palette leaves the agent working; the next one stops it', async () => {
    shell({ stop_all_agents: () => null });
    window.addEventListener('keydown', onEscapeStop);
    try {
      render(ChatPanel);
      currentSessionId.set('A');
      isProcessing.set(true);
      await type('/he');
      await flush();
      expect(screen.queryAllByRole('option').length).toBeGreaterThan(0);
      await fireEvent.keyDown(input(), { key: 'Escape' });
      await flush();
      expect(screen.queryAllByRole('option')).toHaveLength(0);
      expect(fs.callsOf('stop_all_agents')).toHaveLength(0);
      expect(get(isProcessing)).toBe(true);
      await fireEvent.keyDown(input(), { key: 'Escape' });
      await flush();
      expect(fs.callsOf('stop_all_agents')).toHaveLength(1);
    } finally {
      window.removeEventListener('keydown', onEscapeStop);
    }
  });
});

const stored = (n: number): ChatMessage[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `m${i}`,
    session_id: 's',
    role: i % 2 === 0 ? 'user' : 'assistant',
    content: `Nachricht ${i}`,
    model: null,
    agent_id: null,
    timestamp: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString()
  }));

describe('editing and regenerating', () => {
  it('editing the third of five keeps three, saves the edit under its id and sends it', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    loadStoredMessages(stored(5));
    await flush();
    const third = document.querySelectorAll('.message')[2];
    await fireEvent.click(third.querySelector('[title="Bearbeiten"]')!);
    const box = document.querySelector('.edit-textarea') as HTMLTextAreaElement;
    expect(box.value).toBe('Nachricht 2');
    await fireEvent.input(box, { target: { value: '  Neu  ' } });
    await fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    expect(get(messages).map((m) => m.content)).toEqual(['Nachricht 0', 'Nachricht 1', 'Neu']);
    expect(fs.commands()).toEqual(['save_message', 'send_message']);
    expect(fs.calls[0].args.message).toMatchObject({ id: 'm2', content: 'Neu' });
    expect(fs.calls[1].args).toEqual({ message: 'Neu', sessionId: 's' });
  });

  it('offers 🔄 only on the latest answer while idle and resends the user text before it', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    loadStoredMessages(stored(4));
    await flush();
    const buttons = () => document.querySelectorAll('[title="Antwort neu generieren"]');
    expect(buttons()).toHaveLength(1);
    expect(document.querySelectorAll('.message')[3].querySelector('[title="Antwort neu generieren"]')).not.toBeNull();
    isProcessing.set(true);
    await flush();
    // while the agent works the list hides both (its style sheet; the window tests look at that), and a
    // click on either does nothing
    expect(document.querySelector('.chat-messages.processing')).not.toBeNull();
    await fireEvent.click(document.querySelector('[title="Bearbeiten"]')!);
    await fireEvent.click(buttons()[0]);
    await flush();
    expect(document.querySelector('.edit-textarea')).toBeNull();
    expect(fs.commands()).toEqual([]);
    isProcessing.set(false);
    await flush();
    await fireEvent.click(buttons()[0]);
    await flush();
    expect(fs.commands()).toEqual(['send_message']);
    expect(fs.calls[0].args).toEqual({ message: 'Nachricht 2', sessionId: 's' });
    expect(get(messages).map((m) => m.id)).toEqual(['m0', 'm1', 'm2']);
  });
});

describe('long sessions', () => {
  // jsdom lays nothing out: the list's scroll position and sizes are played by hand
  let scrollTop = 0;
  let scrolledTo: number[] = [];
  beforeEach(() => {
    scrollTop = 0;
    scrolledTo = [];
    vi.spyOn(HTMLElement.prototype, 'scrollTop', 'get').mockImplementation(() => scrollTop);
    vi.spyOn(HTMLElement.prototype, 'scrollTop', 'set').mockImplementation((v: number) => {
      scrollTop = v;
      scrolledTo.push(v);
    });
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.querySelectorAll('.message').length * 100;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => 500);
  });
  const shown = () => [...document.querySelectorAll('.message .message-content')].map((c) => c.textContent!.trim());

  it('draws the last messages, adds older ones when scrolled near the top and keeps the view in place', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    loadStoredMessages(stored(200));
    await tick();
    // first what fills the view, then the rest of the window once the page is idle
    expect(shown()).toHaveLength(12);
    expect(shown().at(-1)).toBe('Nachricht 199');
    await flush();
    expect(scrolledTo[0]).toBe(1200);
    await idle();
    expect(shown()).toHaveLength(40);
    expect(scrollTop).toBe(4000);
    expect(screen.getByText('200 Nachrichten')).toBeTruthy();

    scrollTop = 300;
    await fireEvent.scroll(document.querySelector('.chat-messages')!);
    await flush();
    expect(shown()).toHaveLength(80);
    expect(shown()[0]).toBe('Nachricht 120');
    // 40 messages of 100 px were added above: the same message is still in view
    expect(scrollTop).toBe(4300);
    for (let i = 0; i < 5; i++) {
      scrollTop = 0;
      await fireEvent.scroll(document.querySelector('.chat-messages')!);
      await flush();
    }
    expect(shown()).toHaveLength(200);
    expect(shown()[0]).toBe('Nachricht 0');

    // a new message takes the list back to its end
    addMessage('system', 'Hinweis');
    await flush();
    expect(shown()).toHaveLength(40);
    expect(shown().at(-1)).toBe('Hinweis');
  });

  it('a stored session shows its end first, the rest once idle, none of it stored again, the view kept', async () => {
    let release = () => {};
    const whole = new Promise<void>((r) => (release = r));
    shell({
      load_messages: async (a) => {
        if (a.limit === undefined) await whole;
        return stored(200);
      }
    });
    currentSessionId.set('s');
    render(ChatPanel);
    await loadSessionMessages('s');
    await tick();
    expect(fs.calls.map((c) => c.args)).toEqual([{ sessionId: 's', limit: 30 }]);
    expect(get(messages)).toHaveLength(30);
    expect(shown()).toHaveLength(12);
    expect(shown().at(-1)).toBe('Nachricht 199');
    expect(screen.getByText('200 Nachrichten')).toBeTruthy();
    await flush();
    // the user scrolls up a little to read meanwhile
    const list = document.querySelector('.chat-messages')!;
    scrollTop = 600;
    await fireEvent.scroll(list);
    const fromEnd = list.scrollHeight - list.scrollTop;
    await idle();
    expect(fs.calls.map((c) => c.args)).toEqual([{ sessionId: 's', limit: 30 }, { sessionId: 's' }]);
    release();
    await flush();
    expect(get(messages).map((m) => m.id)).toEqual(stored(200).map((m) => m.id));
    expect(screen.getByText('200 Nachrichten')).toBeTruthy();
    expect(list.scrollHeight - list.scrollTop).toBe(fromEnd);
    expect(fs.callsOf('save_message')).toEqual([]);
  });

  it('scrolling up takes the rest at once; a text sent meanwhile stays last; a list for a session left is dropped', async () => {
    const of = (session: string, n: number) => stored(n).map((m) => ({ ...m, id: `${session}${m.id}`, session_id: session, content: `${session} ${m.content}` }));
    let release = () => {};
    shell({
      load_messages: async (a) => {
        if (a.limit === undefined) await new Promise<void>((r) => (release = r));
        return a.sessionId === 'A' ? of('A', 100) : of('B', 3);
      }
    });
    currentSessionId.set('A');
    render(ChatPanel);
    await loadSessionMessages('A');
    await flush();
    const list = document.querySelector('.chat-messages')!;
    scrollTop = 0;
    await fireEvent.scroll(list);
    await flush();
    expect(fs.calls.at(-1)!.args).toEqual({ sessionId: 'A' });
    await type('Neue Frage');
    await enter();
    release();
    await flush();
    expect(get(messages).map((m) => m.content)).toEqual([...of('A', 100).map((m) => m.content), 'Neue Frage']);
    // only the new question is stored (the panel and its observer each write it, under its one id)
    expect([...new Set(fs.callsOf('save_message').map((c) => (c.args.message as ChatMessage).content))]).toEqual(['Neue Frage']);

    isProcessing.set(false);
    await loadSessionMessages('A');
    scrollTop = 0;
    await fireEvent.scroll(list);
    await flush();
    // the user goes to B while A's whole list is on its way
    currentSessionId.set('B');
    clearChatState();
    await loadSessionMessages('B');
    release();
    await idle();
    expect(get(messages).map((m) => m.content)).toEqual(of('B', 3).map((m) => m.content));
    expect(screen.getByText('3 Nachrichten')).toBeTruthy();
  });

  it('regenerates and edits by the index in the whole list', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    loadStoredMessages(stored(100));
    await flush();
    await fireEvent.click(screen.getByTitle('Antwort neu generieren'));
    await flush();
    expect(fs.calls[0].args).toEqual({ message: 'Nachricht 98', sessionId: 's' });
    expect(get(messages)).toHaveLength(99);
    isProcessing.set(false);
    await flush();
    const edits = document.querySelectorAll('[title="Bearbeiten"]');
    await fireEvent.click(edits[edits.length - 1]);
    const box = document.querySelector('.edit-textarea') as HTMLTextAreaElement;
    expect(box.value).toBe('Nachricht 98');
    await fireEvent.input(box, { target: { value: 'Neu' } });
    await fireEvent.keyDown(box, { key: 'Enter' });
    await flush();
    expect(get(messages).map((m) => m.content).slice(-2)).toEqual(['Nachricht 97', 'Neu']);
  });

  it('a panel made over a list that already holds messages scrolls to its end', async () => {
    shell();
    loadStoredMessages(stored(10));
    render(ChatPanel, { detached: true });
    await flush();
    expect(shown()).toHaveLength(10);
    expect(scrolledTo).toContain(1000);
    expect(console.error).not.toHaveBeenCalled();
  });
});

describe('an answer streaming into the chat', () => {
  // the event wiring on the fake shell, as in a window
  async function wired() {
    shell({ load_monitor_events: () => [], save_monitor_event: () => null, fire_hooks: () => [] });
    await initEventListeners();
  }
  afterEach(() => removeEventListeners());
  const answers = () => document.querySelectorAll('.chat-messages .message.assistant');

  it('ends showing exactly what a fresh drawing of its text shows', async () => {
    await wired();
    render(ChatPanel);
    for (const seed of [3, 17, 29]) {
      const text = answer(random(seed));
      const pick = random(seed + 1);
      fs.fire('agent-started', { id: `a${seed}` });
      // pieces of a few characters, some arriving within one drawing and some in the next
      for (let at = 0; at < text.length; ) {
        const n = pick(12) + 1;
        fs.fire('rirova-text', { text: text.slice(at, at + n) });
        at += n;
        if (pick(4) === 0) await new Promise((r) => setTimeout(r, 30));
      }
      fs.fire('rirova-result', {});
      fs.fire('agent-stopped', { id: `a${seed}` });
      await flush();
      const shown = [...answers()].at(-1)!;
      const more = shown.querySelector('.expand-btn');
      if (more?.textContent?.startsWith('▼')) await fireEvent.click(more);
      await flush();
      const fresh = document.createElement('div');
      fresh.innerHTML = convertMarkdown(text);
      decorateCodeBlocks(fresh).destroy();
      // (the list's one Tab stop takes an answer's controls out of the Tab order)
      expect(shown.querySelector('.markdown')!.innerHTML.replaceAll(' tabindex="-1"', ''), `seed ${seed}`).toBe(fresh.innerHTML);
    }
  });

  it('starts and ends touching only its own message', async () => {
    await wired();
    currentSessionId.set('s');
    render(ChatPanel);
    const md = (i: number) => `Antwort **${i}**\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n\n${'Zeile\n'.repeat(30)}`;
    loadStoredMessages(stored(40).map((m, i) => (m.role === 'assistant' ? { ...m, content: md(i) } : m)));
    await idle();
    expect(document.querySelectorAll('.chat-messages .message')).toHaveLength(40);
    const list = document.querySelector('.chat-messages')!;
    const chatList = list.querySelector('.chat-list')!;
    const records: MutationRecord[] = [];
    const seen = new MutationObserver((r) => records.push(...r));
    seen.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
    // what changed outside the answer: a message added to or taken from the list, or a change inside one
    // (besides the list's one Tab stop, which moves to a new answer once, as it is added)
    const stopMoved = (r: MutationRecord) => r.attributeName === 'tabindex' && (r.target as Element).parentElement === chatList;
    const outside = (mine: Element, allowed: Node[] = []) => {
      const found = records.filter((r) => !stopMoved(r)).flatMap((r) =>
        r.target === chatList
          ? [...r.addedNodes, ...r.removedNodes].filter((n) => n instanceof Element && n !== mine)
          : [r.target].filter((n) => n !== list && !mine.contains(n) && !allowed.some((a) => a.contains(n)))
      );
      records.length = 0;
      return found;
    };

    fs.fire('agent-started', { id: 'neu' });
    await flush();
    const mine = [...answers()].at(-1)!;
    // the new answer is there at once, working, with nothing converted yet
    expect(mine.querySelector('.activity-indicator')).not.toBeNull();
    expect(mine.querySelector('.markdown')).toBeNull();
    fs.fire('rirova-text', { text: 'Erste Worte' });
    await flush();
    expect(mine.querySelector('.markdown')!.textContent!.trim()).toBe('Erste Worte');
    expect(outside(mine)).toEqual([]);

    fs.fire('rirova-result', {});
    fs.fire('agent-stopped', { id: 'neu' });
    fs.fire('all-stopped', null);
    await flush();
    // besides the answer, only the earlier answer's 🔄 moves over to it
    const before = [...answers()].at(-2)!.querySelector('.message-actions')!;
    expect(outside(mine, [before])).toEqual([]);
    expect(mine.querySelector('[title="Antwort neu generieren"]')).not.toBeNull();
    seen.disconnect();
  });
});

describe('saving what is appended', () => {
  it('a loaded history is not written back; a notice appended afterwards is written once', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    loadStoredMessages(stored(40));
    await flush();
    expect(fs.commands()).toEqual([]);
    addMessage('system', 'Hinweis');
    await flush();
    expect(fs.commands()).toEqual(['save_message']);
    expect(fs.calls[0].args.message).toMatchObject({ role: 'system', content: 'Hinweis', session_id: 's' });
  });
});

describe('header and keys', () => {
  it('counts messages and warns about the token estimate above 20,000 and 40,000', async () => {
    shell();
    render(ChatPanel);
    messages.set([{ id: 'a', role: 'user', content: 'x'.repeat(80000), timestamp: new Date() }]);
    await flush();
    expect(screen.getByText('1 Nachricht')).toBeTruthy();
    const badge = document.querySelector('.token-count')!;
    expect(badge.textContent).toBe('~20,0k Token');
    expect(badge.classList.contains('warning')).toBe(false);
    messages.set([{ id: 'a', role: 'user', content: 'x'.repeat(80004), timestamp: new Date() }]);
    await flush();
    expect(badge.classList.contains('warning')).toBe(true);
    messages.set([{ id: 'a', role: 'user', content: 'x'.repeat(160004), timestamp: new Date() }]);
    await flush();
    expect(badge.classList.contains('danger')).toBe(true);
  });

  it('Ctrl+K opens and closes the quick actions; Ctrl+Shift+K empties the input', async () => {
    shell();
    render(ChatPanel);
    await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(screen.getByRole('dialog', { name: 'Quick-Actions' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(screen.queryByRole('dialog')).toBeNull();
    await type('etwas');
    await fireEvent.keyDown(window, { key: 'K', ctrlKey: true, shiftKey: true });
    expect(get(currentInput)).toBe('');
  });

  it('the detach button opens the chat window, and in the detached form closes it; that window starts in the input', async () => {
    shell();
    const { unmount } = render(ChatPanel);
    expect(document.activeElement).toBe(document.body);
    await fireEvent.click(screen.getByTitle('Chat herausloesen'));
    unmount();
    render(ChatPanel, { detached: true });
    expect(document.activeElement).toBe(document.querySelector('.chat-input textarea'));
    await fireEvent.click(screen.getByTitle('Zurueck ins Hauptfenster'));
    expect(fs.commands()).toEqual(['chat_window_open', 'chat_window_close']);
  });
});

describe('slash commands', () => {
  it('lists eight for "/", filters case-insensitively anywhere in the name, and Enter inserts the command', async () => {
    shell();
    currentSessionId.set('s');
    render(ChatPanel);
    await type('/');
    await flush();
    expect(screen.getAllByRole('option')).toHaveLength(8);
    await type('/REV');
    await flush();
    expect(screen.getAllByRole('option').map((o) => o.querySelector('.command-name')!.textContent)).toEqual(['/review']);
    await type('/view');
    await flush();
    expect(screen.getAllByRole('option')).toHaveLength(1);
    await type('/he');
    await flush();
    await enter();
    expect(get(currentInput)).toBe('/help ');
    expect(fs.commands()).toEqual(['get_slash_commands']);
    await enter();
    expect(fs.commands()).toEqual(['get_slash_commands', 'save_message', 'send_message']);
    expect(fs.calls[2].args).toEqual({ message: '/help', sessionId: 's' });
  });

  it('arrows wrap around, Escape hides until the next change', async () => {
    shell();
    render(ChatPanel);
    await type('/');
    await flush();
    await fireEvent.keyDown(input(), { key: 'ArrowUp' });
    await tick();
    const options = () => screen.queryAllByRole('option');
    expect(options()[7].classList.contains('selected')).toBe(true);
    await fireEvent.keyDown(input(), { key: 'ArrowDown' });
    await tick();
    expect(options()[0].classList.contains('selected')).toBe(true);
    await fireEvent.keyDown(input(), { key: 'Escape' });
    await tick();
    expect(options()).toHaveLength(0);
    await type('/c');
    await flush();
    expect(options().length).toBeGreaterThan(0);
  });

  it('asks again for the list after a failure', async () => {
    let fail = true;
    shell({ get_slash_commands: () => { if (fail) throw new Error('x'); return SLASH; } });
    render(ChatPanel);
    await type('/');
    await flush();
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    fail = false;
    await type('hallo');
    await type('/');
    await flush();
    expect(screen.getAllByRole('option')).toHaveLength(8);
    expect(fs.callsOf('get_slash_commands')).toHaveLength(2);
  });
});
