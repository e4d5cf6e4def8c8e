// The texts waiting in the shown session's queue, as the back end lists them.
import { get, writable } from 'svelte/store';
import type { UiMessage } from './types';
import { currentSessionId, messageQueue, messages } from './window-state';

/** A text waiting in a session's queue, as the back end lists it; `held`: kept by the last quit, it waits for the user. */
export interface QueuedText {
  id: string;
  content: string;
  session_id?: string;
  held?: boolean;
}
export const isQueuedText = (v: unknown): v is QueuedText =>
  typeof v === 'object' && v !== null && typeof (v as QueuedText).id === 'string' && typeof (v as QueuedText).content === 'string';

/** How many texts of the shown session the last quit kept: they wait for the user to send or discard them. */
export const heldQueue = writable(0);

// The queue of the shown session, as last told: its texts stand after the conversation, marked as waiting.
let shownQueue: { sessionId: string | null; texts: QueuedText[] } = { sessionId: null, texts: [] };
// The newest list the back end has told of (its changes are counted across all sessions): an older one that
// arrives later (a reply overtaken by an event, or the other way round) is not shown.
let queueVersion = -1;
const queuedBubbles = (texts: QueuedText[]): UiMessage[] =>
  texts.map((t) => ({ id: t.id, role: 'user', content: t.content, timestamp: new Date(), queued: true }));

/**
 * A session's queue changed (null: every session's; then `texts` holds what is left of all of them): the chat
 * shows it when it is the shown one. `version` is the back end's count for the list; without one the list is
 * this window's own guess until the back end's comes.
 */
export function showQueue(sessionId: string | null, texts: QueuedText[], version?: number): void {
  const current = get(currentSessionId);
  if (sessionId !== null && sessionId !== current) return;
  if (version !== undefined) {
    if (version < queueVersion) return;
    queueVersion = version;
  }
  const shown = sessionId === null ? texts.filter((t) => t.session_id === undefined || t.session_id === current) : texts;
  shownQueue = { sessionId: current, texts: shown };
  messageQueue.set(shown.filter((t) => !t.held).map((t) => t.content));
  heldQueue.set(shown.filter((t) => t.held).length);
  messages.update((list) => [...list.filter((m) => !m.queued), ...queuedBubbles(shown)]);
}

/** ⏹ empties every queue but the texts kept by the last quit: this window shows so before the back end says it. */
export function dropWaitingTexts(): void {
  showQueue(get(currentSessionId), shownQueue.texts.filter((t) => t.held));
}

/** The waiting texts as the chat shows them after the conversation, when they are those of `sessionId`. */
export function waitingBubbles(sessionId: string | null): UiMessage[] {
  return shownQueue.sessionId !== null && shownQueue.sessionId === sessionId ? queuedBubbles(shownQueue.texts) : [];
}
