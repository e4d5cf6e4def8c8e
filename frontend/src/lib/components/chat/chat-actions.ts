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
  isQueuedText,
  messageQueue,
  messages,
  showQueue,
  toStoredMessage,
  uuid,
  type Session,
  type UiMessage
} from '$lib/stores/app.svelte';
import { knownStops, whenWiringReady } from '$lib/stores/wiring.svelte';

/** Saves a message under the current session; nothing without one. Gives the error text when it failed. */
export async function saveMessage(message: UiMessage): Promise<string | null> {
  const sessionId = get(currentSessionId);
  if (sessionId === null) return null;
  try {
    await invoke('save_message', { message: toStoredMessage(message, sessionId) });
    return null;
  } catch (e) {
    console.error('Fehler beim Speichern der Nachricht:', e);
    return String(e);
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

// Counts this window's stops: a stop pressed while a send still waits (for its session, its save) ends that
// send before it goes out. From the call on, the back end's own count does the same for a stop in any window.
let stops = 0;
export function noteStop(): void {
  stops++;
}

const STOPPED = /Gestoppt|App wird beendet/;
const GONE = /Session gelöscht|FOREIGN KEY/;

/** A text that was not sent leaves the list, says why there, and goes back to the input. */
function notSent(msg: UiMessage, why: string): void {
  messages.update((l) => l.filter((m) => m.id !== msg.id));
  addMessage('system', `⚠️ Nicht gesendet: ${why}`);
  currentInput.set(joinInput(msg.content, get(currentInput)));
}

async function sendToAgent(text: string, failText: string, localStops = stops, stopsSeen = knownStops(), shown?: UiMessage): Promise<void> {
  isProcessing.set(true);
  // the answer belongs to the session shown now, whatever this or another window shows when it arrives
  const turn = beginTurn();
  try {
    await whenWiringReady();
    if (localStops !== stops) throw new Error('Gestoppt, bevor die Nachricht an den Agenten ging');
    await invoke('send_message', { message: text, sessionId: turn.sessionId ?? undefined, stopsSeen });
  } catch (e) {
    // a stop (in either window) ended it: nothing to report; a deleted session or another failure says why
    const why = String(e);
    if (localStops === stops && !STOPPED.test(why)) {
      console.error(failText, e);
      if (shown && GONE.test(why)) notSent(shown, 'die Session wurde gelöscht.');
      else addMessage('system', `Fehler: ${why}`);
    }
    // (a stop meanwhile has ended the turn already, and a later send may have begun its own)
    if (currentTurn() === turn) {
      endTurn();
      isProcessing.set(false);
    }
  }
}

// A send of this window until its message has reached the back end (its session made, the message saved and
// handed over): texts queued meanwhile wait for it, so they go after it and into its session.
let inflight: Promise<void> | null = null;

export async function sendText(text: string): Promise<void> {
  beginSend();
  const localStops = stops;
  // the stops the back end had made when Enter was pressed: one in the other window after it stops this text
  const stopsSeen = knownStops();
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  inflight = gate;
  // Processing starts with the press, not after the session and the save: a second Enter meanwhile
  // is queued behind this text in the same session instead of starting a send (and a session) of its own.
  isProcessing.set(true);
  // The message is in the list before the queued ones typed after it, whatever the awaits below take.
  const msg: UiMessage = { id: uuid(), role: 'user', content: text, timestamp: new Date() };
  messages.update((l) => {
    const at = l.findIndex((m) => m.queued);
    return at < 0 ? [...l, msg] : [...l.slice(0, at), msg, ...l.slice(at)];
  });
  try {
    if (!(await ensureSession())) {
      // nothing was sent: the text goes back to the input, ahead of what was typed meanwhile
      messages.update((l) => l.filter((m) => m.id !== msg.id));
      currentInput.set(joinInput(text, get(currentInput)));
      isProcessing.set(false);
      return;
    }
    const failed = await saveMessage(msg);
    if (failed !== null && localStops === stops) {
      // not stored (its session is gone): not sent either, and not shown as sent
      notSent(msg, GONE.test(failed) ? 'die Session wurde gelöscht.' : failed);
      isProcessing.set(false);
      return;
    }
    await sendToAgent(text, 'Fehler beim Senden:', localStops, stopsSeen, msg);
  } finally {
    release();
    if (inflight === gate) inflight = null;
    endSend();
  }
}

// The queue lives in the back end, per session: a text waits in the session it was typed in, is sent there
// one by one when the agent is free (whatever either window shows by then), survives a reload and the chat
// window's closing, and ⏹ in either window empties it.
async function enqueue(text: string): Promise<void> {
  const localStops = stops;
  const stopsSeen = knownStops();
  // the session it was typed in (none yet: the one the send in flight is making)
  const typedIn = get(currentSessionId);
  // shown as waiting at once; the back end's list replaces it once it holds the text
  const shown: UiMessage = { id: uuid(), role: 'user', content: text, timestamp: new Date(), queued: true };
  messages.update((l) => [...l, shown]);
  messageQueue.update((q) => [...q, text]);
  if (inflight) await inflight;
  const sessionId = typedIn ?? get(currentSessionId);
  try {
    // a stop meanwhile dropped what waited, this text with it
    if (localStops !== stops) {
      messages.update((l) => l.filter((m) => m.id !== shown.id));
      return;
    }
    if (sessionId === null) throw new Error('Keine Session');
    showReply(sessionId, await invoke<QueueReply>('queue_message', { sessionId, message: text, stopsSeen }));
  } catch (e) {
    messages.update((l) => l.filter((m) => m.id !== shown.id));
    messageQueue.update((q) => q.filter((t, i) => i !== q.indexOf(text)));
    // a stop in the other window at the same moment dropped it with the rest
    if (STOPPED.test(String(e))) return;
    // not queued: the text stays the user's, in the input, and the chat says why
    console.error('Nachricht konnte nicht in die Queue:', e);
    if (get(currentSessionId) === sessionId) {
      addMessage('system', `⚠️ Nicht in die Queue: ${e}`);
      currentInput.set(joinInput(text, get(currentInput)));
    }
  }
}

export function sendInput(): Promise<void> {
  const text = get(currentInput).trim();
  if (!text) return Promise.resolve();
  // Taken and cleared at once: whatever is typed from here on belongs to the next message.
  currentInput.set('');
  if (get(isProcessing)) return enqueue(text);
  return sendText(text);
}

interface QueueReply {
  version?: number;
  texts?: unknown[];
}
function showReply(sessionId: string, reply: QueueReply | null): void {
  if (reply && Array.isArray(reply.texts))
    showQueue(sessionId, reply.texts.filter(isQueuedText), typeof reply.version === 'number' ? reply.version : undefined);
}

/** Sends the texts of the shown session that the last quit kept. */
export async function sendHeld(): Promise<void> {
  const sessionId = get(currentSessionId);
  if (sessionId === null) return;
  try {
    await invoke('send_held_messages', { sessionId });
  } catch (e) {
    console.error('Aufbewahrte Nachrichten konnten nicht gesendet werden:', e);
  }
}

/** Empties the shown session's queue (the ✕ beside it). */
export function discardQueue(): void {
  const sessionId = get(currentSessionId);
  showQueue(sessionId, []);
  if (sessionId !== null)
    invoke('discard_message_queue', { sessionId }).catch((e) => console.error('Queue konnte nicht geleert werden:', e));
}

function joinInput(...parts: string[]): string {
  return parts.filter((p) => p.trim() !== '').join('\n');
}

async function fetchQueue(sessionId: string): Promise<void> {
  try {
    showReply(sessionId, await invoke<QueueReply>('get_message_queue', { sessionId }));
  } catch (e) {
    console.warn('Queue konnte nicht geladen werden:', e);
  }
}

/**
 * Shows the queue of the session shown, as the back end keeps it, from the start and at each switch.
 * Returns the unsubscribe operation.
 */
export function watchQueue(): () => void {
  let session: string | null | undefined = undefined;
  return currentSessionId.subscribe((id) => {
    if (id === session) return;
    session = id;
    showQueue(id, []);
    if (id !== null) void fetchQueue(id);
  });
}

/** For tests: forget the window's stop count and a send in flight. */
export function resetQueueState(): void {
  stops = 0;
  inflight = null;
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

/**
 * The chat's token estimate, kept by the change of each list rather than recounted over the whole list:
 * every write of the list changes one stretch of it (an answer drawn anew, a message appended or removed, the
 * queue at its end, the older part put in front), found by comparing from its end, so a change costs what it
 * changed, not what came before it.
 */
export class TokenTally {
  total = 0;
  private list: readonly { content: string }[] = [];

  update(list: readonly { content: string }[]): number {
    const before = this.list;
    this.list = list;
    let a = before.length;
    let b = list.length;
    // the same messages at the end (the queue after a drawn answer, the whole list after older ones came in front)
    while (a > 0 && b > 0 && before[a - 1] === list[b - 1]) {
      a--;
      b--;
    }
    // the same messages at the start, seen from where the changed stretch ends
    let k = Math.min(a, b);
    while (k > 0 && before[k - 1] !== list[k - 1]) k--;
    for (let i = k; i < a; i++) this.total -= tokensOf(before[i]);
    for (let i = k; i < b; i++) this.total += tokensOf(list[i]);
    return this.total;
  }
}

const tokensOf = (m: { content: string }) => Math.ceil(m.content.length / 4);
