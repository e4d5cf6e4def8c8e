import { describe, expect, it } from 'vitest';
import type { MonitorEntry, Session } from '$lib/stores/app.svelte';
import {
  errorRate,
  inputShare,
  latencyStats,
  perfCost,
  perfDuration,
  perfTokens,
  sessionTotals,
  shortTitle,
  todayUtc
} from './performance';

const ev = (type: string, durationMs?: number): MonitorEntry => ({
  id: 'x',
  timestamp: new Date(0),
  type,
  summary: '',
  details: {},
  ...(durationMs !== undefined ? { durationMs } : {})
});

const session = (over: Partial<Session>): Session => ({
  id: 's',
  rirova_session_id: null,
  title: 't',
  message_count: 0,
  token_input: 0,
  token_output: 0,
  cost_usd: 0,
  updated_at: '',
  created_at: '',
  ...over
});

describe('performance formats', () => {
  it.each([
    [0, '0.00¢'],
    [0.005, '0.50¢'],
    [0.0099, '0.99¢'],
    [0.01, '$0.01'],
    [1.5, '$1.50'],
    [12.345, '$12.35']
  ])('cost %s reads %s', (c, text) => expect(perfCost(c)).toBe(text));

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [12_345, '12.3k'],
    [1_500_000, '1.5M']
  ])('tokens %s read %s', (t, text) => expect(perfTokens(t)).toBe(text));

  it.each([
    [850, '850ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [1500, '1.5s']
  ])('duration %s reads %s', (d, text) => expect(perfDuration(d)).toBe(text));

  it.each([
    ['a'.repeat(25), 'a'.repeat(25)],
    ['a'.repeat(26), 'a'.repeat(25) + '...']
  ])('title %s shortens to %s', (t, text) => expect(shortTitle(t)).toBe(text));

  it.each([
    [3000, 1000, 75],
    [1, 2, 33],
    [0, 5, 0]
  ])('%i in, %i out give an input share of %i%', (i, o, share) => expect(inputShare(i, o)).toBe(share));
});

describe('performance figures', () => {
  it('sums all sessions and counts today by the UTC date', () => {
    const now = new Date('2026-03-02T23:30:00.000Z');
    const today = todayUtc(now);
    expect(today).toBe('2026-03-02');
    const t = sessionTotals(
      [
        session({ cost_usd: 1, token_input: 10, token_output: 5, created_at: '2026-03-02T10:00:00+01:00' }),
        // after local midnight in UTC+1, while the UTC date is still the 2nd
        session({ cost_usd: 2, token_input: 1, created_at: '2026-03-03T00:10:00+01:00' }),
        session({ cost_usd: undefined as unknown as number, created_at: '2026-03-02T12:00:00+01:00' })
      ],
      today
    );
    expect(t).toEqual({
      totalSessions: 3,
      totalCost: 3,
      totalTokensIn: 11,
      totalTokensOut: 5,
      todayCost: 1,
      todaySessions: 2
    });
  });

  it.each([
    [0, 0, 0],
    [6, 100, 6],
    [5, 100, 5],
    [1, 3, 33]
  ])('%i errors among %i events give %i%', (errors, total, rate) => {
    const events = Array.from({ length: total }, (_, i) => ev(i < errors ? 'error' : 'api'));
    expect(errorRate(events)).toBe(rate);
  });

  it('takes the percentiles from api events with a duration', () => {
    expect(latencyStats([ev('api', 850)])).toEqual({ min: 850, p50: 850, p95: 850, max: 850 });
    const ten = [500, 100, 1000, 300, 200, 900, 400, 700, 600, 800].map((d) => ev('api', d));
    expect(latencyStats([...ten, ev('tool', 5), ev('api', 0), ev('api')])).toEqual({
      min: 100,
      p50: 600,
      p95: 1000,
      max: 1000
    });
    expect(latencyStats([ev('api'), ev('api', 0), ev('tool', 40)])).toBeNull();
  });
});
