import { describe, expect, it } from 'vitest';
import { executionTime, groupHooks, hookEventLabel, type Hook } from './hooks';

const hook = (event: string, name: string): Hook => ({ event, name, enabled: true, description: '' });

describe('hook labels and groups', () => {
  it.each([
    ['SessionStart', '🚀 Session-Start'],
    ['PreToolUse', '🔧 Vor Tool-Aufruf'],
    ['PostToolUse', '✅ Nach Tool-Aufruf'],
    ['BeforeCompacting', '📦 Vor Compacting'],
    ['AfterCompacting', '📦 Nach Compacting'],
    ['ContextFailure', '❌ Context-Fehler'],
    ['AgentStarted', '🤖 Agent-Start'],
    ['SomethingElse', 'SomethingElse']
  ])('event %s is labelled %s', (event, label) => expect(hookEventLabel(event)).toBe(label));

  it('groups by first occurrence and keeps the order inside a group', () => {
    const groups = groupHooks([hook('B', 'b1'), hook('A', 'a1'), hook('B', 'b2'), hook('C', 'c1'), hook('A', 'a2')]);
    expect(groups.map((g) => [g.event, g.hooks.map((h) => h.name)])).toEqual([
      ['B', ['b1', 'b2']],
      ['A', ['a1', 'a2']],
      ['C', ['c1']]
    ]);
    expect(groupHooks([])).toEqual([]);
  });

  it('shows execution times in local time and keeps unreadable ones as they are', () => {
    const ts = '2026-05-07T08:09:10.123Z';
    expect(executionTime(ts)).toBe(new Date(ts).toLocaleTimeString());
    expect(executionTime('kaputt')).toBe('kaputt');
  });
});
