import { describe, expect, it } from 'vitest';
import type { MonitorEntry } from '$lib/stores/app.svelte';
import { monitorTypeIcons } from '$lib/stores/app.svelte';
import {
  MONITOR_FILTER_OPTIONS,
  durationTag,
  germanDateTime,
  monitorJsonExport,
  monitorTextExport,
  monitorTextLine,
  monitorTime,
  monitorTypeIcon,
  monitorTypeLabel
} from './monitor-log';

// local times, so the expected texts do not depend on the machine's time zone
const at = (h: number, m: number, s: number, ms: number) => new Date(2026, 4, 7, h, m, s, ms);

const entry = (over: Partial<MonitorEntry> = {}): MonitorEntry => ({
  id: 'e1',
  timestamp: at(9, 3, 7, 45),
  type: 'api',
  summary: 'Anfrage',
  details: {},
  ...over
});

describe('monitor labels and times', () => {
  it.each([
    ['api', '🔵', 'API'],
    ['hook', '🟢', 'HOOK'],
    ['tool', '🟡', 'TOOL'],
    ['mcp', '🟣', 'MCP'],
    ['agent', '🟠', 'AGENT'],
    ['error', '🔴', 'ERROR'],
    ['debug', '⚪', 'DEBUG'],
    ['custom', '⚫', 'CUSTOM'],
    // a stored row is text, but a label never throws on anything else
    [404, '⚫', '404'],
    [null, '⚫', '']
  ])('type %s shows %s %s', (type: unknown, icon, label) => {
    expect(monitorTypeIcon(type, monitorTypeIcons)).toBe(icon);
    expect(monitorTypeLabel(type)).toBe(label);
  });

  it('offers the filters in their order', () => {
    expect(MONITOR_FILTER_OPTIONS.map((o) => `${o.value}=${o.text}`)).toEqual([
      'all=Alle',
      'api=🔵 API',
      'tool=🟡 Tools',
      'agent=🟠 Agents',
      'mcp=🟣 MCP',
      'hook=🟢 Hooks',
      'error=🔴 Fehler',
      'debug=⚪ Debug'
    ]);
  });

  it('writes times with milliseconds after a comma', () => {
    expect(monitorTime(at(9, 3, 7, 45))).toBe('09:03:07,045');
    expect(monitorTime(at(23, 59, 0, 999))).toBe('23:59:00,999');
  });

  it.each([
    [undefined, ''],
    [0, ''],
    [850, '[850ms]']
  ])('duration %s is tagged "%s"', (ms, tag) => expect(durationTag(ms)).toBe(tag));
});

describe('monitor exports', () => {
  it('exports the filtered events with the stats of the whole log', () => {
    const now = new Date(Date.UTC(2026, 4, 7, 8, 0, 0, 5));
    const stats = { totalEvents: 200, apiCalls: 0, errors: 3, avgLatencyMs: 0 };
    const events = [
      entry({ id: 'x1', type: 'error', durationMs: 12, agentId: 'ag', error: 'kaputt', details: { a: 1 } }),
      entry({ id: 'x2', type: 'error' }),
      entry({ id: 'x3', type: 'error', timestamp: new Date('nonsense') })
    ];
    const text = monitorJsonExport(events, 'error', stats, now);
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(['exportedAt', 'filter', 'stats', 'events']);
    expect(parsed.exportedAt).toBe('2026-05-07T08:00:00.005Z');
    expect(parsed.filter).toBe('error');
    expect(parsed.stats).toEqual(stats);
    expect(parsed.events).toHaveLength(3);
    expect(parsed.events[0]).toEqual({
      id: 'x1',
      timestamp: at(9, 3, 7, 45).toISOString(),
      type: 'error',
      summary: 'Anfrage',
      details: { a: 1 },
      agentId: 'ag',
      durationMs: 12,
      error: 'kaputt'
    });
    expect(Object.keys(parsed.events[1])).toEqual(['id', 'timestamp', 'type', 'summary', 'details']);
    expect(parsed.events[2].timestamp).toBeNull();
    expect(text).toContain('\n  "filter": "error"');
  });

  it.each([
    [entry({ durationMs: 850 }), '09:03:07,045  🔵 API    Anfrage [850ms]'],
    [entry({ durationMs: 0 }), '09:03:07,045  🔵 API    Anfrage'],
    [entry({ type: 'error', summary: 'Kaputt' }), '09:03:07,045  🔴 ERROR  Kaputt'],
    [entry({ type: 'custom', summary: '' }), '09:03:07,045  ⚫ CUSTOM']
  ])('writes one text line per event', (e, line) => expect(monitorTextLine(e, monitorTypeIcons)).toBe(line));

  it('writes the header, the empty line and the events without a final line feed', () => {
    const now = at(10, 0, 0, 0);
    const rule = '─'.repeat(60);
    const head = `Velmora Monitor Log\nExportiert: ${germanDateTime(now)}`;
    expect(monitorTextExport([], monitorTypeIcons, now)).toBe(`${head}\nEvents: 0\n${rule}\n`);
    expect(monitorTextExport([], monitorTypeIcons, now).split('\n')[2]).toBe('Events: 0');
    const two = monitorTextExport([entry(), entry({ type: 'hook', summary: 'H' })], monitorTypeIcons, now);
    expect(two).toBe(
      `${head}\nEvents: 2\n${rule}\n\n09:03:07,045  🔵 API    Anfrage\n09:03:07,045  🟢 HOOK   H`
    );
    expect(germanDateTime(now)).toBe('7.5.2026, 10:00:00');
  });
});
