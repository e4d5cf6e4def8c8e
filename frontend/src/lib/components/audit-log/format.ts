// Pure helpers of the audit-log panel: icons, the category filter, relative times and the change line.

export interface AuditRecord {
  timestamp: string;
  category: string;
  action: string;
  item_name: string;
  old_value: unknown;
  new_value: unknown;
  reason: string | null;
  auto_corrected: boolean;
}

export const FILTERS: { label: string; value: string }[] = [
  { label: 'Alle', value: 'all' },
  { label: 'Auto-korrigiert', value: 'auto' },
  { label: 'Guard-Rails', value: 'guard_rail' },
  { label: 'Vorgehensweisen', value: 'pattern' },
  { label: 'Hooks', value: 'hook' },
  { label: 'Skills', value: 'skill' },
  { label: 'Einstellungen', value: 'setting' }
];

const CATEGORY_ICONS: Record<string, string> = {
  guard_rail: '🛡️',
  pattern: '📋',
  hook: '🪝',
  skill: '🎯',
  setting: '⚙️',
  mcp: '🔌',
  memory: '🧠'
};

const ACTION_ICONS: Record<string, string> = {
  create: '➕',
  update: '✏️',
  delete: '🗑️',
  enable: '✅',
  disable: '❌'
};

/** The category in lower case, with both spellings of the guard rails as one. */
export function categoryKey(category: string): string {
  const c = category.toLowerCase();
  return c === 'guardrail' ? 'guard_rail' : c;
}

export function categoryIcon(category: string): string {
  return CATEGORY_ICONS[categoryKey(category)] ?? '📦';
}

export function actionIcon(action: string): string {
  return ACTION_ICONS[action.toLowerCase()] ?? '•';
}

export function passesFilter(entry: AuditRecord, filter: string): boolean {
  if (filter === 'all') return true;
  if (filter === 'auto') return entry.auto_corrected === true;
  return categoryKey(entry.category) === filter;
}

/** "gerade eben", "vor {} Min", "vor {} Std", or the German date. */
export function relativeTime(timestamp: string, now: number = Date.now()): string {
  const date = new Date(timestamp);
  const diff = now - date.getTime();
  if (diff < 60_000) return 'gerade eben';
  if (diff < 3_600_000) return `vor ${Math.floor(diff / 60_000)} Min`;
  if (diff < 86_400_000) return `vor ${Math.floor(diff / 3_600_000)} Std`;
  return date.toLocaleDateString('de-DE');
}

/** The change line is shown only when both values are present and neither is null, false, 0 or "". */
export function hasChange(entry: AuditRecord): boolean {
  return Boolean(entry.old_value) && Boolean(entry.new_value);
}

/** A text unchanged; anything else in its JSON form. */
export function showValue(v: unknown): string {
  return typeof v === 'string' ? v : JSON.stringify(v);
}

/** The shown entries as a JSON file: when, under which filter, and the entries in the shown order. */
export function auditJsonExport(entries: AuditRecord[], filter: string, now: Date = new Date()): string {
  return JSON.stringify({ exportedAt: now.toISOString(), filter, entries }, null, 2);
}

export function toAuditRecords(reply: unknown): AuditRecord[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
    .map((r) => ({
      timestamp: typeof r.timestamp === 'string' ? r.timestamp : '',
      category: typeof r.category === 'string' ? r.category : '',
      action: typeof r.action === 'string' ? r.action : '',
      item_name: typeof r.item_name === 'string' ? r.item_name : '',
      old_value: r.old_value ?? null,
      new_value: r.new_value ?? null,
      reason: typeof r.reason === 'string' ? r.reason : null,
      auto_corrected: r.auto_corrected === true
    }));
}
