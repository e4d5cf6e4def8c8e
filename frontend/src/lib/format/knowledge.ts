// The knowledge base as the front end shows it: entries read once from the back end's replies, category
// icons, priorities, dates and shortened texts.

export interface KnowledgeEntry {
  id: number;
  category: string;
  title: string;
  content: string;
  tags: string | null;
  priority: number;
  source: string | null;
  updated_at: string;
}

export interface KnowledgeResult {
  entry: KnowledgeEntry;
  /** the full-text score; 0 for recent entries, null when the server gave none */
  relevance: number | null;
}

export interface KnowledgeCategory {
  name: string;
  count: number;
}

/** The save dialog's categories, in this order. */
export const KNOWLEDGE_CATEGORIES: { id: string; icon: string; label: string }[] = [
  { id: 'pattern', icon: '📋', label: 'Pattern' },
  { id: 'dolibarr', icon: '📊', label: 'Dolibarr' },
  { id: 'fints', icon: '🏦', label: 'FinTS' },
  { id: 'setup', icon: '⚙️', label: 'Setup' },
  { id: 'projekt', icon: '📁', label: 'Projekt' },
  { id: 'ids', icon: '🔗', label: 'IDs' }
];

const PRIORITY_TEXT: Record<number, string> = { 1: 'Kritisch', 2: 'Hoch', 3: 'Normal', 4: 'Niedrig' };

export function categoryIcon(category: string): string {
  return KNOWLEDGE_CATEGORIES.find((c) => c.id === category)?.icon ?? '📦';
}

/** The entry view's priority text; empty outside 1 to 4. */
export function priorityText(priority: number): string {
  return Object.hasOwn(PRIORITY_TEXT, priority) ? PRIORITY_TEXT[priority] : '';
}

/** "2026-12-14 09:30:00" (local date and time) as "14.12.26"; anything unreadable as it is. */
export function shortDate(value: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(value);
  if (!m) return value;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (Number.isNaN(d.getTime()) || d.getDate() !== Number(m[3])) return value;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${two(d.getFullYear() % 100)}`;
}

/** The first n characters, and "..." when there were more. */
export function shorten(text: string, n: number): string {
  return text.length > n ? text.slice(0, n) + '...' : text;
}

/** The relevance badge: one decimal, only above zero. */
export function relevanceBadge(relevance: number | null): string | null {
  return typeof relevance === 'number' && relevance > 0 ? relevance.toFixed(1) : null;
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const optText = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** An entry from a reply; missing or mistyped members get harmless defaults. */
export function toEntry(v: unknown): KnowledgeEntry {
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  return {
    id: typeof o.id === 'number' ? o.id : 0,
    category: text(o.category),
    title: text(o.title),
    content: text(o.content),
    tags: optText(o.tags),
    priority: typeof o.priority === 'number' ? o.priority : 0,
    source: optText(o.source),
    updated_at: text(o.updated_at)
  };
}

export function toEntries(v: unknown): KnowledgeEntry[] {
  return Array.isArray(v) ? v.map(toEntry) : [];
}

export function toResults(v: unknown): KnowledgeResult[] {
  if (!Array.isArray(v)) return [];
  return v.map((h) => {
    const o = h && typeof h === 'object' ? (h as Record<string, unknown>) : {};
    return { entry: toEntry(o.entry), relevance: typeof o.relevance === 'number' ? o.relevance : null };
  });
}

export function toCategories(v: unknown): KnowledgeCategory[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((c) => c && typeof c === 'object')
    .map((c) => ({ name: text((c as Record<string, unknown>).name), count: Number((c as Record<string, unknown>).count) || 0 }));
}
