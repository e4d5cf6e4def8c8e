import { describe, expect, it } from 'vitest';
import {
  autoSessionTitle,
  countOf,
  errorSignature,
  estimateTokens,
  formatCost,
  formatTokens,
  messageTime,
  normalizeAgentType,
  phaseLabel,
  relativeTime,
  shortModelName,
  shortPath,
  sidebarSessionTitle,
  toolActivityLabel,
  toolIcon
} from './index';

describe('number formats', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,0k'],
    [12345, '12,3k'],
    [199000, '199,0k']
  ])('formatTokens(%s) = %s', (n, s) => expect(formatTokens(n)).toBe(s));

  it.each([
    [0, '0$'],
    [0.0042, '0,4¢'],
    [0.005, '0,5¢'],
    [0.01, '0,01$'],
    [1.234, '1,23$'],
    [12.5, '12,50$']
  ])('formatCost(%s) = %s', (n, s) => expect(formatCost(n)).toBe(s));

  it.each([
    [0, '0 Nachrichten'],
    [1, '1 Nachricht'],
    [2, '2 Nachrichten']
  ])('countOf(%s)', (n, s) => expect(countOf(n, 'Nachricht', 'Nachrichten')).toBe(s));
});

describe('shortModelName', () => {
  it.each([
    ['rirova-orion-4-5-20251101', 'Orion 4.5'],
    ['rirova-vega-4-20250514', 'Vega 4'],
    ['orion', 'Orion'],
    ['rirova-lyra-3-5-haiku', 'Lyra 3.5-Haiku'],
    ['rirova-orion-123456789', 'Orion 123456789'],
    ['', '']
  ])('%s → %s', (id, name) => expect(shortModelName(id)).toBe(name));
});

describe('relativeTime', () => {
  const now = Date.parse('2026-12-03T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [59_000, 'gerade eben'],
    [60_000, 'vor 1 Min'],
    [-3_600_000, 'gerade eben'],
    [59 * 60_000 + 59_000, 'vor 59 Min'],
    [3_600_000, 'vor 1 Std'],
    [23.9 * 3_600_000, 'vor 23 Std'],
    [47 * 3_600_000, 'gestern']
  ])('%s ms ago → %s', (ms, s) => expect(relativeTime(ago(ms), now)).toBe(s));

  it('shows the date from 48 hours on', () => {
    const t = new Date(now - 48 * 3_600_000);
    const dd = String(t.getDate()).padStart(2, '0');
    const mm = String(t.getMonth() + 1).padStart(2, '0');
    expect(relativeTime(t.toISOString(), now)).toBe(`${dd}.${mm}.`);
  });
});

describe('paths, titles, times', () => {
  it.each([
    ['/home/user/work/app', '.../app'],
    ['/mnt/app', '/mnt/app'],
    ['a/b/c', 'a/b/c'],
    ['a/b/c/d', '.../d']
  ])('shortPath(%s) = %s', (p, s) => expect(shortPath(p)).toBe(s));

  it('writes German dates without leading zeros and times with them', () => {
    const d = new Date(2026, 0, 5, 9, 5);
    expect(autoSessionTitle(d)).toBe('Session 5.1.2026 09:05');
    expect(sidebarSessionTitle(new Date(2026, 11, 3))).toBe('Session 3.12.2026');
    expect(messageTime(new Date(2026, 0, 1, 14, 5))).toBe('14:05 Uhr');
  });

  it('estimates tokens per message, rounding each up', () => {
    expect(estimateTokens([{ content: 'abcde' }, { content: '' }, { content: 'abcd' }])).toBe(3);
  });
});

describe('errorSignature', () => {
  it('hashes abc to err_22ci', () => expect(errorSignature('abc')).toBe('err_22ci'));

  it('is the same for outputs differing only in paths, ids, numbers, white space, case or after 200 units', () => {
    const base = errorSignature('Error: file /home/a/x.txt not found (id 1234abcd-ef01, code 42)\n  at line 7');
    expect(errorSignature('ERROR: file /tmp/other-dir/y.rs not found (id deadbeef-0000, code 9)  at line 12345')).toBe(base);
    const long = 'x'.repeat(200);
    expect(errorSignature(long + 'tail one')).toBe(errorSignature(long + 'another tail'));
  });

  it('differs for different messages and wraps like a 32-bit integer', () => {
    expect(errorSignature('permission denied')).not.toBe(errorSignature('connection refused'));
    expect(errorSignature('a long enough text to overflow the hash many times')).toMatch(/^err_[0-9a-z]+$/);
  });
});

describe('agent types and activity texts', () => {
  it.each([
    ['Main Agent', undefined, 'main'],
    ['general-purpose', undefined, 'explore'],
    ['implement', undefined, 'code'],
    ['Review', undefined, 'review'],
    ['REVIEW', undefined, 'explore'],
    [undefined, 'main', 'main'],
    [undefined, 'explore', 'explore'],
    [42, 'main', 'explore']
  ])('normalizeAgentType(%s, %s) = %s', (t, d, r) => expect(normalizeAgentType(t, d)).toBe(r));

  it.each([
    ['Read', { file_path: '/a/b/main.rs' }, '📖', 'Liest main.rs...'],
    ['Edit', {}, '✏️', 'Bearbeitet Datei...'],
    ['Bash', { command: 'x'.repeat(60) }, '⚡', `Führt aus: ${'x'.repeat(40)}...`],
    ['Glob', { pattern: '*.ts' }, '🔍', 'Sucht Dateien: *.ts...'],
    ['Task', { prompt: 'Finde alle Tests' }, '🤖', 'Delegiert: Finde alle Tests...'],
    ['Bash', null, '⚡', 'Bash...'],
    ['WebFetch', { url: 'x' }, '⚙️', 'WebFetch...'],
    // members of other kinds, as the bridge may pass them through: as their JSON, never a throw
    ['Read', JSON.parse('{"file_path": {"toString": 1}}'), '📖', 'Liest {"toString":1}...'],
    ['Grep', { pattern: 7 }, '🔍', 'Sucht: 7...'],
    ['Bash', { command: ['ls', '-l'] }, '⚡', 'Führt aus: ["ls","-l"]...']
  ])('%s %j', (tool, input, icon, label) => {
    expect(toolIcon(tool)).toBe(icon);
    expect(toolActivityLabel(tool, input as Record<string, unknown> | null)).toBe(label);
  });

  it('labels phases', () => {
    expect(['thinking', 'streaming', 'tool-use', 'subagent', 'idle'].map(phaseLabel)).toEqual([
      'Denkt nach',
      'Schreibt Antwort',
      'Arbeitet',
      'Subagent aktiv',
      'Verarbeitet'
    ]);
  });
});
