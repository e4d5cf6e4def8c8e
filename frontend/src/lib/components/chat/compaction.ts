// The compaction offer's fixed values and texts.

/** A conversation above this token estimate is offered compaction, once per session. */
export const COMPACT_THRESHOLD = 40_000;
/** The newest messages that compaction keeps. */
export const COMPACT_KEEP = 30;

/** "~{k}k Token" now and "~{m}k" after compaction. */
export function compactFigures(estimate: number, count: number): { now: number; after: number } {
  return {
    now: Math.round(estimate / 1000),
    after: count > 0 ? Math.ceil((estimate * COMPACT_KEEP) / count / 1000) : 0
  };
}

/** The notice after n messages were folded; it claims the archive only when the archive was written. */
export function compactedNotice(n: number, archived: boolean): string {
  const text = `📦 Compacting: ${n} ältere Nachrichten wurden zusammengefasst. Die letzten ${COMPACT_KEEP} bleiben erhalten.`;
  return archived ? `${text} Kritischer Kontext wurde archiviert.` : text;
}
