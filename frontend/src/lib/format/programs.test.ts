import { describe, expect, it } from 'vitest';
import { ideStatusLine, numberArg, toEditorState, toIdeStatus, toServiceList, toXvfbStatus, xvfbStatusLine } from './programs';

describe('programs replies', () => {
  it.each([
    ['a full status', { running: true, display_num: 7, pid: 12, resolution: '800x600x8' }, { running: true, display_num: 7, pid: 12, resolution: '800x600x8' }],
    ['no reply', null, { running: false, display_num: 1, pid: null, resolution: '1920x1080x24' }],
    ['wrong kinds', { running: 'yes', display_num: '3', pid: '9' }, { running: false, display_num: 1, pid: null, resolution: '1920x1080x24' }]
  ])('reads the Xvfb status: %s', (_, reply, want) => {
    expect(toXvfbStatus(reply)).toEqual(want);
  });

  it.each([
    ['connected', { connected: true, port: 9000, last_error: null }, { connected: true, port: 9000, last_error: null }],
    ['with an error', { connected: false, port: 7890, last_error: 'IO error: x' }, { connected: false, port: 7890, last_error: 'IO error: x' }],
    ['no object', 'kaputt', { connected: false, port: 7890, last_error: null }]
  ])('reads the IDE status: %s', (_, reply, want) => {
    expect(toIdeStatus(reply)).toEqual(want);
  });

  it.each([
    ['both', { openFile: '/a.ts', cursorLine: 3, extra: 1 }, { openFile: '/a.ts', cursorLine: 3 }],
    ['only the file', { openFile: '/a.ts' }, { openFile: '/a.ts', cursorLine: null }],
    ['wrong kinds', { openFile: 5, cursorLine: '3' }, { openFile: null, cursorLine: null }],
    ['null answer', null, { openFile: null, cursorLine: null }]
  ])('reads the editor state: %s', (_, answer, want) => {
    expect(toEditorState(answer)).toEqual(want);
  });

  it('keeps only the texts of a service list, and shows the status lines', () => {
    expect(toServiceList(['a', 1, null, 'b'])).toEqual(['a', 'b']);
    expect(toServiceList({})).toEqual([]);
    expect(xvfbStatusLine({ running: true, display_num: 3, pid: 77, resolution: '' })).toBe('✅ Läuft auf :3 (PID 77)');
    expect(ideStatusLine({ connected: true, port: 9000, last_error: null })).toBe('✅ Verbunden auf Port 9000');
    expect([numberArg(5), numberArg(null), numberArg(NaN), numberArg('5')]).toEqual([5, undefined, undefined, undefined]);
  });
});
