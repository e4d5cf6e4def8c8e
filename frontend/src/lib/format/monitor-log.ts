// Labels, times and the two export formats of the event monitor.
import type { MonitorEntry } from '$lib/stores/app.svelte';

const TYPE_LABELS: Record<string, string> = {
  api: 'API',
  hook: 'HOOK',
  tool: 'TOOL',
  mcp: 'MCP',
  agent: 'AGENT',
  error: 'ERROR',
  debug: 'DEBUG'
};

/** Label of a monitor type; a type the bridge invents shows in capitals. */
export function monitorTypeLabel(type: unknown): string {
  const t = typeof type === 'string' ? type : String(type ?? '');
  return Object.hasOwn(TYPE_LABELS, t) ? TYPE_LABELS[t] : t.toUpperCase();
}

/** Icon of a monitor type; a type outside the table gets a neutral dot. */
export function monitorTypeIcon(type: unknown, icons: Record<string, string>): string {
  return typeof type === 'string' && Object.hasOwn(icons, type) ? icons[type] : '⚫';
}

export const MONITOR_FILTER_OPTIONS: { value: string; text: string }[] = [
  { value: 'all', text: 'Alle' },
  { value: 'api', text: '🔵 API' },
  { value: 'tool', text: '🟡 Tools' },
  { value: 'agent', text: '🟠 Agents' },
  { value: 'mcp', text: '🟣 MCP' },
  { value: 'hook', text: '🟢 Hooks' },
  { value: 'error', text: '🔴 Fehler' },
  { value: 'debug', text: '⚪ Debug' }
];

/** Time of an event as HH:MM:SS,mmm. */
export function monitorTime(d: Date): string {
  return d.toLocaleTimeString('de-DE', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3
  });
}

export function germanDateTime(d: Date): string {
  return d.toLocaleString('de-DE');
}

/** "[850ms]", or nothing when the duration is missing or 0. */
export function durationTag(ms: number | undefined): string {
  return ms ? `[${ms}ms]` : '';
}

export function detailsJson(details: Record<string, unknown>): string {
  return JSON.stringify(details, null, 2);
}

function isoOrNull(d: Date): string | null {
  // a stored row with an unreadable time must not break the whole export
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

function exportedEvent(e: MonitorEntry): Record<string, unknown> {
  const out: Record<string, unknown> = {
    id: e.id,
    timestamp: isoOrNull(e.timestamp),
    type: e.type,
    summary: e.summary,
    details: e.details
  };
  if (e.agentId !== undefined) out.agentId = e.agentId;
  if (e.durationMs !== undefined) out.durationMs = e.durationMs;
  if (e.error !== undefined) out.error = e.error;
  return out;
}

export function monitorJsonExport(
  events: MonitorEntry[],
  filter: string,
  stats: unknown,
  now: Date = new Date()
): string {
  return JSON.stringify(
    { exportedAt: now.toISOString(), filter, stats, events: events.map(exportedEvent) },
    null,
    2
  );
}

export function monitorTextLine(e: MonitorEntry, icons: Record<string, string>): string {
  const label = monitorTypeLabel(e.type).padEnd(6, ' ');
  return `${monitorTime(e.timestamp)}  ${monitorTypeIcon(e.type, icons)} ${label} ${e.summary} ${durationTag(e.durationMs)}`.trim();
}

export function monitorTextExport(
  events: MonitorEntry[],
  icons: Record<string, string>,
  now: Date = new Date()
): string {
  const header = [
    'Velmora Monitor Log',
    `Exportiert: ${germanDateTime(now)}`,
    `Events: ${events.length}`,
    '─'.repeat(60),
    ''
  ];
  return [...header, ...events.map((e) => monitorTextLine(e, icons))].join('\n');
}
