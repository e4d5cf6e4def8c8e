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
  endSend,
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
  beginTurn();
  try {
    await whenWiringReady();
    await invoke('send_message', { message: text });
  } catch (e) {
    console.error(failText, e);
    addMessage('system', `Fehler: ${e}`);
    isProcessing.set(false);
  }
}

export async function sendText(text: string, fromInput: boolean): Promise<void> {
  beginSend();
  try {
    if (!(await ensureSession())) return;
    const list = get(messages);
    const idx = list.findIndex((m) => m.queued && m.content === text);
    let msg: UiMessage;
    if (idx >= 0) {
      msg = { ...list[idx], queued: false };
      messages.update((l) => l.map((m) => (m.id === msg.id ? msg : m)));
    } else {
      msg = { id: uuid(), role: 'user', content: text, timestamp: new Date() };
      messages.update((l) => [...l, msg]);
    }
    await saveMessage(msg);
    if (fromInput) currentInput.set('');
    await sendToAgent(text, 'Fehler beim Senden:');
  } finally {
    endSend();
  }
}

export async function sendInput(): Promise<void> {
  const text = get(currentInput).trim();
  if (!text) return;
  if (get(isProcessing)) {
    messageQueue.update((q) => [...q, text]);
    messages.update((l) => [...l, { id: uuid(), role: 'user', content: text, timestamp: new Date(), queued: true }]);
    currentInput.set('');
    return;
  }
  await sendText(text, true);
}

export function discardQueue(): void {
  messageQueue.set([]);
  messages.update((l) => l.filter((m) => !m.queued));
}

/** Sends the next queued text each time processing ends. Returns the unsubscribe operation. */
export function watchQueue(): () => void {
  let previous = get(isProcessing);
  return isProcessing.subscribe((now) => {
    const fell = previous && !now;
    previous = now;
    if (!fell) return;
    const queue = get(messageQueue);
    if (queue.length === 0) return;
    const [first, ...rest] = queue;
    messageQueue.set(rest);
    sendText(first, false).catch((e) => console.error('Queue-Dispatch fehlgeschlagen:', e));
  });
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

/** Index of the latest answer: the last assistant message with content; -1 when there is none. */
export function latestAnswerOf(list: UiMessage[]): number {
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].role === 'assistant' && list[i].content !== '') return i;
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
 * Stores what other parts append to the chat (system notices, voice messages). A list that grows
 * from empty (a loaded history) is never written back.
 */
export function watchMessages(onChange: (list: UiMessage[]) => void): () => void {
  let lastSeen = -1;
  let saving: Promise<void> = Promise.resolve();
  return messages.subscribe((list) => {
    if (lastSeen > 0 && list.length > lastSeen) {
      const added = list.slice(lastSeen).filter((m) => m.content.trim() !== '' && m.queued !== true);
      saving = saving.then(async () => {
        for (const m of added) await saveMessage(m);
      });
    }
    lastSeen = list.length;
    onChange(list);
  });
}
