import { describe, expect, it } from 'vitest';
import type { AgentRecord, AgentTreeNode } from '$lib/stores/app.svelte';
import { buildAgentTree } from '$lib/stores/app.svelte';
import {
  agentRunTime,
  agentStatusIcon,
  agentTypeInfo,
  delegationBadge,
  filterAgentTree,
  parseOnlyActiveFlag,
  shortAgentId
} from './agent-view';

const agent = (id: string, status: string, parentAgentId?: string): AgentRecord => ({
  id,
  type: parentAgentId ? 'explore' : 'main',
  status,
  task: id,
  startedAt: new Date(0),
  toolCalls: [],
  depth: parentAgentId ? 1 : 0,
  ...(parentAgentId ? { parentAgentId } : {})
});

const ids = (nodes: AgentTreeNode[]): unknown[] =>
  nodes.map((n) => (n.children.length ? [n.agent.id, ids(n.children)] : n.agent.id));

describe('agent run time', () => {
  const start = new Date(1_000_000);
  it.each([
    [0, '0s'],
    [42_000, '42s'],
    [59_900, '59s'],
    [60_000, '1:00'],
    [65_000, '1:05'],
    [3_725_000, '62:05'],
    [-5_000, '0s']
  ])('%i ms after the start reads %s', (elapsed, text) => {
    expect(agentRunTime(start, start.getTime() + elapsed)).toBe(text);
  });
});

describe('agent view labels', () => {
  it.each([
    ['active', '🟢'],
    ['waiting', '🟡'],
    ['idle', '⚪'],
    ['stopped', '🔴'],
    ['weird', ''],
    ['constructor', '']
  ])('status %s has icon "%s"', (status, icon) => expect(agentStatusIcon(status)).toBe(icon));

  it.each([
    ['main', '🤖', 'Main Agent'],
    ['explore', '🔍', 'Explore'],
    ['plan', '📋', 'Plan'],
    ['bash', '💻', 'Bash'],
    ['code', '✏️', 'Code'],
    ['test', '🧪', 'Test'],
    ['review', '👀', 'Review'],
    ['other', '', 'other']
  ])('type %s is %s %s', (type, icon, label) => expect(agentTypeInfo(type)).toEqual({ icon, label }));

  it.each([
    ['handlanger', '👷 Handlanger-Auftrag', '#f59e0b'],
    ['experten', '🎓 Experten-Auftrag', '#a855f7'],
    ['auto', '🤖 Auto', '#06b6d4']
  ])('mode %s has the badge %s', (mode, text, color) => expect(delegationBadge(mode)).toEqual({ text, color }));

  it.each(['solo', '', 'toString'])('mode "%s" has no badge', (mode) => expect(delegationBadge(mode)).toBeNull());

  it.each([
    ['true', true],
    ['false', false],
    ['TRUE', false],
    ['1', false],
    [null, false]
  ])('stored filter %s reads as %s', (stored, on) => expect(parseOnlyActiveFlag(stored)).toBe(on));

  it('shortens ids to 8 characters', () => expect(shortAgentId('0123456789abcdef')).toBe('01234567...'));
});

describe('only-active tree filter', () => {
  const tree = buildAgentTree([
    agent('m1', 'stopped'),
    agent('s1', 'stopped', 'm1'),
    agent('s2', 'active', 's1'),
    agent('s3', 'stopped', 'm1'),
    agent('m2', 'stopped'),
    agent('s4', 'stopped', 'm2'),
    agent('m3', 'active'),
    agent('s5', 'stopped', 'm3')
  ]);

  it('keeps stopped ancestors of active agents with only their active descendants', () => {
    expect(ids(filterAgentTree(tree, true))).toEqual([['m1', [['s1', ['s2']]]], 'm3']);
  });

  it('leaves the tree as it is with the filter off', () => {
    expect(filterAgentTree(tree, false)).toBe(tree);
  });
});
