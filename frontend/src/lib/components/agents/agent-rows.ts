// The agent tree as the view draws it: one flat list of rows, each with its level, made without recursion, so
// a tree of any depth is drawn (a drawing that recursed along the tree ran out of stack some 550 levels deep)
// in time linear in its nodes.
import type { AgentNode } from '$lib/stores/app.svelte';

export interface AgentRow {
  node: AgentNode;
  level: number;
  /** children of it are drawn (or would be, were it not folded) */
  parent: boolean;
}

/** Levels indented: a deeper row is drawn at this indentation, its level shown in its badge. */
export const INDENT_LEVELS = 8;

/** The nodes whose agent is active or that have an active one below them ("Nur aktive"). */
export function liveNodes(roots: readonly AgentNode[]): Set<AgentNode> {
  // every node after its parent (pre-order), then each live node makes its parent live, from the end
  const order: AgentNode[] = [];
  const parentAt: number[] = [];
  const seen = new Set<AgentNode>();
  const todo: [AgentNode, number][] = [];
  for (let i = roots.length - 1; i >= 0; i--) todo.push([roots[i], -1]);
  while (todo.length) {
    const [n, p] = todo.pop()!;
    if (seen.has(n)) continue;
    seen.add(n);
    const at = order.push(n) - 1;
    parentAt.push(p);
    for (let c = n.children.length - 1; c >= 0; c--) todo.push([n.children[c], at]);
  }
  const live = new Set<AgentNode>();
  const isLive = order.map((n) => n.agent.status === 'active');
  for (let i = order.length - 1; i >= 0; i--) {
    if (!isLive[i]) continue;
    live.add(order[i]);
    if (parentAt[i] >= 0) isLive[parentAt[i]] = true;
  }
  return live;
}

/**
 * The rows of the tree in drawing order: each node, then (unless it is folded) its children one level
 * deeper; with `onlyActive` only the live nodes. Rows of `before` that stay as they were are used again, so
 * the view redraws only rows that changed.
 */
export function agentRows(
  roots: readonly AgentNode[],
  folded: (node: AgentNode) => boolean,
  onlyActive: boolean,
  before: Map<number, AgentRow> = new Map()
): AgentRow[] {
  const live = onlyActive ? liveNodes(roots) : null;
  const shown = (n: AgentNode) => !live || live.has(n);
  const rows: AgentRow[] = [];
  const seen = new Set<AgentNode>();
  const todo: [AgentNode, number][] = [];
  for (let i = roots.length - 1; i >= 0; i--) if (shown(roots[i])) todo.push([roots[i], 0]);
  while (todo.length) {
    const [node, level] = todo.pop()!;
    if (seen.has(node)) continue;
    seen.add(node);
    const parent = node.children.some(shown);
    const old = before.get(node.key);
    rows.push(old && old.node === node && old.level === level && old.parent === parent ? old : { node, level, parent });
    if (!parent || folded(node)) continue;
    for (let c = node.children.length - 1; c >= 0; c--) if (shown(node.children[c])) todo.push([node.children[c], level + 1]);
  }
  return rows;
}
