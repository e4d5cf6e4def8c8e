// Figures of the performance panel: its own cost, token and duration formats, the session
// totals, the error rate and the latency percentiles.
import type { MonitorEntry, Session } from '$lib/stores/app.svelte';

function fixed(value: number, decimals: number): string {
  const f = 10 ** decimals;
  // the epsilon keeps 0.005 from rounding down because of its binary form
  return (Math.round((value + Math.sign(value) * Number.EPSILON) * f) / f).toFixed(decimals);
}

/** Below one cent in cents ("0.50¢"), else in dollars ("$1.50"). */
export function perfCost(usd: number): string {
  const c = Number.isFinite(usd) ? usd : 0;
  return c < 0.01 ? `${fixed(c * 100, 2)}¢` : `$${fixed(c, 2)}`;
}

export function perfTokens(t: number): string {
  const n = Number.isFinite(t) ? t : 0;
  if (n >= 1_000_000) return `${fixed(n / 1_000_000, 1)}M`;
  if (n >= 1000) return `${fixed(n / 1000, 1)}k`;
  return String(Math.round(n));
}

export function perfDuration(ms: number): string {
  return ms >= 1000 ? `${fixed(ms / 1000, 1)}s` : `${ms}ms`;
}

export interface SessionTotals {
  totalSessions: number;
  totalCost: number;
  totalTokensIn: number;
  totalTokensOut: number;
  todayCost: number;
  todaySessions: number;
}

export const emptyTotals = (): SessionTotals => ({
  totalSessions: 0,
  totalCost: 0,
  totalTokensIn: 0,
  totalTokensOut: 0,
  todayCost: 0,
  todaySessions: 0
});

/** Today's date in UTC, as the front of an ISO time (YYYY-MM-DD). */
export function todayUtc(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function sessionTotals(sessions: Session[], today: string): SessionTotals {
  const t = emptyTotals();
  for (const s of sessions) {
    t.totalSessions++;
    t.totalCost += num(s.cost_usd);
    t.totalTokensIn += num(s.token_input);
    t.totalTokensOut += num(s.token_output);
    if (typeof s.created_at === 'string' && s.created_at.startsWith(today)) {
      t.todaySessions++;
      t.todayCost += num(s.cost_usd);
    }
  }
  return t;
}

/** Share of error events in percent, over all events. */
export function errorRate(events: MonitorEntry[]): number {
  if (events.length === 0) return 0;
  const errors = events.filter((e) => e.type === 'error').length;
  return Math.round((errors / events.length) * 100);
}

export interface Latency {
  min: number;
  p50: number;
  p95: number;
  max: number;
}

/** Percentiles of the api events that carry a duration; null when there is none. */
export function latencyStats(events: MonitorEntry[]): Latency | null {
  const x = events
    .filter((e) => e.type === 'api' && e.durationMs)
    .map((e) => e.durationMs as number)
    .sort((a, b) => a - b);
  const n = x.length;
  if (n === 0) return null;
  return { min: x[0], p50: x[Math.floor(n * 0.5)], p95: x[Math.floor(n * 0.95)], max: x[n - 1] };
}

/** Input share of the session's tokens in percent. */
export function inputShare(tokensIn: number, tokensOut: number): number {
  const sum = tokensIn + tokensOut;
  return sum > 0 ? Math.round((tokensIn / sum) * 100) : 0;
}

export function shortTitle(title: string, max = 25): string {
  return title.length > max ? `${title.slice(0, max)}...` : title;
}
