import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import {
  monitorAutoScroll,
  monitorEvents,
  monitorFilter,
  selectedMonitorEventId,
  type MonitorEntry
} from '$lib/stores/app.svelte';
import MonitorPanel from './MonitorPanel.svelte';

const at = (ms: number) => new Date(2026, 4, 7, 9, 3, 7, ms);

function ev(id: string, type: string, over: Partial<MonitorEntry> = {}): MonitorEntry {
  return { id, timestamp: at(45), type, summary: `Summe ${id}`, details: {}, ...over };
}

const rowTexts = () =>
  [...document.querySelectorAll('.monitor-event')].map((b) =>
    [...b.children].map((c) => c.textContent).join('|')
  );
const details = () => document.querySelector('.monitor-details') as HTMLElement | null;

/** Captures what the panel offers for download. */
function captureDownloads() {
  const files: { name: string; blob: Blob }[] = [];
  let last: Blob | undefined;
  (URL as unknown as { createObjectURL: unknown }).createObjectURL = vi.fn((b: Blob) => {
    last = b;
    return 'blob:monitor';
  });
  (URL as unknown as { revokeObjectURL: unknown }).revokeObjectURL = vi.fn();
  vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
    files.push({ name: this.download, blob: last! });
  });
  return files;
}

beforeEach(() => {
  monitorEvents.set([]);
  monitorFilter.set('all');
  monitorAutoScroll.set(true);
  selectedMonitorEventId.set(null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('MonitorPanel', () => {
  it('shows the empty text and only the counters that apply', () => {
    render(MonitorPanel);
    expect(screen.getByText('📊 System-Monitor')).toBeTruthy();
    expect(screen.getByText('Keine Events.')).toBeTruthy();
    expect(screen.getByText('Events erscheinen hier wenn Rirova arbeitet.')).toBeTruthy();
    expect(screen.getByTitle('Alle Events').textContent).toBe('0');
    expect(screen.getByTitle('API-Calls').textContent).toBe('0 API');
    expect(screen.queryByTitle('Fehler')).toBeNull();
    expect(screen.queryByTitle('Durchschnittliche Latenz')).toBeNull();
    const options = [...(screen.getByLabelText('Filter') as HTMLSelectElement).options].map((o) => o.text);
    expect(options).toEqual(['Alle', '🔵 API', '🟡 Tools', '🟠 Agents', '🟣 MCP', '🟢 Hooks', '🔴 Fehler', '⚪ Debug']);
  });

  it('lists events oldest first with time, type, summary and duration', async () => {
    monitorEvents.set([
      ev('a', 'api', { durationMs: 850 }),
      ev('b', 'api', { durationMs: 0, timestamp: at(999) }),
      ev('c', 'error'),
      ev('d', 'bridge-custom')
    ]);
    render(MonitorPanel);
    expect(rowTexts()).toEqual([
      '09:03:07,045|🔵|API|Summe a|[850ms]',
      '09:03:07,999|🔵|API|Summe b',
      '09:03:07,045|🔴|ERROR|Summe c',
      '09:03:07,045|⚫|BRIDGE-CUSTOM|Summe d'
    ]);
    expect(document.querySelector('[data-event-id="c"]')!.classList.contains('error')).toBe(true);
    expect(screen.getByTitle('Alle Events').textContent).toBe('4');
    expect(screen.getByTitle('API-Calls').textContent).toBe('2 API');
    expect(screen.getByTitle('Fehler').textContent).toBe('1 Err');
    expect(screen.getByTitle('Durchschnittliche Latenz').textContent).toBe('425ms');

    monitorEvents.update((l) => [...l, ev('e', 'hook')]);
    await tick();
    expect(rowTexts()).toHaveLength(5);
  });

  it('selects an event, shows and copies its details, and keeps the selection through the filter', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    monitorEvents.set([
      ev('a', 'api', { durationMs: 120, agentId: 'agent-123456789', error: 'Zeitüberschreitung', details: { url: '/x', n: 2 } }),
      ev('b', 'hook', { durationMs: 0 })
    ]);
    render(MonitorPanel);

    await fireEvent.click(document.querySelector('[data-event-id="a"]')!);
    expect(get(selectedMonitorEventId)).toBe('a');
    expect(document.querySelector('[data-event-id="a"]')!.classList.contains('selected')).toBe(true);
    const box = within(details()!);
    expect(box.getByText('🔵 API')).toBeTruthy();
    expect(box.getByText(at(45).toLocaleString('de-DE'))).toBeTruthy();
    expect(box.getByText('Summe a')).toBeTruthy();
    expect(box.getByText('120ms')).toBeTruthy();
    expect(box.getByText('agent-12...')).toBeTruthy();
    expect(box.getByText('Zeitüberschreitung').className).toContain('detail-error');
    const json = '{\n  "url": "/x",\n  "n": 2\n}';
    expect(details()!.querySelector('pre')!.textContent).toBe(json);
    await fireEvent.click(box.getByTitle('Kopieren'));
    expect(writeText).toHaveBeenCalledWith(json);

    await fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'hook' } });
    expect(get(monitorFilter)).toBe('hook');
    expect(rowTexts()).toEqual(['09:03:07,045|🟢|HOOK|Summe b']);
    expect(details()).toBeNull();
    expect(get(selectedMonitorEventId)).toBe('a');

    monitorFilter.set('all');
    await tick();
    expect(details()).not.toBeNull();

    await fireEvent.click(document.querySelector('[data-event-id="b"]')!);
    const other = within(details()!);
    expect(other.queryByText('Dauer:')).toBeNull();
    expect(other.queryByText('Agent:')).toBeNull();
    expect(other.queryByText('Fehler:')).toBeNull();

    await fireEvent.click(document.querySelector('[data-event-id="b"]')!);
    expect(get(selectedMonitorEventId)).toBeNull();
    expect(details()).toBeNull();
  });

  it('exports the filtered events as JSON and as text', async () => {
    const files = captureDownloads();
    const events = Array.from({ length: 200 }, (_, i) =>
      ev(`e${i}`, i % 70 === 5 ? 'error' : 'tool', i === 5 ? { durationMs: 0 } : {})
    );
    monitorEvents.set(events);
    monitorFilter.set('error');
    render(MonitorPanel);

    await fireEvent.click(screen.getByTitle('Als JSON exportieren'));
    expect(files[0].name).toBe('monitor-log.json');
    expect(files[0].blob.type).toBe('application/json');
    const parsed = JSON.parse(await files[0].blob.text());
    expect(parsed.filter).toBe('error');
    expect(parsed.events.map((e: { id: string }) => e.id)).toEqual(['e5', 'e75', 'e145']);
    expect(parsed.stats.totalEvents).toBe(200);
    expect(parsed.events[0]).toEqual({
      id: 'e5',
      timestamp: at(45).toISOString(),
      type: 'error',
      summary: 'Summe e5',
      details: {},
      durationMs: 0
    });

    await fireEvent.click(screen.getByTitle('Als Text exportieren'));
    expect(files[1].name).toBe('monitor-log.txt');
    expect(files[1].blob.type).toBe('text/plain');
    const lines = (await files[1].blob.text()).split('\n');
    expect(lines[0]).toBe('Velmora Monitor Log');
    expect(lines[1]).toMatch(/^Exportiert: \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    expect(lines.slice(2)).toEqual([
      'Events: 3',
      '─'.repeat(60),
      '',
      '09:03:07,045  🔴 ERROR  Summe e5',
      '09:03:07,045  🔴 ERROR  Summe e75',
      '09:03:07,045  🔴 ERROR  Summe e145'
    ]);

    monitorFilter.set('debug');
    await tick();
    await fireEvent.click(screen.getByTitle('Als Text exportieren'));
    const empty = await files[2].blob.text();
    expect(empty.split('\n')[2]).toBe('Events: 0');
    expect(empty.endsWith(`${'─'.repeat(60)}\n`)).toBe(true);
  });

  it('follows new events while auto-scroll is on', async () => {
    const writes: number[] = [];
    const proto = Element.prototype;
    const original = Object.getOwnPropertyDescriptor(proto, 'scrollTop')!;
    Object.defineProperty(proto, 'scrollTop', {
      configurable: true,
      get: () => 0,
      set: (v: number) => writes.push(v)
    });
    const height = vi.spyOn(proto, 'scrollHeight', 'get').mockImplementation(() => 500 + writes.length);
    try {
      monitorEvents.set([ev('a', 'api')]);
      render(MonitorPanel);
      expect(writes).toEqual([500]);

      monitorEvents.update((l) => [...l, ev('b', 'api')]);
      await tick();
      expect(writes).toEqual([500, 501]);

      await fireEvent.click(screen.getByTitle('Auto-Scroll').querySelector('input')!);
      expect(get(monitorAutoScroll)).toBe(false);
      expect(screen.getByTitle('Auto-Scroll').classList.contains('on')).toBe(false);
      monitorEvents.update((l) => [...l, ev('c', 'api')]);
      await tick();
      expect(writes).toHaveLength(2);

      // switching it on scrolls at once
      await fireEvent.click(screen.getByTitle('Auto-Scroll').querySelector('input')!);
      expect(writes).toEqual([500, 501, 502]);
    } finally {
      Object.defineProperty(proto, 'scrollTop', original);
      height.mockRestore();
    }
  });

  it('clears list and details at once, also when the back end fails', async () => {
    const shell = installFakeShell({
      clear_all_monitor_events: () => {
        throw new Error('database is locked');
      }
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    monitorEvents.set([ev('a', 'error'), ev('b', 'api')]);
    monitorFilter.set('error');
    selectedMonitorEventId.set('a');
    render(MonitorPanel);
    expect(details()).not.toBeNull();

    await fireEvent.click(screen.getByTitle('Events löschen'));
    expect(rowTexts()).toEqual([]);
    expect(details()).toBeNull();
    expect(screen.getByText('Keine Events.')).toBeTruthy();
    await vi.waitFor(() => expect(warn).toHaveBeenCalled());
    expect(shell.commands()).toEqual(['clear_all_monitor_events']);
    expect(get(monitorEvents)).toEqual([]);
  });
});
