// The chat's list of messages: what is added, stored, and loaded from the store (a long session's end first).
import { get, writable } from 'svelte/store';
import { invoke } from '$lib/api';
import { agents } from './agents.svelte';
import { waitingBubbles } from './queue';
import { chatBusy, currentTurn } from './turn';
import type { ChatMessage, UiMessage } from './types';
import { currentSessionId, isProcessing, messages, toolCalls, uuid } from './window-state';

export function addMessage(role: string, content: string, agentId?: string): UiMessage {
  const msg: UiMessage = { id: uuid(), role, content, timestamp: new Date() };
  if (agentId !== undefined) msg.agentId = agentId;
  messages.update((list) => [...list, msg]);
  return msg;
}

/**
 * Empties the chat for another session. An answer still running (in the session left) keeps its agents and
 * the working state: the agent is busy until it ends, and what is typed meanwhile waits in the queue.
 */
export function clearChatState(): void {
  toolCalls.set([]);
  forgetOlderMessages();
  messages.set([]);
  if (currentTurn()) return;
  agents.set([]);
  isProcessing.set(false);
}

export function toStoredMessage(message: UiMessage, sessionId: string): ChatMessage {
  return {
    id: message.id,
    session_id: sessionId,
    role: message.role,
    content: message.content,
    model: message.model ?? null,
    agent_id: message.agentId ?? null,
    timestamp: message.timestamp.toISOString()
  };
}

export function fromStoredMessage(stored: ChatMessage): UiMessage {
  const msg: UiMessage = {
    id: stored.id,
    role: stored.role,
    content: stored.content,
    timestamp: new Date(stored.timestamp)
  };
  if (stored.model) msg.model = stored.model;
  if (stored.agent_id) msg.agentId = stored.agent_id;
  return msg;
}

// The answers that run (or ended and are still being saved), for the session a window loads: its list shows
// them after the stored messages.
let runningAnswers: (sessionId: string) => UiMessage[] = () => [];
export function setRunningAnswers(fn: (sessionId: string) => UiMessage[]): void {
  runningAnswers = fn;
}

/** Puts stored messages into the chat in place of what it held; `older` stored ones come before them. */
export function loadStoredMessages(list: ChatMessage[], older = 0): void {
  forgetOlderMessages();
  unloadedMessages.set(older);
  const current = get(currentSessionId);
  const waiting = waitingBubbles(current);
  const stored = list.map(fromStoredMessage);
  const ids = new Set(stored.map((m) => m.id));
  const running = current === null ? [] : runningAnswers(current).filter((m) => !ids.has(m.id));
  messages.set([...stored, ...running, ...waiting]);
}

/** Saves a message under the given session (the current one when none is named). */
export async function saveChatMessage(message: UiMessage, sessionId: string | null = get(currentSessionId)): Promise<void> {
  if (sessionId === null) return;
  try {
    await invoke('save_message', { message: toStoredMessage(message, sessionId) });
    console.log('💾 Nachricht gespeichert:', message.role);
  } catch (e) {
    console.error('Fehler beim Speichern der Nachricht:', e);
  }
}
export interface LoadOptions {
  /** the session is already the shown one: leave the list alone while the chat is busy */
  guardBusy?: boolean;
  /** an empty stored list leaves the shown messages as they are */
  keepWhenEmpty?: boolean;
}

// A long session shows its end first: its last TAIL messages, then, once the page is idle (or at once when
// the user scrolls up to them), the whole list, whose older part goes in front of what the chat holds then.
const TAIL = 30;
const IDLE_LOAD_MS = 300;

/** How many stored messages of the shown session are not in `messages` yet. */
export const unloadedMessages = writable(0);

// Counts the replacements of the chat list: older messages fetched for an earlier list are dropped.
let loadGeneration = 0;
let older: { run: () => void; cancel: () => void } | null = null;

function forgetOlderMessages(): void {
  loadGeneration++;
  older?.cancel();
  older = null;
  unloadedMessages.set(0);
}

/** Takes the older messages of the shown session now, rather than when the page is idle. */
export function loadOlderMessages(): void {
  older?.run();
}

function scheduleOlder(sessionId: string, generation: number): void {
  const timer = setTimeout(() => loadOlderMessages(), IDLE_LOAD_MS);
  older = {
    run: () => {
      clearTimeout(timer);
      older = null;
      void takeOlder(sessionId, generation);
    },
    cancel: () => clearTimeout(timer)
  };
}

async function takeOlder(sessionId: string, generation: number): Promise<void> {
  let stored: ChatMessage[];
  try {
    stored = await invoke<ChatMessage[]>('load_messages', { sessionId });
  } catch (e) {
    console.warn('Ältere Nachrichten konnten nicht geladen werden:', e);
    return;
  }
  if (generation !== loadGeneration || get(currentSessionId) !== sessionId) return;
  const list = get(messages);
  // the first message the chat holds is where the older ones end; a text sent meanwhile stays after it
  const first = list.length > 0 ? list[0].id : null;
  let at = -1;
  for (let i = stored.length - 1; i >= 0 && first !== null; i--) {
    if (stored[i].id === first) {
      at = i;
      break;
    }
  }
  unloadedMessages.set(0);
  if (at > 0) messages.set([...stored.slice(0, at).map(fromStoredMessage), ...list]);
  else if (at < 0 && !chatBusy()) messages.set(stored.map(fromStoredMessage));
}

interface TailReply {
  messages: ChatMessage[];
  total: number;
}

/**
 * Loads a session's stored messages into the chat, its last ones first. A reply for a session that is no
 * longer the current one is dropped; with guardBusy, the list is not replaced while a message is being
 * appended or streamed into it (the stored state would wipe that message). Gives what was put into the
 * list (the last messages of a long session), or null.
 */
export async function loadSessionMessages(sessionId: string, opts: LoadOptions = {}): Promise<ChatMessage[] | null> {
  if (opts.guardBusy && chatBusy()) return null;
  const reply = await invoke<TailReply>('load_messages', { sessionId, limit: TAIL });
  if (get(currentSessionId) !== sessionId) return null;
  if (opts.guardBusy && chatBusy()) return null;
  const list = reply.messages;
  if (opts.keepWhenEmpty && reply.total === 0) return list;
  loadStoredMessages(list, reply.total - list.length);
  if (reply.total > list.length) scheduleOlder(sessionId, loadGeneration);
  return list;
}
