// The memory summary as the panel reads it, checked once where it arrives from the back end.

export interface MemorySummary {
  total: number;
  sticky: number;
  by_category: [string, number][];
}

export const EMPTY_SUMMARY: MemorySummary = { total: 0, sticky: 0, by_category: [] };

const ICONS: Record<string, string> = {
  Critical: '🔑',
  Pattern: '📋',
  Preference: '⚙️',
  GuardRail: '🛡️',
  Hook: '🪝',
  Skill: '🎯'
};

export function categoryIcon(name: string): string {
  return Object.hasOwn(ICONS, name) ? ICONS[name] : '📦';
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** Keeps the members of by_category in the order of the reply. */
export function toMemorySummary(reply: unknown): MemorySummary {
  if (typeof reply !== 'object' || reply === null) return EMPTY_SUMMARY;
  const r = reply as Record<string, unknown>;
  const byCategory =
    typeof r.by_category === 'object' && r.by_category !== null
      ? Object.entries(r.by_category as Record<string, unknown>).map(([k, v]): [string, number] => [k, count(v)])
      : [];
  return { total: count(r.total), sticky: count(r.sticky), by_category: byCategory };
}

/** The time of a load as the panel shows it: two-digit hours and minutes, German form. */
export function syncTime(d: Date = new Date()): string {
  return d.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
}
