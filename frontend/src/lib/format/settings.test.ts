import { describe, expect, it } from 'vitest';
import { commandBadge, formatPrice, sectionsByTitle, settingsRows, sourceName, visibleSections } from './settings';

describe('settings panel rules', () => {
  it.each([
    [0.25, '$0.25'],
    [1.25, '$1.25'],
    [3, '$3.00'],
    [15, '$15.00'],
    [75, '$75.00']
  ])('formatPrice(%d) = %s', (n, text) => expect(formatPrice(n)).toBe(text));

  const data = { modelNames: ['Rirova Lyra', 'Rirova Vega', 'Rirova Orion'], filteredCommands: 0, filteredHooks: 0 };
  const shown = (q: string, extra = {}) => [...visibleSections(q, 'general', { ...data, ...extra })].sort();

  it.each([
    ['', [], ['display', 'mode']],
    ['perm', [], ['permissions']],
    ['permissions x', [], []],
    ['upd', [], ['about']],
    ['ÜBER', [], ['about']],
    ['rirova', [], ['model']],
    ['exp', [], ['mode']],
    ['Theme', [], ['about', 'display']],
    ['Hooks', [], ['hooks']],
    ['modell', [], ['model']],
    ['Allgemein', [], ['display', 'mode']],
    ['gibt es nicht', [], []],
    ['deploy', [{ filteredCommands: 1 }], ['commands']],
    ['pre', [{ filteredHooks: 2 }], ['hooks']]
  ])('search %j shows %j', (q, extra, sections) => {
    expect(shown(q as string, ...(extra as object[]))).toEqual(sections);
  });

  it('a section found by its heading or category shows in full; blanks find nothing', () => {
    expect([...sectionsByTitle('hook')]).toEqual(['hooks']);
    expect([...sectionsByTitle('  ')]).toEqual([]);
  });

  it('shows the category sections without a search', () => {
    expect([...visibleSections('', 'model', data)]).toEqual(['model']);
    expect([...visibleSections('', 'about', data)]).toEqual(['about']);
  });

  it('badges, source names and the settings object', () => {
    expect(commandBadge('builtin')).toEqual({ icon: '📦', label: 'Eingebaut', color: '#818cf8' });
    expect(commandBadge('plugin')).toEqual({ icon: '📄', label: 'plugin', color: null });
    expect(sourceName('/home/u/.rirova/commands/deploy.md')).toBe('deploy.md');
    expect(settingsRows({ agent_mode: 'solo', active_session_id: '' })).toEqual([
      ['agent_mode', 'solo'],
      ['active_session_id', '']
    ]);
    expect(settingsRows([['a', 'b']])).toEqual([]);
    expect(settingsRows(null)).toEqual([]);
  });
});
