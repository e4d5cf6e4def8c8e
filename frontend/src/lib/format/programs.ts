// Records of the programs panel as the back end replies them, read once at the edge, and their status lines.

export interface XvfbStatus {
  running: boolean;
  display_num: number;
  pid: number | null;
  resolution: string;
}

export interface PlaywrightInfo {
  available: boolean;
  hint: string;
}

export interface IdeStatus {
  connected: boolean;
  port: number;
  last_error: string | null;
}

/** What the editor reports on "getStatus"; either may be missing. */
export interface EditorState {
  openFile: string | null;
  cursorLine: number | null;
}

export const INITIAL_XVFB: XvfbStatus = { running: false, display_num: 1, pid: null, resolution: '1920x1080x24' };
export const INITIAL_PLAYWRIGHT: PlaywrightInfo = { available: false, hint: '' };
export const INITIAL_IDE: IdeStatus = { connected: false, port: 7890, last_error: null };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const optText = (v: unknown) => (typeof v === 'string' ? v : null);

export function toXvfbStatus(v: unknown): XvfbStatus {
  if (!isObject(v)) return { ...INITIAL_XVFB };
  return {
    running: v.running === true,
    display_num: num(v.display_num, INITIAL_XVFB.display_num),
    pid: typeof v.pid === 'number' ? v.pid : null,
    resolution: typeof v.resolution === 'string' ? v.resolution : INITIAL_XVFB.resolution
  };
}

export function toPlaywrightInfo(v: unknown): PlaywrightInfo {
  if (!isObject(v)) return { ...INITIAL_PLAYWRIGHT };
  return { available: v.available === true, hint: typeof v.hint === 'string' ? v.hint : '' };
}

export function toIdeStatus(v: unknown): IdeStatus {
  if (!isObject(v)) return { ...INITIAL_IDE };
  return { connected: v.connected === true, port: num(v.port, INITIAL_IDE.port), last_error: optText(v.last_error) };
}

export function toEditorState(v: unknown): EditorState {
  const o = isObject(v) ? v : {};
  return {
    openFile: optText(o.openFile),
    cursorLine: typeof o.cursorLine === 'number' && Number.isFinite(o.cursorLine) ? o.cursorLine : null
  };
}

export function toServiceList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : [];
}

export function xvfbStatusLine(s: XvfbStatus): string {
  return s.running ? `✅ Läuft auf :${s.display_num} (PID ${s.pid})` : '⚠️ Nicht aktiv';
}

export function ideStatusLine(s: IdeStatus): string {
  return s.connected ? `✅ Verbunden auf Port ${s.port}` : '⚠️ Nicht verbunden';
}

/** A number field's value as an argument: nothing when the field is empty, so the back end's default holds. */
export function numberArg(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}
