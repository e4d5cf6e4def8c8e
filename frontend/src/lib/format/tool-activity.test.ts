import { describe, expect, it } from 'vitest';
import type { AgentRecord } from '$lib/stores/app.svelte';
import { activityAgentLabel, activityToolIcon, toolArgsSummary } from './tool-activity';

describe('activity columns', () => {
  it.each([
    ['Read', '📖'],
    ['Write', '✏️'],
    ['Edit', '✏️'],
    ['Bash', '🖥️'],
    ['Grep', '🔍'],
    ['Glob', '📂'],
    ['Task', '🤖'],
    ['WebFetch', '🌐'],
    ['WebSearch', '🔎'],
    ['mcp__thing', '🔧'],
    ['unknown', '🔧']
  ])('tool %s has icon %s', (tool, icon) => expect(activityToolIcon(tool)).toBe(icon));

  const agents = [
    { id: 'a', type: 'explore' },
    { id: 'b', type: 'code' }
  ] as AgentRecord[];
  it.each([
    ['a', 'Explore'],
    ['b', 'Code'],
    ['gone', 'Main']
  ])('agent %s is named %s', (id, label) => expect(activityAgentLabel(id, agents)).toBe(label));

  const cmd30 = 'x'.repeat(30);
  it.each([
    [{ file_path: '/home/u/src/main.ts' }, 'main.ts'],
    [{ file_path: 'plain.txt' }, 'plain.txt'],
    [{ file_path: '/a/b.txt', command: 'ls -la' }, 'b.txt'],
    [{ pattern: 'TODO', command: 'x' }, '"TODO"'],
    [{ command: cmd30 }, cmd30],
    [{ command: cmd30 + 'y' }, cmd30 + '...'],
    [{ command: 42 }, '42'],
    [JSON.parse('{"command": {"toString": 1, "valueOf": 1}}'), '{"toString":1,"valueOf":1}'],
    [{ file_path: ['a', 'b'] }, '["a","b"]'],
    [{ pattern: { p: 1 } }, '"{"p":1}"'],
    [{ url: 'https://example.org/x' }, 'https://example.org/x'],
    [{ file_path: null, url: 'u' }, 'u'],
    [{ query: 'nothing known' }, ''],
    [{}, ''],
    [null, ''],
    ['text input', '']
  ])('arguments %j read %s', (args, text) => expect(toolArgsSummary(args)).toBe(text));
});
