import { describe, expect, it } from 'vitest';
import {
  PREVIEW_PART,
  codePointCount,
  entriesFromReply,
  entryFromForm,
  entryIcon,
  firstCodePoints,
  previewParts,
  shownName,
  shownValue,
  tokenEstimate
} from './sticky';

describe('sticky entries as the panel shows them', () => {
  it.each([
    ['user_info', 'User-Info', '👤'],
    ['rule:keine-force-push', 'keine-force-push', '⚠️'],
    ['cred:nas', 'nas', '🔑'],
    ['project:current', 'current', '📁'],
    ['rule:', '', '⚠️'],
    ['user_info2', 'user_info2', '📌'],
    ['misc', 'misc', '📌']
  ])('%s shows as %s with %s', (key, name, icon) => {
    expect(shownName(key)).toBe(name);
    expect(entryIcon(key)).toBe(icon);
  });

  it.each([
    ['cred:a', '{"name":"NAS","host":"nas.local","db_or_path":"/srv","inject_pattern":null}', 'nas.local / /srv'],
    ['cred:a', '{"name":"NAS","host":"nas.local","db_or_path":null}', 'nas.local'],
    ['project:p', '{"id":"p","name":"Werkstatt","current_phase":"Aufbau"}', 'Werkstatt (Aufbau)'],
    ['project:current', '{"id":"p","name":"Velmora","working_dir":"/w"}', 'Velmora'],
    ['cred:kaputt', 'kein json', 'kein json'],
    ['rule:x', 'x'.repeat(100), 'x'.repeat(100)],
    ['rule:x', 'x'.repeat(101), `${'x'.repeat(100)}...`],
    ['cred:lang', 'ä'.repeat(101), `${'ä'.repeat(100)}...`],
    ['rule:emoji', '😀'.repeat(101), `${'😀'.repeat(100)}...`],
    ['rule:emoji', '😀'.repeat(100), '😀'.repeat(100)],
    ['cred:weit', JSON.stringify({ name: 'N', host: 'h'.repeat(3_000_000) }), `${'h'.repeat(100)}...`]
  ])('%s %s shows %s', (key, value, shown) => {
    expect(shownValue({ key, value, priority: 2 })).toBe(shown);
  });

  it('estimates a quarter token per character, rounded up', () => {
    expect(tokenEstimate('')).toBe(0);
    expect(tokenEstimate('abcd')).toBe(1);
    expect(tokenEstimate('abcde')).toBe(2);
    expect(tokenEstimate('😀😀😀😀😀')).toBe(2);
  });

  it('counts and cuts by characters as Array.from does, a lone surrogate counting as one', () => {
    for (const text of ['', 'abc', '😀a😀', '\ud83d', 'a\ude00b', '😀\ud83d', '\ud83d😀\ude00'])
      for (const n of [0, 1, 2, 3, 10]) {
        expect(codePointCount(text)).toBe(Array.from(text).length);
        expect(firstCodePoints(text, n)).toBe(Array.from(text).slice(0, n).join(''));
      }
  });

  it('cuts the preview in parts at line ends, never inside a character, the whole in order', () => {
    const line = 'Regel: nie force-push auf main\n';
    const text = line.repeat(Math.ceil((5 * PREVIEW_PART) / line.length));
    const first = previewParts(text, 1);
    expect(first.parts).toHaveLength(1);
    expect(first.parts[0].endsWith('\n') && first.parts[0].length <= PREVIEW_PART).toBe(true);
    expect(first.rest).toBe(text.length - first.parts[0].length);
    const all = previewParts(text, Infinity);
    expect(all.rest).toBe(0);
    expect(all.parts.join('')).toBe(text);
    expect(all.parts.every((p) => p.length <= PREVIEW_PART)).toBe(true);
    // one long line of emoji: cut at the bound, between characters
    const emoji = 'x' + '😀'.repeat(PREVIEW_PART);
    const parts = previewParts(emoji, Infinity).parts;
    expect(parts.join('')).toBe(emoji);
    expect(parts.every((p) => codePointCount(p) === Array.from(p).length && !/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(p))).toBe(true);
    expect(previewParts('', 1)).toEqual({ parts: [], rest: 0 });
  });

  it.each([
    [{ type: 'user_info', key: 'egal', value: ' Mara ', priority: 2 }, 'user_info', ' Mara '],
    [{ type: 'rule', key: 'push', value: 'Kein force-push', priority: 1 }, 'rule:push', 'Kein force-push'],
    [{ type: 'rule', key: '', value: 'Regel', priority: 1 }, 'rule:1765880000123', 'Regel'],
    [
      { type: 'cred', key: '', value: '10.0.0.5', priority: 2 },
      'cred:default',
      '{"name":"Unbenannt","host":"10.0.0.5","db_or_path":null,"inject_pattern":null}'
    ],
    [
      { type: 'project', key: '', value: 'Velmora', priority: 3 },
      'project:current',
      '{"id":"default","name":"Velmora","current_phase":null,"working_dir":null}'
    ]
  ] as const)('form %o is stored as %s', (form, key, value) => {
    expect(entryFromForm({ ...form }, 1765880000123)).toEqual({ key, value });
  });

  it('reads only well-formed triples of the list reply', () => {
    expect(entriesFromReply([['a', 'b', 1], ['c', 2, 3], 'x', ['d', 'e', 4]])).toEqual([
      { key: 'a', value: 'b', priority: 1 },
      { key: 'd', value: 'e', priority: 4 }
    ]);
    expect(entriesFromReply(null)).toEqual([]);
  });
});
