// Turns the back end's events into store changes and the follow-up commands the front end drives.
import { get, writable } from 'svelte/store';
import { invoke, isMainWindow, listen, type Unlisten } from '$lib/api';
import { errorSignature } from '$lib/format/errors';
import { normalizeAgentType } from '$lib/format/agents';
import { cutText } from '$lib/format/plain-text';
import { EVENT_SHAPES, TOKEN_SHAPE, TURN_SHAPE, readPayload } from './payloads';
import { inSteps } from './event-steps';
import { hookFirings } from './hook-firings';
import {
  activeKnowledgeHints,
  addAgent,
  addMessage,
  addSubagent,
  agentMode,
  agents,
  beginTurn,
  clearChatState,
  contextUsage,
  currentModel,
  currentSessionId,
  currentTool,
  currentTurn,
  endTurn,
  finishToolCall,
  isProcessing,
  isQueuedText,
  loadMonitorEvents,
  logMonitorEvent,
  messages,
  processingPhase,
  saveChatMessage,
  sessionStats,
  setAgentStatus,
  setRunningAnswers,
  setStreamingCheck,
  setTurnSession,
  showQueue,
  startToolCall,
  statsFromSession,
  toolCalls,
  uuid,
  type Session,
  type UiMessage
} from './app.svelte';

type Payload = Record<string, any>;

let eventUnlisteners: Unlisten[] = [];
let streamingMessageId: string | null = null;

// The answer being streamed, kept here as well: the chat list may be cleared by a session switch
// while the answer still arrives, and the answer is still saved to the session it belongs to.
interface StreamingAnswer {
  /** the answer with all the text that arrived; the chat list gets it at each drawing */
  message: UiMessage;
  /** the session it was asked in; null: none keeps it */
  sessionId: string | null;
  /** the content the chat list holds */
  drawn: string;
  /** the result arrived (and saved the answer) */
  finished?: boolean;
  /** the number of the next text piece it takes: pieces it already holds (taken over from the back end) are skipped */
  nextPiece: number;
}
let streaming: StreamingAnswer | null = null;

// Answers whose result came and whose save has not landed yet: a session loaded meanwhile shows them.
const unsaved = new Map<string, { message: UiMessage; sessionId: string }>();

// The running answer is part of its session's view: a list loaded for that session (the user went elsewhere
// and came back, a reload, the chat window opened again) shows what has arrived, and the drawing goes on.
setRunningAnswers((sessionId) => {
  const out: UiMessage[] = [];
  for (const a of unsaved.values()) if (a.sessionId === sessionId) out.push(a.message);
  if (streaming && streamingMessageId && !streaming.finished && keptIn(streaming.sessionId) === sessionId) {
    streaming.drawn = streaming.message.content;
    out.push(streaming.message);
  }
  return out;
});

/** The count of stops the back end had made when this window last heard of one (undefined: not known yet). */
let backendStops: number | undefined;
export function knownStops(): number | undefined {
  return backendStops;
}

/** Whether this window knows yet if the agent works: until then it shows neither "Bereit" nor "Arbeitet...". */
export const turnStateKnown = writable(false);
// The model shown when the answer started: one the user chooses meanwhile is not overwritten by the result's.
let modelAtStart: string | null = null;

/** The session whose answer (and totals) just came: the sidebar refreshes that one entry. */
export const answeredSession = writable<{ id: string } | null>(null);

/** The id of the answer being streamed, for the chat: only that message shows the work in progress. */
export const streamingAnswerId = writable<string | null>(null);

interface TurnNote {
  id: string;
  /** the id the answer is stored under, the same in every window */
  answerId?: string;
  /** when its agent started: the answer's time in every window */
  startedAt?: Date;
  sessionId: string | null;
}

/** The back end's note on the answer an event belongs to; undefined for events it sent without one. */
function turnOf(p: Payload): TurnNote | undefined {
  if (!p.turn) return undefined;
  const t = readPayload('turn', p.turn, TURN_SHAPE);
  if (t.id === undefined) return undefined;
  const note: TurnNote = { id: t.id, sessionId: t.session_id ?? null };
  if (t.answer_id) note.answerId = t.answer_id;
  if (t.started_at && !Number.isNaN(Date.parse(t.started_at))) note.startedAt = new Date(t.started_at);
  return note;
}

/** Where an answer is kept: its session, unless that was deleted here meanwhile. */
const keptIn = (sessionId: string | null): string | null => (sessionId !== null && deletedSessions.has(sessionId) ? null : sessionId);

// Answers whose start this window saw: it holds (or held) their stream. A result of another one (this page
// was loaded while it ran) is kept from the result's own text.
const seenTurns: string[] = [];
function noteSeen(id: string): void {
  if (seenTurns.includes(id)) return;
  seenTurns.push(id);
  if (seenTurns.length > 50) seenTurns.shift();
}

// Sessions deleted here while an answer for them may still arrive: nothing more is written to them.
const deletedSessions = new Set<string>();

/**
 * A session is being deleted: an answer still arriving for it is kept nowhere. Told before the deletion, as
 * the stop of its answer may overtake the deletion's reply; `kept` takes it back when the deletion failed.
 */
export function sessionDeleted(id: string): void {
  deletedSessions.add(id);
  // a message of it still on its way gets no answer worth waiting for
  if (currentTurn()?.sessionId === id && awaitingAnswer()) {
    endTurn();
    isProcessing.set(false);
  }
}
export function sessionKept(id: string): void {
  deletedSessions.delete(id);
}

// Counts the events that start or end answers, so a status asked for before one of them is not used after.
let answerEvents = 0;

/** A message of this window is on its way and its answer has not started: end events are not for it. */
function awaitingAnswer(): boolean {
  const turn = currentTurn();
  return turn !== null && !turn.started;
}

setStreamingCheck(() => streamingMessageId !== null);

// The growing answer is drawn on a clock: its text collects in `streaming` and goes into the chat list at
// most every DRAW_MS, and at once with its first text and at its end. Each drawing is one write of the list,
// so a burst of pieces costs one conversion and one layout; an earlier drawing for a finished block would
// double the drawings of a stream under load, and with them its longest frame gaps.
const DRAW_MS = 100;
let drawTimer: ReturnType<typeof setTimeout> | null = null;
let drawDue = 0;
let lastDraw = 0;

function drawStreaming(): void {
  if (drawTimer !== null) clearTimeout(drawTimer);
  drawTimer = null;
  const answer = streaming;
  if (!answer || !streamingMessageId || answer.message.content === answer.drawn) return;
  lastDraw = performance.now();
  const content = answer.message.content;
  answer.drawn = content;
  replaceMessage(streamingMessageId, (m) => ({ ...m, content }));
}

function scheduleDraw(wait: number): void {
  const now = performance.now();
  const due = Math.max(now, lastDraw + wait);
  if (drawTimer !== null) {
    if (drawDue <= due) return;
    clearTimeout(drawTimer);
  }
  drawDue = due;
  drawTimer = setTimeout(drawStreaming, due - now);
}

/** The members an event reads, each of the kind it is read as; anything else counts as absent. */
function payloadOf(event: string, raw: unknown): Payload {
  const shape = (EVENT_SHAPES as Record<string, Record<string, never>>)[event];
  return shape ? readPayload(event, raw, shape) : {};
}

function stopStreaming(): void {
  // what arrived is shown before the answer stops growing
  drawStreaming();
  streamingMessageId = null;
  streaming = null;
  streamingAnswerId.set(null);
}

/** What an answer that ended without its result is stored with, after the text that arrived. */
export const STOPPED_MARK = '\n\n⏹️ _Antwort gestoppt_';

/**
 * The answer ends without a result (stopped, or its agent or the bridge ended): the part that arrived
 * is kept in the history, marked as stopped. Nothing when no text arrived or the result saved it.
 */
function keepStoppedAnswer(): Promise<void> {
  const answer = streaming;
  const id = streamingMessageId;
  stopStreaming();
  if (!answer || !id || answer.finished) return Promise.resolve();
  const shown = get(messages).findLast((m) => m.id === id);
  const content = shown ? shown.content : answer.message.content;
  if (!content.trim()) return Promise.resolve();
  const marked: UiMessage = { ...(shown ?? answer.message), content: content + STOPPED_MARK };
  replaceMessage(id, () => marked);
  const sessionId = keptIn(answer.sessionId);
  if (!isMainWindow() || sessionId === null) return Promise.resolve();
  return saveChatMessage(marked, sessionId);
}

function replaceMessage(id: string, change: (m: UiMessage) => UiMessage): void {
  messages.update((list) => {
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i].id === id) {
        const next = list.slice();
        next[i] = change(list[i]);
        return next;
      }
    }
    return list;
  });
}

// fired by the main window alone, so that each fires once; see hook-firings
const fireWithStep = hookFirings(
  (job) => steps.afterStep(job),
  (firings) => invoke('fire_hooks', { firings: JSON.stringify(firings) })
);
function fireHook(event: string, summary: unknown, failText: string): void {
  if (isMainWindow()) fireWithStep(event, summary, failText);
}

export async function loadSessionHints(projectName?: string | null): Promise<void> {
  try {
    const hints = await invoke<string>('get_session_hints', { projectName: projectName ?? null });
    if (typeof hints === 'string' && hints.length > 0) {
      console.log('📋 Proaktive Session-Hints geladen:', hints.length, 'Bytes');
      logMonitorEvent('hook', `Proaktive KB-Hints geladen (~${Math.ceil(hints.length / 4)} Token)`, {
        projectName: projectName ?? null,
        hintSize: hints.length
      });
    }
  } catch (e) {
    console.debug('Proaktive Session-Hints nicht verfügbar:', e);
  }
}

export async function trackToolError(output: string, tool: string): Promise<void> {
  try {
    const signature = errorSignature(output);
    const errorMessage = cutText(output, 1000);
    const [count, kbId] = await invoke<[number, number | null]>('track_error', {
      errorHash: signature,
      errorMessage,
      tool
    });
    console.log(`📊 Fehler-Tracking: ${signature} → ${count}x (KB: ${kbId ?? 'noch nicht'})`);
    if (count >= 3 && (kbId === null || kbId === undefined)) {
      console.log(`🆕 Auto-Pattern: Fehler ${count}x aufgetreten, speichere in KB...`);
      const newId = await invoke<number>('auto_save_error_pattern', {
        errorHash: signature,
        errorMessage,
        tool,
        occurrenceCount: count
      });
      await invoke('set_error_kb_pattern', { errorHash: signature, kbPatternId: newId });
      logMonitorEvent('hook', `Auto-Pattern erstellt: KB #${newId} (${count}x ${tool})`, {
        errorHash: signature,
        kbId: newId,
        occurrenceCount: count,
        tool
      });
    }
  } catch (e) {
    console.debug('Fehler-Tracking fehlgeschlagen:', e);
  }
}

async function detectIssue(output: string, tool: string, toolId: string): Promise<void> {
  try {
    const pattern = await invoke<Payload | null>('detect_issue', { errorMessage: output, context: tool });
    if (pattern) {
      console.log('🔍 Bekanntes Problem erkannt:', pattern.name);
      logMonitorEvent('error', `Bekanntes Problem: ${pattern.name}`, {
        patternId: pattern.id,
        beschreibung: pattern.description,
        loesung: pattern.new_approach,
        toolId,
        tool,
        fehlerAuszug: cutText(output, 200)
      });
    }
  } catch (e) {
    console.debug('Pattern-Detektion fehlgeschlagen:', e);
  }
}

type Totals = { totalTokensIn: number; totalTokensOut: number; totalCost: number; messageCount: number };

/**
 * The session's totals after an answer. With an agent session id the back end has already added the answer
 * to the session it was asked in: the window shows what is stored, so nothing is counted twice (a page that
 * loaded its totals after that addition, a window that did not ask). Without one nothing was added there:
 * the main window adds the answer to the stored totals and writes them.
 */
async function settleTotals(
  target: string,
  p: Payload,
  tokens: { input?: number; output?: number } | undefined,
  main: boolean
): Promise<void> {
  const added = (s: Totals): Totals => ({
    totalTokensIn: s.totalTokensIn + (tokens?.input ?? 0),
    totalTokensOut: s.totalTokensOut + (tokens?.output ?? 0),
    totalCost: s.totalCost + (typeof p.cost === 'number' ? p.cost : 0),
    messageCount: s.messageCount + 1
  });
  try {
    if (p.session_id) {
      const stored = await invoke<Session | null>('get_session', { id: target });
      if (stored && get(currentSessionId) === target) sessionStats.set(statsFromSession(stored));
      return;
    }
    const base = target === get(currentSessionId) ? get(sessionStats) : statsFromSession(await invoke<Session | null>('get_session', { id: target }));
    const totals = added(base);
    if (get(currentSessionId) === target) sessionStats.set(totals);
    if (main)
      await invoke('update_session_stats', {
        sessionId: target,
        tokenInput: totals.totalTokensIn,
        tokenOutput: totals.totalTokensOut,
        costUsd: totals.totalCost,
        messageCount: totals.messageCount
      });
  } catch (e) {
    console.warn('Session-Stats speichern fehlgeschlagen:', e);
  }
}

interface AgentStatus {
  id: string;
  agent_type: string;
  task: string;
}

interface TurnState {
  busy: boolean;
  stops: number;
  agents: AgentStatus[];
  answer: {
    id: string;
    answer_id: string;
    session_id: string | null;
    agent_id: string;
    started_at: string;
    text: string;
    pieces: number;
  } | null;
}

/**
 * A window that opens while the agent works (a reload, a chat window opened again) shows it as running, with
 * Stop, so a text typed meanwhile waits in the queue; the answer being streamed is taken over with what has
 * arrived, and its drawing goes on in its session's list. Asked before the window takes its held events, so
 * none of them is missed or counted twice (each text of the answer has its number).
 */
export async function adoptRunningAnswer(): Promise<void> {
  const before = answerEvents;
  let state: TurnState;
  try {
    state = await invoke<TurnState>('get_turn_state');
  } catch (e) {
    console.warn('Agent-Status konnte nicht geladen werden:', e);
    turnStateKnown.set(true);
    return;
  }
  turnStateKnown.set(true);
  if (typeof state?.stops === 'number') backendStops = Math.max(backendStops ?? 0, state.stops);
  // an answer that started or ended meanwhile has said so itself
  if (before !== answerEvents || get(isProcessing) || !state?.busy) return;
  const list = Array.isArray(state.agents) ? state.agents : [];
  console.log('🤖 Laufende Antwort gefunden:', list.length, 'Agent(s)');
  for (const a of list) addAgent(normalizeAgentType(a.agent_type, 'main'), a.task || 'Verarbeite...', { id: a.id });
  isProcessing.set(true);
  processingPhase.set('thinking');
  const a = state.answer;
  beginTurn(a ? a.session_id : null).started = true;
  if (!a || typeof a.answer_id !== 'string' || typeof a.text !== 'string') return;
  noteSeen(a.id);
  const at = Date.parse(a.started_at);
  const msg: UiMessage = { id: a.answer_id, role: 'assistant', content: a.text, timestamp: Number.isNaN(at) ? new Date() : new Date(at) };
  if (a.agent_id) msg.agentId = a.agent_id;
  modelAtStart = get(currentModel);
  streamingMessageId = msg.id;
  streaming = { message: msg, sessionId: a.session_id, drawn: a.text, nextPiece: a.pieces };
  streamingAnswerId.set(msg.id);
  // a list this page loaded before it knew of the answer gets it now
  if (keptIn(a.session_id) === get(currentSessionId) && !get(messages).some((m) => m.id === msg.id))
    messages.update((l) => {
      const q = l.findIndex((m) => m.queued);
      return q < 0 ? [...l, msg] : [...l.slice(0, q), msg, ...l.slice(q)];
    });
}

const handlers: [string, (p: Payload) => void | Promise<void>][] = [
  [
    'bridge-ready',
    () => {
      console.log('✅ Bridge bereit');
    }
  ],
  [
    'session-created',
    (p) => {
      console.log('📂 Session-Created Event empfangen:', p.id);
      if (!isMainWindow()) return;
      fireHook('SessionStart', { sessionId: p.id }, 'Hook session-start fehlgeschlagen:');
      void loadSessionHints();
    }
  ],
  [
    'agent-started',
    (p) => {
      console.log('🤖 Agent gestartet:', p.id, p.type);
      answerEvents++;
      const id = addAgent(normalizeAgentType(p.type, 'main'), p.task ?? 'Verarbeite...', { id: p.id, model: p.model });
      isProcessing.set(true);
      processingPhase.set('thinking');
      const turn = currentTurn() ?? beginTurn();
      turn.started = true;
      const note = turnOf(p);
      if (note) {
        noteSeen(note.id);
        setTurnSession(note.sessionId);
      }
      // taken over from the back end when this page opened: it already streams here
      if (note?.answerId && streaming?.message.id === note.answerId) return;
      // an earlier answer still streaming keeps what it has received
      drawStreaming();
      // under the answer's own id: the window that saves it and any other that shows it agree on one row
      const msg: UiMessage = { id: note?.answerId ?? uuid(), role: 'assistant', content: '', timestamp: note?.startedAt ?? new Date(), agentId: id };
      modelAtStart = get(currentModel);
      streamingMessageId = msg.id;
      streaming = {
        message: msg,
        sessionId: note ? note.sessionId : (turn.sessionId ?? get(currentSessionId)),
        drawn: '',
        nextPiece: 0
      };
      streamingAnswerId.set(msg.id);
      // an answer to a session the user has left is kept and stored, but not shown in the other one
      if (streaming.sessionId === get(currentSessionId)) messages.update((list) => [...list, msg]);
    }
  ],
  [
    'agent-stopped',
    (p) => {
      console.log('⏹️ Agent gestoppt:', p.id);
      answerEvents++;
      setAgentStatus(p.id, 'stopped');
      // the agent whose answer streams ended before its result: keep what arrived
      const kept = streaming?.message.agentId === p.id ? keepStoppedAnswer() : (stopStreaming(), Promise.resolve());
      if (!get(agents).some((a) => a.status === 'active') && !awaitingAnswer()) isProcessing.set(false);
      return kept;
    }
  ],
  [
    'all-stopped',
    () => {
      console.log('⏹️ Alle Agents gestoppt');
      answerEvents++;
      agents.update((list) => list.map((a) => ({ ...a, status: 'stopped' })));
      // a queued text may already have opened the next turn: these events end the answer before it, and
      // the agent is still busy for it (its end releases the next queued text, not this one)
      if (!awaitingAnswer()) isProcessing.set(false);
      currentTool.set(null);
      processingPhase.set('idle');
      const kept = keepStoppedAnswer();
      if (currentTurn()?.started) endTurn();
      return kept;
    }
  ],
  [
    'subagent-started',
    (p) => {
      console.log('🤖 Subagent gestartet:', p.id, p.type, '(Parent:', p.parentAgentId, ')');
      processingPhase.set('subagent');
      addSubagent(p.parentAgentId, normalizeAgentType(p.type, 'explore'), p.task ?? 'Subagent-Aufgabe', {
        id: p.id,
        model: p.model
      });
    }
  ],
  [
    'subagent-stopped',
    (p) => {
      console.log('⏹️ Subagent gestoppt:', p.id, p.success ? 'OK' : 'FEHLER');
      setAgentStatus(p.id, 'stopped');
    }
  ],
  [
    'tool-start',
    (p) => {
      const tool: string = p.tool ?? 'unknown';
      const input = p.input ?? {};
      console.log('🔧 Tool Start:', tool);
      currentTool.set({ tool, input });
      processingPhase.set('tool-use');
      const active = get(agents).find((a) => a.status === 'active');
      if (active) startToolCall(active.id, tool, input, p.id);
      fireHook('PreToolUse', { tool, input }, 'Hook pre-tool-use fehlgeschlagen:');
      // the hints are looked up by a text; arguments of other kinds are left out of the lookup
      let command: string | undefined;
      if (input && typeof input === 'object') command = [input.command, input.file_path].find((v) => typeof v === 'string');
      lookUpHints(tool, command);
    }
  ],
  [
    'tool-end',
    (p) => {
      const success = p.success === true;
      const tool: string = p.tool ?? 'unknown';
      const output = p.output;
      console.log('✅ Tool Ende:', p.id, success ? 'OK' : 'FEHLER');
      currentTool.set(null);
      processingPhase.set('thinking');
      finishToolCall(p.id, output, !success);
      const hasOutput = output !== undefined && output !== null && output !== '';
      fireHook('PostToolUse', { tool, success, hasOutput }, 'Hook post-tool-use fehlgeschlagen:');
      if (success || !hasOutput || !isMainWindow()) return;
      if (typeof output !== 'string') {
        console.debug('Pattern-Detektion fehlgeschlagen:', 'Ausgabe ist kein Text');
        console.debug('Fehler-Tracking fehlgeschlagen:', 'Ausgabe ist kein Text');
        return;
      }
      void detectIssue(output, tool, p.id);
      void trackToolError(output, tool);
    }
  ],
  [
    'rirova-text',
    (p) => {
      processingPhase.set('streaming');
      if (!streamingMessageId || !streaming) return;
      const text: string = p.text ?? '';
      if (!text) return;
      if (typeof p.piece === 'number') {
        // held already: the text so far was taken over from the back end
        if (p.piece < streaming.nextPiece) return;
        streaming.nextPiece = p.piece + 1;
      }
      streaming.message = { ...streaming.message, content: streaming.message.content + text };
      // the first text shows at once: the answer's start is not kept waiting for the clock
      if (!streaming.drawn) drawStreaming();
      else scheduleDraw(DRAW_MS);
    }
  ],
  [
    'rirova-result',
    async (p) => {
      const tokens = p.tokens ? readPayload('rirova-result', p.tokens, TOKEN_SHAPE) : undefined;
      console.log('📊 Ergebnis:', {
        cost: typeof p.cost === 'number' ? `$${p.cost.toFixed(4)}` : '-',
        tokens: p.tokens,
        model: p.model,
        session_id: p.session_id
      });
      const main = isMainWindow();
      const turn = currentTurn();
      const note = turnOf(p);
      // the session the answer was asked in, as the back end filed it; without its note, as this window knows it
      // An answer the bridge names that the back end filed in no session (no note: its turn is not open) is
      // kept in none, never in the session shown now.
      const filedNowhere = !note && typeof p.requestId === 'string';
      const target = filedNowhere
        ? null
        : keptIn(note ? note.sessionId : streaming ? streaming.sessionId : (turn?.sessionId ?? get(currentSessionId)));

      if (streamingMessageId && streaming) {
        drawStreaming();
        // the answer stands at the end of the list: looked for from there
        const shown = get(messages).findLast((m) => m.id === streamingMessageId);
        const streamed = shown ? shown.content : streaming.message.content;
        const content = streamed.trim() ? streamed : typeof p.text === 'string' ? p.text : '';
        const model = p.model ? p.model : (shown?.model ?? streaming.message.model);
        const finalMsg: UiMessage = { ...(shown ?? streaming.message), content };
        if (model !== undefined) finalMsg.model = model;
        streaming.message = finalMsg;
        streaming.finished = true;
        replaceMessage(finalMsg.id, () => finalMsg);
        if (content.trim() && main && target !== null) {
          unsaved.set(finalMsg.id, { message: finalMsg, sessionId: target });
          await saveChatMessage(finalMsg, target);
          unsaved.delete(finalMsg.id);
        }
      } else if (note && !seenTurns.includes(note.id) && target !== null && typeof p.text === 'string' && p.text.trim()) {
        // this page was loaded while the answer ran: its stream is gone, the result holds the whole text
        noteSeen(note.id);
        const msg: UiMessage = { id: note.answerId ?? uuid(), role: 'assistant', content: p.text, timestamp: note.startedAt ?? new Date() };
        if (p.model) msg.model = p.model;
        if (target === get(currentSessionId)) messages.update((list) => [...list, msg]);
        if (main) await saveChatMessage(msg, target);
      }

      // a model the user chose during the answer stays chosen
      if (p.model && (modelAtStart === null || get(currentModel) === modelAtStart)) currentModel.set(p.model);
      modelAtStart = null;

      if (p.session_id && target && main) {
        try {
          await invoke('set_rirova_session_id', { sessionId: target, rirovaSessionId: p.session_id });
          console.log('🔗 Rirova Session-ID gespeichert:', p.session_id);
        } catch (e) {
          console.warn('Rirova Session-ID konnte nicht gespeichert werden:', e);
        }
      }

      if (target && (tokens || (p.cost !== undefined && p.cost !== null && p.cost !== 0))) {
        if (tokens?.input && target === get(currentSessionId))
          contextUsage.update((c) => ({ ...c, inputTokens: tokens.input!, outputTokens: tokens.output ?? 0 }));
        await settleTotals(target, p, tokens, main);
      }
      if (target) answeredSession.set({ id: target });
    }
  ],
  [
    'agents-stopped',
    (p) => {
      console.log('🛑 STOPP-Signal empfangen');
      answerEvents++;
      if (typeof p.stops === 'number') backendStops = Math.max(backendStops ?? 0, p.stops);
      const kept = keepStoppedAnswer();
      agents.update((list) => list.map((a) => ({ ...a, status: 'stopped' })));
      toolCalls.set([]);
      currentTool.set(null);
      processingPhase.set('idle');
      isProcessing.set(false);
      endTurn();
      return kept;
    }
  ],
  [
    'mode-changed',
    (p) => {
      console.log('🔄 Agent-Modus geändert:', p.mode);
      if (p.mode !== undefined) agentMode.set(p.mode);
    }
  ],
  [
    // The bridge process ended (a crash, a kill): nothing more will come for this answer. The next
    // message starts a new bridge.
    'bridge-exited',
    (p) => {
      console.warn('⚠️ Bridge beendet:', p.status);
      answerEvents++;
      const kept = keepStoppedAnswer();
      agents.update((list) => list.map((a) => ({ ...a, status: 'stopped' })));
      toolCalls.set([]);
      currentTool.set(null);
      processingPhase.set('idle');
      isProcessing.set(false);
      endTurn();
      const text = `⚠️ ${typeof p.message === 'string' ? p.message : 'Die Bridge wurde beendet.'}`;
      // Stored by the back end in the session of the broken answer, before a waiting text went out: shown here
      // under its id when that session is the shown one. A session where nothing broke gets no notice.
      const notice = p.notice as Payload | undefined;
      if (notice && typeof notice.id === 'string' && notice.session_id === get(currentSessionId)) {
        const at = typeof notice.timestamp === 'string' ? new Date(notice.timestamp) : new Date();
        messages.update((list) => {
          const msg: UiMessage = { id: notice.id, role: 'system', content: text, timestamp: at };
          const q = list.findIndex((m) => m.queued);
          return q < 0 ? [...list, msg] : [...list.slice(0, q), msg, ...list.slice(q)];
        });
      }
      return kept;
    }
  ],
  [
    // The back end keeps the queues: a session's changed (null: every session's was emptied).
    'queue-changed',
    (p) => {
      const texts = Array.isArray(p.texts) ? (p.texts as unknown[]).filter(isQueuedText) : [];
      showQueue(p.session_id ?? null, texts, p.version);
    }
  ],
  [
    // A session was deleted (in the main window): a window that shows it leaves it, and nothing more of an
    // answer for it is kept. The detached window says so; the main window's list has seen it go.
    'session-deleted',
    (p) => {
      if (typeof p.id !== 'string') return;
      sessionDeleted(p.id);
      if (get(currentSessionId) !== p.id) return;
      currentSessionId.set(null);
      clearChatState();
      if (!isMainWindow())
        addMessage('system', '⚠️ Diese Session wurde im Hauptfenster gelöscht. Was du jetzt schreibst, beginnt eine neue Session.');
    }
  ],
  [
    // A queued text went to the agent in its session; the back end has stored it.
    'queued-message-sent',
    (p) => {
      if (typeof p.id !== 'string' || typeof p.session_id !== 'string' || typeof p.content !== 'string') return;
      const sent: UiMessage = { id: p.id, role: 'user', content: p.content, timestamp: p.timestamp ? new Date(p.timestamp) : new Date() };
      if (p.session_id === get(currentSessionId))
        messages.update((list) => {
          const rest = list.filter((m) => m.id !== sent.id);
          const at = rest.findIndex((m) => m.queued);
          return at < 0 ? [...rest, sent] : [...rest.slice(0, at), sent, ...rest.slice(at)];
        });
      // its answer is awaited: Stop shows, and what is typed now waits behind it
      answerEvents++;
      if (!currentTurn()) beginTurn(p.session_id);
      isProcessing.set(true);
    }
  ],
  [
    // A line of the agent could not be read: the back end stops the answer (its end comes as "all-stopped").
    'bridge-line-unreadable',
    (p) => {
      console.warn('⚠️ Bridge-Zeile nicht lesbar');
      // the notice belongs to the stopped answer's session: another session's chat does not show it
      const t = turnOf(p);
      if (t && t.sessionId !== null && t.sessionId !== get(currentSessionId)) return;
      addMessage('system', `⚠️ ${typeof p.message === 'string' ? p.message : 'Eine Zeile des Agenten war nicht lesbar.'}`);
    }
  ],
  [
    'monitor',
    (p) => {
      // the back end keeps no entry without both texts either
      if (p.type === undefined || p.summary === undefined) {
        console.warn('Monitor-Event ohne Text in type und summary verworfen');
        return;
      }
      logMonitorEvent(p.type, p.summary, p.details ?? {}, { agentId: p.agentId, durationMs: p.durationMs, error: p.error });
    }
  ]
];

export const WIRED_EVENTS = handlers.map(([name]) => name);

// Every event goes through one queue, in order: a burst of them is handled in steps of about a frame (the
// tests see each event handled at once).
const steps = inSteps(import.meta.env.MODE === 'test' ? Infinity : undefined);

// The knowledge hints of the tool that started last in a step: the hints shown are those of the latest tool,
// and each lookup is a call to the back end and a query of the knowledge base, thousands in a burst.
let hintsFor: { tool: string; command: string | undefined } | null = null;
function lookUpHints(tool: string, command: string | undefined): void {
  hintsFor = { tool, command };
  steps.afterStep(showHints);
}
async function showHints(): Promise<void> {
  const args = hintsFor;
  hintsFor = null;
  if (!args) return;
  try {
    const hints = await invoke<Payload[]>('get_tool_hints', args);
    if (Array.isArray(hints) && hints.length > 0) {
      activeKnowledgeHints.set(hints);
      console.log(
        '💡 Wissens-Hints geladen:',
        hints.map((h) => h.title)
      );
    }
  } catch (e) {
    console.debug('Wissens-Hints nicht verfügbar:', e);
  }
}

export async function removeEventListeners(): Promise<void> {
  const list = eventUnlisteners;
  eventUnlisteners = [];
  for (const off of list) off();
  // what arrived before stays in order with what the next listeners hear
  steps.flush();
}

// While the wiring starts, a message sent now would be answered before anything listens.
let starting: Promise<void> | null = null;

/** Resolves once a running start of the wiring has ended (at once when none runs). */
export function whenWiringReady(): Promise<void> {
  return starting ?? Promise.resolve();
}

export async function initEventListeners(): Promise<void> {
  const run = startWiring();
  const settled = run.then(
    () => undefined,
    () => undefined
  );
  starting = settled;
  settled.then(() => {
    if (starting === settled) starting = null;
  });
  return run;
}

async function startWiring(): Promise<void> {
  console.log('🎧 Initialisiere Event-Listener...');
  await removeEventListeners();
  await loadMonitorEvents(500);
  for (const [name, handle] of handlers) {
    const off = await listen(name, (e) =>
      steps.push(() => {
        try {
          const r = handle(payloadOf(name, e.payload));
          if (r instanceof Promise) r.catch((err) => console.error(`Event ${name}:`, err));
        } catch (err) {
          console.error(`Event ${name}:`, err);
        }
      })
    );
    eventUnlisteners.push(off);
  }
  console.log('✅ Event-Listener initialisiert');
}

/** For tests: forget the wiring's module state. */
export function resetWiringState(): void {
  stopStreaming();
  endTurn();
  seenTurns.length = 0;
  deletedSessions.clear();
  unsaved.clear();
  backendStops = undefined;
  turnStateKnown.set(false);
  agents.set([]);
  isProcessing.set(false);
}
