import { describe, expect, it } from 'vitest';
import type { AgentNode } from '$lib/stores/app.svelte';
import { agentRows, liveNodes } from './agent-rows';

// nodes as the store keeps them: a record, its children, a key of its own
let keys = 0;
const node = (id: string, status = 'stopped', children: AgentNode[] = []): AgentNode =>
  ({ key: ++keys, agent: { id, status }, children }) as unknown as AgentNode;
function chain(depth: number, deepest = 'active'): AgentNode {
  let n = node(`a${depth}`, deepest);
  for (let i = depth - 1; i >= 0; i--) n = node(`a${i}`, 'stopped', [n]);
  return n;
}

describe('the agent tree as rows', () => {
  it('lays out a chain far deeper than any stack, in order, and its live path', () => {
    const root = chain(100_000);
    const rows = agentRows([root], () => false, false);
    expect(rows).toHaveLength(100_001);
    expect(rows.at(-1)).toMatchObject({ level: 100_000, parent: false });
    expect(rows.slice(0, 3).map((r) => r.node.agent.id)).toEqual(['a0', 'a1', 'a2']);
    expect(liveNodes([root]).size).toBe(100_001);
    expect(agentRows([chain(100_000, 'stopped')], () => false, true)).toEqual([]);
  });

  it.each([
    ['all', false, [], ['m', 'x', 'x1', 'y', 'n']],
    ['folded', false, ['x'], ['m', 'x', 'y', 'n']],
    ['only active', true, [], ['m', 'x', 'x1']],
    ['only active, folded', true, ['m'], ['m']]
  ])('draws %s', (_name, onlyActive, folded, ids) => {
    const tree = [node('m', 'stopped', [node('x', 'stopped', [node('x1', 'active')]), node('y')]), node('n')];
    const rows = agentRows(tree, (n) => folded.includes(n.agent.id), onlyActive);
    expect(rows.map((r) => r.node.agent.id)).toEqual(ids);
  });

  it('keeps the rows that stayed as they were, and gives new ones where level or children changed', () => {
    const leaf = node('c');
    const root = node('r', 'active', [leaf]);
    const first = agentRows([root], () => false, false);
    const same = agentRows([root], () => false, false, new Map(first.map((r) => [r.node.key, r])));
    expect(same[0]).toBe(first[0]);
    expect(same[1]).toBe(first[1]);
    const folded = agentRows([root], () => false, true, new Map(first.map((r) => [r.node.key, r])));
    expect(folded).toEqual([{ node: root, level: 0, parent: false }]);
    expect(folded[0]).not.toBe(first[0]);
  });
});
