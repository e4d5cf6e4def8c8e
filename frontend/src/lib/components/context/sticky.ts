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

// Code points are counted and cut by walking the text: an array of the characters of a context of
// megabytes cost the panel more than a second.
const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** The number of code points of a text (a lone surrogate counts as one). */
export function codePointCount(s: string): number {
  let n = s.length;
  for (let i = 0; i + 1 < s.length; i++)
    if (isHigh(s.charCodeAt(i)) && isLow(s.charCodeAt(i + 1))) {
      n--;
      i++;
    }
  return n;
}

/** The first `n` code points of a text. */
export function firstCodePoints(s: string, n: number): string {
  let at = 0;
  for (let i = 0; i < n && at < s.length; i++) at += isHigh(s.charCodeAt(at)) && at + 1 < s.length && isLow(s.charCodeAt(at + 1)) ? 2 : 1;
  return s.slice(0, at);
}

/** Code points of a value the list shows; the whole value is in the preview. */
const VALUE_SHOWN = 100;
const cutValue = (v: string) => {
  const head = firstCodePoints(v, VALUE_SHOWN);
  return head.length < v.length ? `${head}...` : v;
};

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
      if (t === 'cred') return cutValue(`${String(o.host ?? '')}${isSet(o.db_or_path) ? ` / ${String(o.db_or_path)}` : ''}`);
      return cutValue(`${String(o.name ?? '')}${isSet(o.current_phase) ? ` (${String(o.current_phase)})` : ''}`);
    }
  }
  return cutValue(entry.value);
}

export function tokenEstimate(preview: string): number {
  return Math.ceil(codePointCount(preview) / 4);
}

/** Entries the list draws at first, and how many more each "Weitere" draws. */
export const ENTRIES_SHOWN = 200;
/** UTF-16 units of the preview drawn at first, and how many more each "Mehr anzeigen" draws. */
export const PREVIEW_PART = 64 * 1024;

/**
 * The preview's text in parts of about PREVIEW_PART units, each ending at a line end where one is near (a
 * part is a block of its own) and never inside a character; `upTo` parts, and the characters after them.
 */
export function previewParts(text: string, upTo: number): { parts: string[]; rest: number } {
  const parts: string[] = [];
  let at = 0;
  while (at < text.length && parts.length < upTo) {
    let end = Math.min(text.length, at + PREVIEW_PART);
    if (end < text.length) {
      const line = text.lastIndexOf('\n', end - 1);
      if (line >= at + PREVIEW_PART / 2) end = line + 1;
      else if (isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end))) end--;
    }
    parts.push(text.slice(at, end));
    at = end;
  }
  return { parts, rest: at < text.length ? codePointCount(text.slice(at)) : 0 };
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
