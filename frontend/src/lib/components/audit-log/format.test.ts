import { describe, expect, it } from 'vitest';
import { actionIcon, categoryIcon, hasChange, passesFilter, relativeTime, showValue, type AuditRecord } from './format';

function rec(over: Partial<AuditRecord>): AuditRecord {
  return {
    timestamp: '2026-12-14T18:30:05+01:00', category: 'Setting', action: 'Update', item_name: 'x',
    old_value: null, new_value: null, reason: null, auto_corrected: false, ...over
  };
}

describe('audit-log helpers', () => {
  it.each([
    ['GuardRail', '🛡️'], ['guard_rail', '🛡️'], ['guardrail', '🛡️'], ['Pattern', '📋'], ['Hook', '🪝'],
    ['Skill', '🎯'], ['Setting', '⚙️'], ['MCP', '🔌'], ['Memory', '🧠'], ['Other', '📦']
  ])('category %s shows %s', (c, icon) => expect(categoryIcon(c)).toBe(icon));

  it.each([
    ['Create', '➕'], ['Update', '✏️'], ['Delete', '🗑️'], ['Enable', '✅'], ['Disable', '❌'], ['Rename', '•']
  ])('action %s shows %s', (a, icon) => expect(actionIcon(a)).toBe(icon));

  it.each([
    ['all', 'MCP', false, true], ['auto', 'MCP', false, false], ['auto', 'MCP', true, true],
    ['guard_rail', 'GuardRail', false, true], ['guard_rail', 'Hook', false, false], ['pattern', 'Pattern', false, true],
    ['hook', 'Hook', false, true], ['skill', 'Skill', false, true], ['setting', 'Setting', false, true],
    ['setting', 'Memory', false, false]
  ])('filter %s with category %s (auto %s) passes: %s', (filter, category, auto, passes) =>
    expect(passesFilter(rec({ category, auto_corrected: auto }), filter)).toBe(passes));

  const now = Date.parse('2026-12-14T12:00:00Z');
  it.each([
    ['in the future', 5_000, 'gerade eben'],
    ['59 s ago', -59_999, 'gerade eben'],
    ['one minute ago', -60_000, 'vor 1 Min'],
    ['59 min 59 s ago', -(3_600_000 - 1_000), 'vor 59 Min'],
    ['one hour ago', -3_600_000, 'vor 1 Std'],
    ['23 h 59 min ago', -(86_400_000 - 60_000), 'vor 23 Std'],
    ['24 h ago', -86_400_000, new Date(now - 86_400_000).toLocaleDateString('de-DE')]
  ])('%s reads %s', (_name, offset, text) =>
    expect(relativeTime(new Date(now + (offset as number)).toISOString(), now)).toBe(text));

  it('shows German numeric dates and the invalid-date text', () => {
    expect(relativeTime('2026-03-05T12:00:00Z', now)).toBe('5.3.2026');
    expect(relativeTime('kein Datum', now)).toBe(new Date('kein Datum').toLocaleDateString('de-DE'));
  });

  it.each([
    [null, 'neu', false], ['alt', null, false], [false, true, false], [0, 1, false], ['', 'x', false],
    ['alt', 'neu', true], [1, 2, true], [{ a: 1 }, [1], true]
  ])('change line for %j → %j: %s', (o, n, shown) => expect(hasChange(rec({ old_value: o, new_value: n }))).toBe(shown));

  it.each([['abc', 'abc'], [3, '3'], [true, 'true'], [{ a: 1 }, '{"a":1}']])('value %j shows as %s', (v, s) =>
    expect(showValue(v)).toBe(s));
});
