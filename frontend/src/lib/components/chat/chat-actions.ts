// Sending, queueing, editing and regenerating: the chat's side of a conversation.
import { get } from 'svelte/store';
import { emit, invoke } from '$lib/api';
import { autoSessionTitle } from '$lib/format';
import {
  addMessage,
  beginSend,
  beginTurn,
  currentInput,
  currentSessionId,
  currentTurn,
  endSend,
  endTurn,
  isProcessing,
  messageQueue,
  messages,
  toStoredMessage,
  uuid,
  type Session,
  type UiMessage
} from '$lib/stores/app.svelte';
import { whenWiringReady } from '$lib/stores/wiring.svelte';

/** Saves a message under the current session; nothing without one. */
export async function saveMessage(message: UiMessage): Promise<void> {
  const sessionId = get(currentSessionId);
  if (sessionId === null) return;
  try {
    await invoke('save_message', { message: toStoredMessage(message, sessionId) });
  } catch (e) {
    console.error('Fehler beim Speichern der Nachricht:', e);
  }
}

async function ensureSession(): Promise<boolean> {
  if (get(currentSessionId) !== null) return true;
  try {
    const title = autoSessionTitle();
    const session = await invoke<Session>('create_session', { title });
    currentSessionId.set(session.id);
    console.log('📂 Auto-Session erstellt:', title);
    await emit('session-created', { id: session.id });
    return true;
  } catch (e) {
    console.error('Session-Erstellung fehlgeschlagen:', e);
    addMessage('system', `Fehler: Konnte keine Session erstellen - ${e}`);
    return false;
  }
}

async function sendToAgent(text: string, failText: string): Promise<void> {
  isProcessing.set(true);
  // the answer belongs to the session shown now, whatever this or another window shows when it arrives
  const turn = beginTurn();
  try {
    await whenWiringReady();
    await invoke('send_message', { message: text, sessionId: turn.sessionId ?? undefined });
  } catch (e) {
    console.error(failText, e);
    addMessage('system', `Fehler: ${e}`);
    // (a stop meanwhile has ended the turn already, and a later send may have begun its own)
    if (currentTurn() === turn) {
      endTurn();
      isProcessing.set(false);
    }
  }
}

// True from the start of a send until its text goes to the agent. The stop events of the answer before it
// may still arrive meanwhile ("agent-stopped", then "all-stopped"): those falls of isProcessing belong to
// that answer and must not release the next queued text as well.
let releasing = false;

export async function sendText(text: string): Promise<void> {
  beginSend();
  releasing = true;
  // Processing starts with the press, not after the session and the save: a second Enter meanwhile
  // is queued behind this text in the same session instead of starting a send (and a session) of its own.
  isProcessing.set(true);
  // The message is in the list before the queued ones typed after it, whatever the awaits below take.
  const list = get(messages);
  const idx = list.findIndex((m) => m.queued && m.content === text);
  let msg: UiMessage;
  if (idx >= 0) {
    // it goes to the agent now, after the answers before it: stored in that order
    msg = { ...list[idx], queued: false, timestamp: new Date() };
    messages.update((l) => l.map((m) => (m.id === msg.id ? msg : m)));
  } else {
    msg = { id: uuid(), role: 'user', content: text, timestamp: new Date() };
    messages.update((l) => [...l, msg]);
  }
  try {
    if (!(await ensureSession())) {
      // nothing was sent: the text goes back to the input, ahead of what was typed meanwhile
      messages.update((l) => l.filter((m) => m.id !== msg.id));
      currentInput.set(joinInput(text, get(currentInput)));
      releasing = false;
      isProcessing.set(false);
      return;
    }
    await saveMessage(msg);
    releasing = false;
    await sendToAgent(text, 'Fehler beim Senden:');
  } finally {
    releasing = false;
    endSend();
  }
}

// The queue holds texts of one session: the one they were typed in (null while the first send of an
// empty chat is still creating its session, which then owns them). Leaving that session gives its texts
// back to its input when the user returns; they are never sent into another session.
let queueOwner: string | null = null;
const parkedInput = new Map<string, string>();

function enqueue(text: string): void {
  if (get(messageQueue).length === 0) queueOwner = get(currentSessionId);
  messageQueue.update((q) => [...q, text]);
  messages.update((l) => [...l, { id: uuid(), role: 'user', content: text, timestamp: new Date(), queued: true }]);
}

export function sendInput(): Promise<void> {
  const text = get(currentInput).trim();
  if (!text) return Promise.resolve();
  // Taken and cleared at once: whatever is typed from here on belongs to the next message.
  currentInput.set('');
  if (get(isProcessing)) {
    enqueue(text);
    return Promise.resolve();
  }
  return sendText(text);
}

export function discardQueue(): void {
  messageQueue.set([]);
  messages.update((l) => l.filter((m) => !m.queued));
}

function joinInput(...parts: string[]): string {
  return parts.filter((p) => p.trim() !== '').join('\n');
}

/** The session changes: the queue stays with the session it was typed in. */
function onSessionChange(previous: string | null, next: string | null): void {
  const queue = get(messageQueue);
  if (queue.length > 0) {
    if (queueOwner === null && previous === null && next !== null) {
      // the first send of an empty chat created its session: the texts typed meanwhile belong to it
      queueOwner = next;
    } else if (queueOwner !== next) {
      messageQueue.set([]);
      messages.update((l) => l.filter((m) => !m.queued));
      const text = joinInput(...queue);
      if (queueOwner !== null && next !== null) {
        parkedInput.set(queueOwner, joinInput(parkedInput.get(queueOwner) ?? '', text));
      } else {
        // the session is gone (deleted): the text stays in the input rather than being lost
        currentInput.set(joinInput(text, get(currentInput)));
      }
    }
  }
  if (next !== null) {
    const parked = parkedInput.get(next);
    if (parked !== undefined) {
      parkedInput.delete(next);
      currentInput.set(joinInput(parked, get(currentInput)));
    }
  }
}

/**
 * Sends the next queued text each time processing ends, and keeps the queue with its session.
 * Returns the unsubscribe operation.
 */
export function watchQueue(): () => void {
  let previous = get(isProcessing);
  let session = get(currentSessionId);
  const stopSession = currentSessionId.subscribe((id) => {
    if (id === session) return;
    const before = session;
    session = id;
    onSessionChange(before, id);
  });
  const stopProcessing = isProcessing.subscribe((now) => {
    const fell = previous && !now;
    previous = now;
    if (!fell || releasing) return;
    const queue = get(messageQueue);
    if (queue.length === 0) return;
    const [first, ...rest] = queue;
    messageQueue.set(rest);
    sendText(first).catch((e) => console.error('Queue-Dispatch fehlgeschlagen:', e));
  });
  return () => {
    stopSession();
    stopProcessing();
  };
}

/** For tests: forget the queue's owner and the texts given back to sessions. */
export function resetQueueState(): void {
  queueOwner = null;
  releasing = false;
  parkedInput.clear();
}

export async function confirmEdit(id: string | null, editText: string): Promise<boolean> {
  const text = editText.trim();
  if (!id || !text) return false;
  const list = get(messages);
  const idx = list.findIndex((m) => m.id === id);
  if (idx < 0) return false;
  const edited: UiMessage = { ...list[idx], content: text, timestamp: new Date() };
  messages.set([...list.slice(0, idx), edited]);
  await saveMessage(edited);
  await sendToAgent(text, 'Fehler beim Senden:');
  return true;
}

/**
 * Index of the latest answer: the last assistant message with content; -1 when there is none. An answer
 * still streaming (`skip`) does not count yet: it offers nothing before it has ended.
 */
export function latestAnswerOf(list: UiMessage[], skip: string | null = null): number {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role === 'assistant' && list[i].content !== '' && list[i].id !== skip) return i;
  }
  return -1;
}

export function isLatestAnswer(list: UiMessage[], index: number): boolean {
  return index >= 0 && latestAnswerOf(list) === index;
}

export async function regenerateAnswer(index: number): Promise<void> {
  if (get(isProcessing)) return;
  const list = get(messages);
  let user: UiMessage | undefined;
  for (let i = index - 1; i >= 0; i--) {
    if (list[i].role === 'user') {
      user = list[i];
      break;
    }
  }
  if (!user) {
    console.log('Keine User-Nachricht zum Regenerieren gefunden');
    return;
  }
  messages.set(list.slice(0, index));
  await sendToAgent(user.content, 'Fehler beim Regenerieren:');
}

/**
 * Stores what other parts append to the chat (system notices, voice messages): the messages after the one
 * that was last before. A list that grows from empty (a loaded history), or in front (the older part of a
 * long session), or that is replaced, is never written back.
 */
export function watchMessages(onChange: (list: UiMessage[]) => void): () => void {
  let lastSeen = -1;
  let lastId: string | null = null;
  let saving: Promise<void> = Promise.resolve();
  return messages.subscribe((list) => {
    if (lastSeen > 0 && list.length > lastSeen) {
      let at = list.length - 1;
      while (at >= 0 && list[at].id !== lastId) at--;
      const added = at < 0 ? [] : list.slice(at + 1).filter((m) => m.content.trim() !== '' && m.queued !== true);
      if (added.length > 0) {
        saving = saving.then(async () => {
          for (const m of added) await saveMessage(m);
        });
      }
    }
    lastSeen = list.length;
    lastId = list.at(-1)?.id ?? null;
    onChange(list);
  });
}
