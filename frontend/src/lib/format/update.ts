// What the update dialog shows: byte sizes, the progress line, the sanitised release notes, and whether a
// check reply is a failed check.
import DOMPurify from 'dompurify';

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string | null;
  release_notes: string | null;
  download_url: string | null;
  download_size?: number | null;
  sha256: string | null;
  bundle_url: string | null;
  bundle_sha256: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
  percent: number;
}

/** A progress event's payload, or null when it is not three finite numbers (any window can emit the event). */
export function toUpdateProgress(v: unknown): UpdateProgress | null {
  if (typeof v !== 'object' || v === null) return null;
  const { downloaded, total, percent } = v as Record<string, unknown>;
  const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);
  return finite(downloaded) && finite(total) && finite(percent) ? { downloaded, total, percent } : null;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function progressText(p: UpdateProgress): string {
  if (p.total > 0) return `${formatBytes(p.downloaded)} / ${formatBytes(p.total)} (${p.percent.toFixed(0)}%)`;
  return `${formatBytes(p.downloaded)} geladen...`;
}

// Plain text formatting only: no scripts, handlers, frames, forms, styles, links or images.
const NOTE_TAGS = ['b', 'strong', 'i', 'em', 'u', 's', 'br', 'p', 'ul', 'ol', 'li', 'code', 'pre', 'blockquote'];

export function releaseNotesHtml(notes: string): string {
  return DOMPurify.sanitize(notes.replace(/\r?\n/g, '<br>'), { ALLOWED_TAGS: NOTE_TAGS, ALLOWED_ATTR: [] });
}

/**
 * A check the back end could not complete comes back as a reply that offers nothing to download, with the
 * reason in release_notes (no server configured, network or HTTP failure, no build for this installation).
 */
export function failedCheckMessage(info: UpdateInfo): string | null {
  if (info.available || info.download_url) return null;
  return info.release_notes || 'Update-Check fehlgeschlagen';
}

// What the failures of the update commands say to the user: the back end's text leads with what went wrong
// in its own terms; the dialog says it as a sentence and leaves out the machine's folders.
const FAILURES: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^Update-Check nicht möglich: Kein Update-Server konfiguriert:?\s*/, () => 'Es ist kein Update-Server eingerichtet. '],
  [/^Update-Check fehlgeschlagen \(Netzwerk\):\s*/, () => 'Der Update-Server war nicht erreichbar: '],
  [
    /^Update-Check fehlgeschlagen \(HTTP (.*?)\)\. Token konfiguriert: (true|false)\s*/,
    (m) => `Der Update-Server hat mit HTTP ${m[1]} geantwortet.${m[2] === 'false' ? ' Es ist kein Zugangs-Token eingerichtet.' : ''}`
  ],
  [/^Manifest-JSON-Fehler:\s*/, () => 'Die Antwort des Update-Servers war nicht lesbar: ']
];
// an absolute path (not the path of an address): only its last part is shown
const ABSOLUTE_PATH = /(?<![\w:/.~-])\/(?:[\w.+-]+\/)+([\w.+-]+)/g;

export function updateErrorText(raw: string): string {
  let text = raw.trim();
  for (const [pattern, lead] of FAILURES) {
    const m = text.match(pattern);
    if (m) {
      text = lead(m) + text.slice(m[0].length);
      break;
    }
  }
  return text.replace(ABSOLUTE_PATH, '$1').trim();
}
