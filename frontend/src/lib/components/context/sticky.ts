// Sticky-context entries as the context panel shows and writes them.

export type StickyType = 'user_info' | 'rule' | 'cred' | 'project';

export interface StickyEntry {
  key: string;
  value: string;
  priority: number;
}

export interface StickyForm {
  type: StickyType;
  key: string;
  value: string;
  priority: number;
}

export const STICKY_TYPES: { type: StickyType; icon: string; label: string }[] = [
  { type: 'user_info', icon: '👤', label: 'User-Info' },
  { type: 'rule', icon: '⚠️', label: 'Kritische Regel' },
  { type: 'cred', icon: '🔑', label: 'Zugang (Credential)' },
  { type: 'project', icon: '📁', label: 'Projekt-Info' }
];

export const PRIORITIES: { value: number; text: string }[] = [
  { value: 1, text: 'Kritisch (immer zuerst)' },
  { value: 2, text: 'Hoch' },
  { value: 3, text: 'Normal' },
  { value: 4, text: 'Niedrig' }
];

export function emptyForm(): StickyForm {
  return { type: 'rule', key: '', value: '', priority: 2 };
}

const PREFIXES = ['rule:', 'cred:', 'project:'] as const;

export function entryType(key: string): StickyType | null {
  if (key === 'user_info') return 'user_info';
  if (key.startsWith('rule:')) return 'rule';
  if (key.startsWith('cred:')) return 'cred';
  if (key.startsWith('project:')) return 'project';
  return null;
}

export function entryIcon(key: string): string {
  const t = entryType(key);
  return STICKY_TYPES.find((s) => s.type === t)?.icon ?? '📌';
}

export function shownName(key: string): string {
  if (key === 'user_info') return 'User-Info';
  for (const p of PREFIXES) if (key.startsWith(p)) return key.slice(p.length);
  return key;
}

function chars(s: string): string[] {
  return Array.from(s);
}

function readObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function isSet(v: unknown): boolean {
  return v !== undefined && v !== null && v !== '';
}

export function shownValue(entry: StickyEntry): string {
  const t = entryType(entry.key);
  if (t === 'cred' || t === 'project') {
    const o = readObject(entry.value);
    if (o) {
      if (t === 'cred') return `${String(o.host ?? '')}${isSet(o.db_or_path) ? ` / ${String(o.db_or_path)}` : ''}`;
      return `${String(o.name ?? '')}${isSet(o.current_phase) ? ` (${String(o.current_phase)})` : ''}`;
    }
  }
  const c = chars(entry.value);
  return c.length > 100 ? `${c.slice(0, 100).join('')}...` : entry.value;
}

export function tokenEstimate(preview: string): number {
  return Math.ceil(chars(preview).length / 4);
}

/** The key and value to store for the dialog's form; key and value are sent as typed. */
export function entryFromForm(form: StickyForm, nowMs: number): { key: string; value: string } {
  switch (form.type) {
    case 'user_info':
      return { key: 'user_info', value: form.value };
    case 'cred':
      return {
        key: `cred:${form.key || 'default'}`,
        value: JSON.stringify({
          name: form.key || 'Unbenannt',
          host: form.value,
          db_or_path: null,
          inject_pattern: null
        })
      };
    case 'project':
      return {
        key: `project:${form.key || 'current'}`,
        value: JSON.stringify({
          id: form.key || 'default',
          name: form.value,
          current_phase: null,
          working_dir: null
        })
      };
    case 'rule':
      return { key: `rule:${form.key || String(nowMs)}`, value: form.value };
  }
}

/** The [key, value, priority] triples of list_sticky_context, read once at the edge. */
export function entriesFromReply(reply: unknown): StickyEntry[] {
  if (!Array.isArray(reply)) return [];
  const out: StickyEntry[] = [];
  for (const row of reply) {
    if (!Array.isArray(row) || row.length < 3) continue;
    const [key, value, priority] = row;
    if (typeof key !== 'string' || typeof value !== 'string' || typeof priority !== 'number') continue;
    out.push({ key, value, priority });
  }
  return out;
}
