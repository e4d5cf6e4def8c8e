// The agents of the shown session and their tree, as the Agents panel draws them.
import { derived, get, writable } from 'svelte/store';
import { atMostEvery } from './frame';
import type { AgentRecord, AgentTreeNode } from './types';
import { KEPT_TOOL_CALLS, toolCalls, uuid } from './window-state';

export const agents = writable<AgentRecord[]>([]);
export const selectedAgentId = writable<string | null>(null);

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

// How often the agents are put out while their events keep coming: each putting out is a drawing of the
// tree, and sub-agents that start one after the other would otherwise get a drawing each.
const AGENTS_SHOWN_MS = 100;
/** Puts the changed list out at the next frame, at most every AGENTS_SHOWN_MS (the same array: subscribers look up what they show). */
export const publishAgents = atMostEvery(AGENTS_SHOWN_MS, showAgents);

/** Replaces the records of an id by changed copies, in place. */
export function changeAgents(id: string, change: (a: AgentRecord) => AgentRecord): void {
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
