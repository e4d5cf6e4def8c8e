import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import { emptyStats, monitorEvents, sessionStats, type MonitorEntry, type Session } from '$lib/stores/app.svelte';
import PerformancePanel from './PerformancePanel.svelte';

const session = (id: string, over: Partial<Session> = {}): Session => ({
  id,
  rirova_session_id: null,
  title: `Session ${id}`,
  message_count: 1,
  token_input: 0,
  token_output: 0,
  cost_usd: 0,
  updated_at: '2026-03-01T10:00:00+01:00',
  created_at: '2026-03-01T10:00:00+01:00',
  ...over
});

const ev = (type: string, durationMs?: number): MonitorEntry => ({
  id: crypto.randomUUID(),
  timestamp: new Date(),
  type,
  summary: '',
  details: {},
  ...(durationMs !== undefined ? { durationMs } : {})
});

/** The cards of a section as "value|label". */
function cards(heading: string): string[] {
  const section = screen.getByText(heading).closest('section') as HTMLElement;
  return [...section.querySelectorAll('.stat-card')].map(
    (c) => `${c.querySelector('.stat-value')!.textContent}|${c.querySelector('.stat-label')!.textContent}`
  );
}

const loaded = () => vi.waitFor(() => expect(screen.queryByText('Lade Statistiken...')).toBeNull());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-02T23:30:00.000Z'));
  sessionStats.set(emptyStats());
  monitorEvents.set([]);
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('PerformancePanel', () => {
  it('shows the loading state until the session list arrives', async () => {
    let answer: (v: Session[]) => void = () => {};
    const shell = installFakeShell({ list_sessions: () => new Promise<Session[]>((r) => (answer = r)) });
    render(PerformancePanel);
    expect(screen.getByText('Lade Statistiken...')).toBeTruthy();
    const refresh = screen.getByTitle('Aktualisieren') as HTMLButtonElement;
    expect(refresh.textContent).toBe('⏳');
    expect(refresh.disabled).toBe(true);
    expect(shell.calls).toEqual([{ cmd: 'list_sessions', args: { limit: 100 } }]);

    answer([]);
    await loaded();
    expect(refresh.textContent).toBe('🔄');
    expect(refresh.disabled).toBe(false);
    expect(cards('💰 Kosten')).toEqual([
      '0.00¢|Aktuelle Session',
      '0.00¢|Heute (0 Sessions)',
      '0.00¢|Gesamt (0 Sessions)'
    ]);
    expect(screen.queryByText('📋 Letzte Sessions')).toBeNull();
    expect(document.querySelector('.token-bar')).toBeNull();
    expect(document.querySelector('.latency-row')).toBeNull();
  });

  it('sums the loaded sessions, counts today by the UTC date and lists five recent ones', async () => {
    installFakeShell({
      list_sessions: () => [
        session('1', { title: 'Eine ziemlich lange Überschrift', cost_usd: 1.25, token_input: 1000, token_output: 500, created_at: '2026-03-02T22:00:00+01:00' }),
        // local midnight passed (UTC+1), the UTC date is still the 2nd: not today
        session('2', { cost_usd: 0.004, token_input: 900, created_at: '2026-03-03T00:15:00+01:00' }),
        session('3', { cost_usd: 0.5, created_at: '2026-03-02T08:00:00+01:00' }),
        session('4'),
        session('5'),
        session('6', { cost_usd: 10, token_output: 2_000_000 })
      ]
    });
    render(PerformancePanel);
    await loaded();
    expect(cards('💰 Kosten')).toEqual(['0.00¢|Aktuelle Session', '$1.75|Heute (2 Sessions)', '$11.75|Gesamt (6 Sessions)']);
    expect(cards('🔢 Token')[2]).toBe('2.0M|Gesamt (alle)');

    const rows = [...document.querySelectorAll('.session-row')];
    expect(rows).toHaveLength(5);
    const first = within(rows[0] as HTMLElement);
    expect(first.getByTitle('Eine ziemlich lange Überschrift').textContent).toBe('Eine ziemlich lange Übers...');
    expect(first.getByText('$1.25')).toBeTruthy();
    expect(first.getByText('1.5k')).toBeTruthy();
    expect(rows[1].textContent).toContain('0.40¢');
    expect(rows[1].textContent).toContain('900');
  });

  it('leaves out the recent sessions with a single session', async () => {
    installFakeShell({ list_sessions: () => [session('1')] });
    render(PerformancePanel);
    await loaded();
    expect(cards('💰 Kosten')[2]).toBe('0.00¢|Gesamt (1 Sessions)');
    expect(screen.queryByText('📋 Letzte Sessions')).toBeNull();
  });

  it('follows the session totals and the monitor events live', async () => {
    installFakeShell({ list_sessions: () => [] });
    render(PerformancePanel);
    await loaded();

    sessionStats.set({ totalTokensIn: 3000, totalTokensOut: 1000, totalCost: 0.0099, messageCount: 2 });
    const events = [
      ...[100, 200, 300, 400, 500, 600, 700, 800, 900, 1000].map((d) => ev('api', d)),
      ev('api'),
      ev('api', 0),
      ...Array.from({ length: 6 }, () => ev('error')),
      ...Array.from({ length: 82 }, () => ev('tool'))
    ];
    monitorEvents.set(events);
    await tick();
    expect(cards('💰 Kosten')[0]).toBe('0.99¢|Aktuelle Session');
    expect(cards('🔢 Token').slice(0, 2)).toEqual(['3.0k|Input (Session)', '1.0k|Output (Session)']);
    expect(document.querySelector('.segment.in')!.textContent).toBe('In 75%');
    expect(document.querySelector('.segment.out')!.textContent).toBe('Out 25%');
    expect(cards('⚡ Leistung')).toEqual(['12|API-Calls', '6%|Fehlerrate', '458ms|Ø Latenz']);
    expect(screen.getByText('6%').closest('.stat-card')!.classList.contains('bad')).toBe(true);
    const cells = [...document.querySelectorAll('.latency-cell')].map((c) => c.textContent);
    expect(cells).toEqual(['Min: 100ms', 'P50: 600ms', 'P95: 1.0s', 'Max: 1.0s']);

    // 5 of 100 is not above the threshold
    monitorEvents.set([...events.slice(0, 12), ...events.slice(13, 100)]);
    await tick();
    expect(screen.getByText('5%').closest('.stat-card')!.classList.contains('bad')).toBe(false);

    monitorEvents.set([ev('api'), ev('api', 0)]);
    await tick();
    expect(document.querySelector('.latency-row')).toBeNull();
  });

  it('keeps the previous figures when a refresh fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = false;
    const shell = installFakeShell({
      list_sessions: () => {
        if (fail) throw new Error('database is locked');
        return [session('1', { cost_usd: 2, created_at: '2026-03-02T09:00:00Z' }), session('2')];
      }
    });
    render(PerformancePanel);
    await loaded();
    expect(cards('💰 Kosten')[2]).toBe('$2.00|Gesamt (2 Sessions)');

    fail = true;
    await fireEvent.click(screen.getByTitle('Aktualisieren'));
    await loaded();
    expect(shell.callsOf('list_sessions')).toHaveLength(2);
    expect(warn).toHaveBeenCalledWith('Fehler beim Laden der Statistiken:', 'database is locked');
    expect(cards('💰 Kosten')).toEqual(['0.00¢|Aktuelle Session', '$2.00|Heute (1 Sessions)', '$2.00|Gesamt (2 Sessions)']);
    expect(document.querySelectorAll('.session-row')).toHaveLength(2);
  });
});
