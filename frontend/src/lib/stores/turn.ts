import { get, writable } from 'svelte/store';
import { currentSessionId, isProcessing } from './window-state';

// The chat's current turn.
// An answer belongs to the session it was asked in. The turn remembers that session from the send on;
// the back end names it again in the answer's events, which this window may not have sent itself.

export interface ChatTurn {
  sessionId: string | null;
  /** its agent has started (or this window found it running when it opened) */
  started?: boolean;
}

let turn: ChatTurn | null = null;
let sendsInFlight = 0;

/** The session of the answer that runs or is awaited; null when none runs or it is not known here. */
export const answerSessionId = writable<string | null>(null);

export function beginTurn(sessionId: string | null = get(currentSessionId)): ChatTurn {
  turn = { sessionId };
  answerSessionId.set(sessionId);
  return turn;
}

export function currentTurn(): ChatTurn | null {
  return turn;
}

/** The running answer's session, as the back end names it. */
export function setTurnSession(sessionId: string | null): void {
  if (turn) turn.sessionId = sessionId;
  answerSessionId.set(sessionId);
}

export function endTurn(): void {
  turn = null;
  answerSessionId.set(null);
}

/** Marks the span in which the chat appends and sends a message. */
export function beginSend(): void {
  sendsInFlight++;
}
export function endSend(): void {
  sendsInFlight = Math.max(0, sendsInFlight - 1);
}

let streamingCheck: () => boolean = () => false;
export function setStreamingCheck(fn: () => boolean): void {
  streamingCheck = fn;
}

/** True while a message is being appended, sent or streamed into the chat list. */
export function chatBusy(): boolean {
  return sendsInFlight > 0 || get(isProcessing) || streamingCheck();
}
