// Number, name, time and path formats shown in the header, status bar, sidebar and chat.

function roundTo(value: number, decimals: number): string {
  const f = 10 ** decimals;
  // the epsilon keeps 0.005 from rounding down because of its binary form
  return (Math.round((value + Math.sign(value) * Number.EPSILON) * f) / f).toFixed(decimals);
}

// One form for every figure these places show: the German decimal comma.
const decimal = (value: number, decimals: number) => roundTo(value, decimals).replace('.', ',');

/** Thousands with one decimal: 20000 → "20,0". */
export function formatThousands(n: number): string {
  return decimal(n / 1000, 1);
}

export function formatTokens(n: number): string {
  if (!n) return '0';
  if (n < 1000) return String(n);
  return `${decimal(n / 1000, 1)}k`;
}

export function formatCost(usd: number): string {
  if (!usd) return '0$';
  if (usd < 0.01) return `${decimal(usd * 100, 1)}¢`;
  return `${decimal(usd, 2)}$`;
}

/** A count with its noun: "1 Nachricht", "2 Nachrichten", "0 Nachrichten". */
export function countOf(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function shortModelName(model: string): string {
  let s = model.replace('rirova-', '');
  s = s.replace(/-(\d{8})$/, '');
  s = s.replace(/(\D)-(\d)/g, '$1 $2');
  s = s.replace(/(\d)-(\d)/g, '$1.$2');
  s = s.replace(/(?<![\p{L}\p{N}_])\p{Ll}/gu, (c) => c.toUpperCase());
  return s;
}

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const two = (n: number) => String(n).padStart(2, '0');

export function relativeTime(iso: string, now: number = Date.now()): string {
  const t = new Date(iso);
  const d = now - t.getTime();
  if (Number.isNaN(d)) return '';
  if (d < MIN) return 'gerade eben';
  if (d < HOUR) return `vor ${Math.floor(d / MIN)} Min`;
  if (d < DAY) return `vor ${Math.floor(d / HOUR)} Std`;
  if (d < 2 * DAY) return 'gestern';
  return `${two(t.getDate())}.${two(t.getMonth() + 1)}.`;
}

export function shortPath(path: string): string {
  const parts = path.split('/');
  return parts.length > 3 ? `.../${parts[parts.length - 1]}` : path;
}

/** Day.month.year without leading zeros, as in 5.1.2026. */
export function germanDate(d: Date): string {
  return `${d.getDate()}.${d.getMonth() + 1}.${d.getFullYear()}`;
}

export function hourMinute(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Title of a session the chat creates on its own. */
export function autoSessionTitle(now: Date = new Date()): string {
  return `Session ${germanDate(now)} ${hourMinute(now)}`;
}

/** Title of a session created from the sidebar without a typed title. */
export function sidebarSessionTitle(now: Date = new Date()): string {
  return `Session ${germanDate(now)}`;
}

/** Time of a chat message, as in 14:05 Uhr. */
export function messageTime(d: Date): string {
  return `${hourMinute(d)} Uhr`;
}

export function estimateTokens(messages: { content: string }[]): number {
  let sum = 0;
  for (const m of messages) sum += Math.ceil(m.content.length / 4);
  return sum;
}

/** 1023 B, 1.5 KB, 2.0 MB: a decimal point, rounded to the nearest tenth. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${roundTo(bytes / 1024, 1)} KB`;
  return `${roundTo(bytes / (1024 * 1024), 1)} MB`;
}
