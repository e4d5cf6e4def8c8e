// Shared state of one window: chat, processing, agents, tool calls, session totals, monitor log.
import { derived, get, writable } from 'svelte/store';
import { invoke, isMainWindow } from '$lib/api';

export type Role = 'user' | 'assistant' | 'system';

export interface UiMessage {
  id: string;
  role: Role | string;
  content: string;
  timestamp: Date;
  agentId?: string;
  model?: string;
  queued?: boolean;
}

export interface ToolCallRecord {
  id: string;
  agentId: string;
  tool: string;
  args: Record<string, unknown>;
  status: 'running' | 'completed' | 'failed';
  startedAt: Date;
  completedAt?: Date;
  result?: unknown;
  /** the call's own number, kept by its finished copy (call ids come from the bridge and may repeat) */
  key?: number;
}

export interface AgentRecord {
  id: string;
  type: string;
  status: string;
  task: string;
  startedAt: Date;
  toolCalls: ToolCallRecord[];
  parentAgentId?: string;
  depth: number;
  model?: string;
  /** the record's own number, kept by its changed copies (agent ids come from the bridge and may repeat) */
  key?: number;
}

export interface AgentTreeNode {
  agent: AgentRecord;
  children: AgentTreeNode[];
}

export interface MonitorEntry {
  id: string;
  timestamp: Date;
  type: string;
  summary: string;
  details: Record<string, unknown>;
  agentId?: string;
  durationMs?: number;
  error?: string;
}

export interface ChatMessage {
  id: string;
  session_id: string;
  role: string;
  content: string;
  model: string | null;
  agent_id: string | null;
  timestamp: string;
}

export interface StoredMonitorEvent {
  id: string;
  timestamp: string;
  event_type: string;
  summary: string;
  details: string | null;
  agent_id: string | null;
  session_id: string | null;
  duration_ms: number | null;
  error: string | null;
}

export interface Session {
  id: string;
  rirova_session_id: string | null;
  title: string;
  message_count: number;
  token_input: number;
  token_output: number;
  cost_usd: number;
  updated_at: string;
  created_at: string;
  working_dir?: string | null;
  status?: string;
  last_message?: string | null;
}

export interface Project {
  id: string;
  name: string;
  working_dir: string;
  rirova_md_path: string | null;
  description: string | null;
  last_used: string;
  created_at: string;
  session_count: number;
}

export interface SessionStats {
  totalTokensIn: number;
  totalTokensOut: number;
  totalCost: number;
  messageCount: number;
}

export interface ContextUsage {
  inputTokens: number;
  outputTokens: number;
  contextLimit: number;
}

export interface StickyContextInfo {
  loaded: boolean;
  entries: number;
  estimatedTokens: number;
  hasUserInfo: boolean;
  hasProject: boolean;
  credentialsCount: number;
  rulesCount: number;
}

export type ProcessingPhase = 'idle' | 'thinking' | 'streaming' | 'tool-use' | 'subagent';

export const uuid = (): string => crypto.randomUUID();
export const isoNow = (d: Date = new Date()): string => d.toISOString();

export const emptyStats = (): SessionStats => ({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });

export const messages = writable<UiMessage[]>([]);
export const isProcessing = writable(false);
// What the views show of the agent's work is put out at most once per frame: a burst of events (a tool start
// and end per call, many sub-agents) is one drawing, not one per event. The state itself changes at once.
const batched = import.meta.env.MODE !== 'test';
let frameToken = 0;
const frameJobs = new Set<() => void>();
function onNextFrame(job: () => void): void {
  if (!batched || typeof requestAnimationFrame !== 'function') return job();
  const queued = frameJobs.size > 0;
  frameJobs.add(job);
  if (queued) return;
  const token = ++frameToken;
  const run = () => {
    if (token !== frameToken) return;
    frameToken++;
    const jobs = [...frameJobs];
    frameJobs.clear();
    for (const j of jobs) j();
  };
  requestAnimationFrame(run);
  // a window that is not drawn gets no frames; its views follow all the same
  setTimeout(run, 250);
}

/** A writable whose subscribers hear of a change at the next frame; a new subscriber starts with the latest value. */
function frameWritable<T>(initial: T) {
  const inner = writable(initial);
  let value = initial;
  const put = () => inner.set(value);
  return {
    set(v: T) {
      value = v;
      onNextFrame(put);
    },
    update(fn: (v: T) => T) {
      this.set(fn(value));
    },
    subscribe(run: (v: T) => void, invalidate?: () => void) {
      let first = true;
      return inner.subscribe((v) => {
        run(first ? value : v);
        first = false;
      }, invalidate);
    }
  };
}

export const processingPhase = frameWritable<ProcessingPhase>('idle');
export const currentTool = frameWritable<{ tool: string; input: Record<string, unknown> } | null>(null);
export const currentInput = writable('');
/** The texts waiting in the shown session's queue (the back end keeps every session's). */
export const messageQueue = writable<string[]>([]);
export const currentSessionId = writable<string | null>(null);
export const currentModel = writable('');
export const agentMode = writable('solo');
export const sessionStats = writable<SessionStats>(emptyStats());
export const contextUsage = writable<ContextUsage>({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
export const stickyContextInfo = writable<StickyContextInfo | null>(null);
export const activeKnowledgeHints = writable<Record<string, unknown>[]>([]);
export const agents = writable<AgentRecord[]>([]);
export const toolCalls = writable<ToolCallRecord[]>([]);
export const selectedAgentId = writable<string | null>(null);
export const chatDetached = writable(false);
export const monitorEvents = writable<MonitorEntry[]>([]);
export const monitorFilter = writable('all');
export const monitorAutoScroll = writable(true);
export const selectedMonitorEventId = writable<string | null>(null);

// The context figure is that of the last answer in the shown session; another session starts without one.
let contextSession: string | null = get(currentSessionId);
currentSessionId.subscribe((id) => {
  if (id === contextSession) return;
  contextSession = id;
  contextUsage.update((c) => (c.inputTokens === 0 && c.outputTokens === 0 ? c : { ...c, inputTokens: 0, outputTokens: 0 }));
});

export const contextPercent = derived(contextUsage, (c) => Math.floor((c.inputTokens / c.contextLimit) * 100 + 0.5));
export const recentToolCalls = derived(toolCalls, (t) => t.slice(-50).reverse());

/** One pass: each record under the first record of its parent's id; a record whose parent is not listed is left out. */
export function buildAgentTree(list: AgentRecord[]): AgentTreeNode[] {
  const nodes = list.map((agent): AgentTreeNode => ({ agent, children: [] }));
  const first = new Map<string, number>();
  list.forEach((a, i) => {
    if (!first.has(a.id)) first.set(a.id, i);
  });
  const roots: AgentTreeNode[] = [];
  const parentOf = (i: number): number | undefined => {
    const p = list[i].parentAgentId;
    return p ? first.get(p) : undefined;
  };
  list.forEach((a, i) => {
    if (!a.parentAgentId) return roots.push(nodes[i]);
    const p = parentOf(i);
    // a record naming itself (or a cycle) as parent is left out, as one whose parent is not listed
    if (p === undefined || reaches(p, i, parentOf)) return;
    nodes[p].children.push(nodes[i]);
  });
  return roots;
}

// Whether the parent chain from `from` comes to `to` (then hanging `to` under `from` closes a cycle).
function reaches(from: number, to: number, parentOf: (i: number) => number | undefined): boolean {
  for (let at: number | undefined = from, steps = 0; at !== undefined; at = parentOf(at), steps++) {
    if (at === to) return true;
    if (steps > 10_000) return true;
  }
  return false;
}
export const agentTree = derived(agents, buildAgentTree);

// --- the agents as the view draws them --------------------------------------------------------------------
// Every event changes the one record it names, in place: the list keeps its place (records are replaced by
// changed copies at their index), the tree keeps its nodes, and the counts are kept as they change. A list put
// into `agents` from outside (a session switch, the stop of all) is taken over in one pass.

let serial = 0;
// records made elsewhere (without a key) get one of their own, below zero
let looseCount = 0;
const looseKeys = new WeakMap<AgentRecord, number>();
function keyOf(rec: AgentRecord): number {
  if (rec.key !== undefined) return rec.key;
  let k = looseKeys.get(rec);
  if (k === undefined) looseKeys.set(rec, (k = -++looseCount));
  return k;
}

export class AgentNode {
  readonly key: number;
  agent: AgentRecord = $state.raw() as unknown as AgentRecord;
  children: AgentNode[] = $state([]);
  /** what the next frame puts out: the latest record and the children added since */
  next: AgentRecord;
  added: AgentNode[] = [];
  constructor(agent: AgentRecord, key: number) {
    this.agent = agent;
    this.next = agent;
    this.key = key;
  }
}

const dirtyNodes = new Set<AgentNode>();
let addedRoots: AgentNode[] = [];

/** Puts the nodes' changes out: their records, their new children, the new roots. */
function applyNodes(): void {
  for (const n of dirtyNodes) {
    if (n.agent !== n.next) n.agent = n.next;
    if (n.added.length > 0) {
      n.children.push(...n.added);
      n.added = [];
    }
  }
  dirtyNodes.clear();
  if (addedRoots.length > 0) {
    agentRoots.push(...addedRoots);
    addedRoots = [];
  }
}

function showAgents(): void {
  applyNodes();
  countsStore.set({ ...counts });
  agents.set(held);
}

/** The roots of the agent tree, kept in step with `agents`. */
export const agentRoots: AgentNode[] = $state([]);

/** Finished agents of earlier answers that the view no longer holds. */
export const olderAgents = writable({ total: 0, main: 0 });

interface Counts {
  total: number;
  active: number;
  waiting: number;
  idle: number;
  mainAgents: number;
  subAgents: number;
}
const emptyCounts = (): Counts => ({ total: 0, active: 0, waiting: 0, idle: 0, mainAgents: 0, subAgents: 0 });
const countsStore = writable<Counts>(emptyCounts());
export const agentCount = derived([countsStore, olderAgents], ([c, older]) => ({
  ...c,
  total: c.total + older.total,
  mainAgents: c.mainAgents + older.main,
  subAgents: c.subAgents + older.total - older.main
}));

let held: AgentRecord[] = [];
const positions = new Map<string, number[]>(); // agent id → its records' indexes in `held`
const nodes = new Map<number, AgentNode>(); // record key → node
let counts = emptyCounts();

function count(rec: AgentRecord, by: number): void {
  counts.total += by;
  if (rec.status === 'active' || rec.status === 'waiting' || rec.status === 'idle') counts[rec.status] += by;
  if (rec.parentAgentId) counts.subAgents += by;
  else counts.mainAgents += by;
}

function nodeOf(rec: AgentRecord, now = false): AgentNode {
  const key = keyOf(rec);
  let node = nodes.get(key);
  if (!node) nodes.set(key, (node = new AgentNode(rec, key)));
  else if (node.next !== rec || node.agent !== rec) {
    node.next = rec;
    if (now) node.agent = rec;
    else dirtyNodes.add(node);
  }
  return node;
}

function sameNodes(a: AgentNode[], b: AgentNode[]): boolean {
  return a.length === b.length && a.every((n, i) => n === b[i]);
}

/** Takes over a list put into `agents` from outside, keeping the nodes of records it still holds. */
function takeOver(list: AgentRecord[]): void {
  applyNodes();
  held = list;
  if (list.length === 0) olderAgents.set({ total: 0, main: 0 });
  positions.clear();
  counts = emptyCounts();
  list.forEach((rec, i) => {
    const at = positions.get(rec.id);
    if (at) at.push(i);
    else positions.set(rec.id, [i]);
    count(rec, 1);
  });
  const tree = buildAgentTree(list);
  const keep = new Set<number>();
  // without recursion: a tree may be thousands of levels deep
  const place = (t: AgentTreeNode): AgentNode => {
    const node = nodeOf(t.agent, true);
    keep.add(node.key);
    return node;
  };
  const roots = tree.map(place);
  const todo: [AgentTreeNode, AgentNode][] = tree.map((t, i) => [t, roots[i]]);
  while (todo.length) {
    const [t, node] = todo.pop()!;
    const children = t.children.map(place);
    if (!sameNodes(node.children, children)) node.children = children;
    t.children.forEach((c, i) => todo.push([c, children[i]]));
  }
  for (const k of [...nodes.keys()]) if (!keep.has(k)) nodes.delete(k);
  if (!sameNodes(agentRoots, roots)) agentRoots.splice(0, agentRoots.length, ...roots);
  countsStore.set({ ...counts });
}

agents.subscribe((list) => {
  if (list !== held) takeOver(list);
});

/** Puts the changed list out at the next frame (the same array: subscribers look up what they show). */
function publishAgents(): void {
  onNextFrame(showAgents);
}

/** Replaces the records of an id by changed copies, in place. */
function changeAgents(id: string, change: (a: AgentRecord) => AgentRecord): void {
  for (const i of positions.get(id) ?? []) {
    const old = held[i];
    const rec = change(old);
    count(old, -1);
    count(rec, 1);
    held[i] = rec;
    nodeOf(rec);
  }
}

/** The first record of an agent id, or undefined. */
export function agentById(id: string): AgentRecord | undefined {
  const at = positions.get(id);
  return at ? held[at[0]] : undefined;
}

/** The first active agent. */
export function firstActiveAgent(): AgentRecord | undefined {
  if (counts.active === 0) return undefined;
  return held.find((a) => a.status === 'active');
}

// How many finished agents of earlier answers the view keeps; older ones are dropped, answer by answer, when
// a new answer starts, and counted in `olderAgents`.
export const KEPT_FINISHED_AGENTS = 50;
// How many tool calls of earlier answers the activity list keeps.
export const KEPT_TOOL_CALLS = 1000;

/** A new answer starts: finished agents of earlier answers beyond the kept number, whole trees, are let go. */
function dropOlderAgents(): void {
  applyNodes();
  const calls = get(toolCalls);
  if (calls.length > KEPT_TOOL_CALLS) toolCalls.set(calls.slice(calls.length - KEPT_TOOL_CALLS));
  const finished = counts.total - counts.active - counts.waiting;
  if (finished <= KEPT_FINISHED_AGENTS) return;
  let over = finished - KEPT_FINISHED_AGENTS;
  const dropped = new Set<number>();
  let main = 0;
  // the keys of a finished tree, without recursion; false when an agent in it still works
  const gather = (root: AgentNode, into: number[]): boolean => {
    const todo = [root];
    while (todo.length) {
      const n = todo.pop()!;
      if (n.agent.status === 'active' || n.agent.status === 'waiting') return false;
      into.push(n.key);
      for (const c of n.children) todo.push(c);
    }
    return true;
  };
  for (const root of agentRoots) {
    if (over <= 0) break;
    const keys: number[] = [];
    if (!gather(root, keys)) continue;
    for (const k of keys) dropped.add(k);
    main++;
    over -= keys.length;
  }
  if (dropped.size === 0) return;
  // orphans (a parent never listed) go with the first trees
  const rest = held.filter((a) => !dropped.has(keyOf(a)) && !(a.parentAgentId && !positions.has(a.parentAgentId)));
  const orphans = held.length - rest.length - dropped.size;
  olderAgents.update((o) => ({ total: o.total + dropped.size + orphans, main: o.main + main }));
  agents.set(rest);
}

export const filteredMonitorEvents = derived([monitorEvents, monitorFilter], ([events, filter]) =>
  filter === 'all' ? events : events.filter((e) => e.type === filter)
);
export const monitorStats = derived(monitorEvents, (events) => {
  const last = events.slice(-100);
  const api = last.filter((e) => e.type === 'api');
  const avg = api.length ? Math.round(api.reduce((s, e) => s + (e.durationMs ?? 0), 0) / api.length) : 0;
  return {
    totalEvents: events.length,
    apiCalls: api.length,
    errors: last.filter((e) => e.type === 'error').length,
    avgLatencyMs: avg
  };
});

export const monitorTypeIcons: Record<string, string> = {
  api: '🔵',
  hook: '🟢',
  tool: '🟡',
  mcp: '🟣',
  agent: '🟠',
  error: '🔴',
  debug: '⚪'
};

export function addMessage(role: string, content: string, agentId?: string): UiMessage {
  const msg: UiMessage = { id: uuid(), role, content, timestamp: new Date() };
  if (agentId !== undefined) msg.agentId = agentId;
  messages.update((list) => [...list, msg]);
  return msg;
}

export interface AgentOptions {
  id?: string;
  parentAgentId?: string;
  model?: string;
}

export function addAgent(type: string, task: string, options: AgentOptions = {}): string {
  const id = options.id ? options.id : uuid();
  if (!options.parentAgentId) dropOlderAgents();
  const parent = options.parentAgentId ? agentById(options.parentAgentId) : undefined;
  const rec: AgentRecord = {
    id,
    type,
    status: 'active',
    task,
    startedAt: new Date(),
    toolCalls: [],
    depth: parent ? parent.depth + 1 : 0,
    key: ++serial
  };
  if (options.parentAgentId) rec.parentAgentId = options.parentAgentId;
  if (options.model !== undefined && options.model !== null) rec.model = options.model;
  const at = positions.get(id);
  if (at) at.push(held.length);
  else positions.set(id, [held.length]);
  held.push(rec);
  count(rec, 1);
  const node = nodeOf(rec);
  if (!options.parentAgentId) addedRoots.push(node);
  else if (parent) {
    const p = nodes.get(keyOf(parent));
    if (p) {
      p.added.push(node);
      dirtyNodes.add(p);
    }
  }
  publishAgents();
  return id;
}

export function addSubagent(parentId: string, type: string, task: string, options: AgentOptions = {}): string {
  return addAgent(type, task, { ...options, parentAgentId: parentId });
}

export function setAgentStatus(id: string, status: string): void {
  changeAgents(id, (a) => (a.status === status ? a : { ...a, status }));
  publishAgents();
}


export function startToolCall(agentId: string, tool: string, args: Record<string, unknown>, id?: string): string {
  const rec: ToolCallRecord = {
    id: id ? id : uuid(),
    agentId,
    tool,
    args,
    status: 'running',
    startedAt: new Date(),
    key: ++callSerial
  };
  const calls = callList();
  const at = callPositions.get(rec.id);
  if (at) at.push(calls.length);
  else callPositions.set(rec.id, [calls.length]);
  calls.push(rec);
  onNextFrame(showCalls);
  // the agent's own list grows in place; a changed copy of the record tells the view
  changeAgents(agentId, (a) => {
    a.toolCalls.push(rec);
    return { ...a };
  });
  publishAgents();
  return rec.id;
}

let callSerial = 0;
// a list put in from outside meanwhile (a stop empties it) is not put back
const showCalls = () => {
  if (get(toolCalls) === heldCalls) toolCalls.set(heldCalls);
};
// The tool-call list and the indexes of its ids, kept like the agents'.
let heldCalls: ToolCallRecord[] = [];
const callPositions = new Map<string, number[]>();
function callList(): ToolCallRecord[] {
  const list = get(toolCalls);
  if (list !== heldCalls) {
    heldCalls = list;
    callPositions.clear();
    list.forEach((t, i) => {
      const at = callPositions.get(t.id);
      if (at) at.push(i);
      else callPositions.set(t.id, [i]);
    });
  }
  return heldCalls;
}

export function finishToolCall(id: string, result: unknown, failed = false): void {
  const completedAt = new Date();
  const finish = (t: ToolCallRecord): ToolCallRecord => ({ ...t, status: failed ? 'failed' : 'completed', completedAt, result });
  const calls = callList();
  const owners = new Set<string>();
  for (const i of callPositions.get(id) ?? []) {
    owners.add(calls[i].agentId);
    calls[i] = finish(calls[i]);
  }
  onNextFrame(showCalls);
  for (const owner of owners)
    changeAgents(owner, (a) => {
      // the running call is near the end of its agent's list
      for (let i = a.toolCalls.length - 1; i >= 0; i--)
        if (a.toolCalls[i].id === id) {
          a.toolCalls[i] = finish(a.toolCalls[i]);
          break;
        }
      return { ...a };
    });
  publishAgents();
}

/**
 * Empties the chat for another session. An answer still running (in the session left) keeps its agents and
 * the working state: the agent is busy until it ends, and what is typed meanwhile waits in the queue.
 */
export function clearChatState(): void {
  toolCalls.set([]);
  forgetOlderMessages();
  messages.set([]);
  if (turn) return;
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
  const waiting = shownQueue.sessionId !== null && shownQueue.sessionId === current ? queuedBubbles(shownQueue.texts) : [];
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

export function statsFromSession(s: Session | null): SessionStats {
  if (!s) return emptyStats();
  return {
    totalTokensIn: s.token_input ?? 0,
    totalTokensOut: s.token_output ?? 0,
    totalCost: s.cost_usd ?? 0,
    messageCount: s.message_count ?? 0
  };
}

export interface MonitorExtra {
  agentId?: string;
  durationMs?: number;
  error?: string;
}

const MONITOR_LIMIT = 1000;

export function logMonitorEvent(
  type: string,
  summary: string,
  details: Record<string, unknown> = {},
  extra: MonitorExtra = {}
): string {
  const entry: MonitorEntry = { id: uuid(), timestamp: new Date(), type, summary, details };
  if (extra.agentId !== undefined && extra.agentId !== null) entry.agentId = extra.agentId;
  if (extra.durationMs !== undefined && extra.durationMs !== null) entry.durationMs = extra.durationMs;
  if (extra.error !== undefined && extra.error !== null) entry.error = extra.error;
  monitorEvents.update((list) => {
    const next = [...list, entry];
    return next.length > MONITOR_LIMIT ? next.slice(next.length - MONITOR_LIMIT) : next;
  });
  // every window sees the same events; only the main window stores them, so each is stored once
  if (isMainWindow()) {
    invoke('save_monitor_event', {
      event: {
        id: entry.id,
        timestamp: entry.timestamp.toISOString(),
        event_type: type,
        summary,
        details: JSON.stringify(details),
        agent_id: entry.agentId ?? null,
        session_id: null,
        duration_ms: entry.durationMs ?? null,
        error: entry.error ?? null
      }
    }).catch((e) => console.warn('Monitor-Event konnte nicht gespeichert werden:', e));
  }
  return entry.id;
}

function parseDetails(text: string | null): Record<string, unknown> {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    // one damaged row must not hide the whole log
    return {};
  }
}

export function fromStoredMonitorEvent(e: StoredMonitorEvent): MonitorEntry {
  const entry: MonitorEntry = {
    id: e.id,
    timestamp: new Date(e.timestamp),
    type: e.event_type,
    summary: e.summary,
    details: parseDetails(e.details)
  };
  if (e.agent_id !== null && e.agent_id !== undefined) entry.agentId = e.agent_id;
  if (e.duration_ms !== null && e.duration_ms !== undefined) entry.durationMs = e.duration_ms;
  if (e.error !== null && e.error !== undefined) entry.error = e.error;
  return entry;
}

export async function loadMonitorEvents(limit = 500): Promise<void> {
  try {
    const rows = await invoke<StoredMonitorEvent[]>('load_monitor_events', { limit });
    const list = [...rows].reverse().map(fromStoredMonitorEvent);
    monitorEvents.set(list);
    console.log(`📊 ${list.length} Monitor-Events aus DB geladen`);
  } catch (e) {
    console.error('Fehler beim Laden der Monitor-Events:', e);
  }
}

export async function clearMonitorEvents(): Promise<void> {
  monitorEvents.set([]);
  selectedMonitorEventId.set(null);
  try {
    const n = await invoke<number>('clear_all_monitor_events');
    console.log(`🗑️ ${n} Monitor-Events aus DB gelöscht`);
  } catch (e) {
    console.warn('Monitor-Events konnten nicht aus DB gelöscht werden:', e);
  }
}

// --- the chat's current turn -------------------------------------------------------------------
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
