// The monitor log: what happened, kept in the window and stored by the main window.
import { derived, writable } from 'svelte/store';
import { invoke, isMainWindow } from '$lib/api';
import type { MonitorEntry, StoredMonitorEvent } from './types';
import { uuid } from './window-state';

export const monitorEvents = writable<MonitorEntry[]>([]);
export const monitorFilter = writable('all');
export const monitorAutoScroll = writable(true);
export const selectedMonitorEventId = writable<string | null>(null);

export const filteredMonitorEvents = derived([monitorEvents, monitorFilter], ([events, filter]) =>
  filter === 'all' ? events : events.filter((e) => e.type === filter)
);
export const monitorStats = derived(monitorEvents, (events) => {
  const last = events.slice(-100);
  const api = last.filter((e) => e.type === 'api');
  const avg = api.length ? Math.round(api.reduce((s, e) => s + (e.durationMs ?? 0), 0) / api.length) : 0;
  return {
    totalEvents: events.length,
    apiCalls: api.length,
    errors: last.filter((e) => e.type === 'error').length,
    avgLatencyMs: avg
  };
});

export const monitorTypeIcons: Record<string, string> = {
  api: '🔵',
  hook: '🟢',
  tool: '🟡',
  mcp: '🟣',
  agent: '🟠',
  error: '🔴',
  debug: '⚪'
};

export interface MonitorExtra {
  agentId?: string;
  durationMs?: number;
  error?: string;
}

const MONITOR_LIMIT = 1000;

export function logMonitorEvent(
  type: string,
  summary: string,
  details: Record<string, unknown> = {},
  extra: MonitorExtra = {}
): string {
  const entry: MonitorEntry = { id: uuid(), timestamp: new Date(), type, summary, details };
  if (extra.agentId !== undefined && extra.agentId !== null) entry.agentId = extra.agentId;
  if (extra.durationMs !== undefined && extra.durationMs !== null) entry.durationMs = extra.durationMs;
  if (extra.error !== undefined && extra.error !== null) entry.error = extra.error;
  monitorEvents.update((list) => {
    const next = [...list, entry];
    return next.length > MONITOR_LIMIT ? next.slice(next.length - MONITOR_LIMIT) : next;
  });
  // every window sees the same events; only the main window stores them, so each is stored once
  if (isMainWindow()) {
    invoke('save_monitor_event', {
      event: {
        id: entry.id,
        timestamp: entry.timestamp.toISOString(),
        event_type: type,
        summary,
        details: JSON.stringify(details),
        agent_id: entry.agentId ?? null,
        session_id: null,
        duration_ms: entry.durationMs ?? null,
        error: entry.error ?? null
      }
    }).catch((e) => console.warn('Monitor-Event konnte nicht gespeichert werden:', e));
  }
  return entry.id;
}

function parseDetails(text: string | null): Record<string, unknown> {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    // one damaged row must not hide the whole log
    return {};
  }
}

export function fromStoredMonitorEvent(e: StoredMonitorEvent): MonitorEntry {
  const entry: MonitorEntry = {
    id: e.id,
    timestamp: new Date(e.timestamp),
    type: e.event_type,
    summary: e.summary,
    details: parseDetails(e.details)
  };
  if (e.agent_id !== null && e.agent_id !== undefined) entry.agentId = e.agent_id;
  if (e.duration_ms !== null && e.duration_ms !== undefined) entry.durationMs = e.duration_ms;
  if (e.error !== null && e.error !== undefined) entry.error = e.error;
  return entry;
}

export async function loadMonitorEvents(limit = 500): Promise<void> {
  try {
    const rows = await invoke<StoredMonitorEvent[]>('load_monitor_events', { limit });
    const list = [...rows].reverse().map(fromStoredMonitorEvent);
    monitorEvents.set(list);
    console.log(`📊 ${list.length} Monitor-Events aus DB geladen`);
  } catch (e) {
    console.error('Fehler beim Laden der Monitor-Events:', e);
  }
}

export async function clearMonitorEvents(): Promise<void> {
  monitorEvents.set([]);
  selectedMonitorEventId.set(null);
  try {
    const n = await invoke<number>('clear_all_monitor_events');
    console.log(`🗑️ ${n} Monitor-Events aus DB gelöscht`);
  } catch (e) {
    console.warn('Monitor-Events konnten nicht aus DB gelöscht werden:', e);
  }
}
