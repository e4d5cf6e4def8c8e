import { describe, expect, it } from 'vitest';
import { entriesFromReply, entryFromForm, entryIcon, shownName, shownValue, tokenEstimate } from './sticky';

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
    ['cred:lang', 'ä'.repeat(101), `${'ä'.repeat(100)}...`]
  ])('%s %s shows %s', (key, value, shown) => {
    expect(shownValue({ key, value, priority: 2 })).toBe(shown);
  });

  it('estimates a quarter token per character, rounded up', () => {
    expect(tokenEstimate('')).toBe(0);
    expect(tokenEstimate('abcd')).toBe(1);
    expect(tokenEstimate('abcde')).toBe(2);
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
