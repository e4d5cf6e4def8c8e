// The command client: the only code that talks to the shell's page interface.
import { shell, type ShellEvent } from './shell';

export type { ShellEvent } from './shell';
export type Unlisten = () => void;

const NO_SHELL = 'Velmora-Shell nicht verfügbar';

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

/** Drops keys whose value is undefined; null stays null. */
function cleanArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

/** Runs a back-end command. Rejects with the command's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) throw NO_SHELL;
  try {
    return (await s.invoke(cmd, cleanArgs(args))) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Registers a handler; resolves with the operation that removes it again. */
export async function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void
): Promise<Unlisten> {
  const s = shell();
  if (!s) throw NO_SHELL;
  const id = await s.listen(event, handler as (e: ShellEvent) => void);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten(id);
  };
}

export function unlisten(id: number): void {
  const s = shell();
  if (!s) return;
  try {
    const r = s.unlisten(id);
    if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => {});
  } catch {
    // a window that is going away may already have dropped the listener
  }
}

/**
 * Tells the shell that this page's listeners are in place. A window that holds events until then (the
 * presentation window) delivers what arrived while the page was loading.
 */
export async function signalReady(): Promise<void> {
  const s = shell();
  if (!s) throw NO_SHELL;
  try {
    await s.ready();
  } catch (e) {
    throw errorText(e);
  }
}

/** Sends a front-end event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const s = shell();
  if (!s) throw NO_SHELL;
  try {
    await s.emit(event, payload);
  } catch (e) {
    throw errorText(e);
  }
}

/** Hands a link to the system's handler (http, https, mailto, tel). */
export async function openUrl(url: string): Promise<void> {
  const s = shell();
  if (!s) throw NO_SHELL;
  try {
    await s.openUrl(url);
  } catch (e) {
    throw errorText(e);
  }
}

/** This window's label: "main", "chat-detached" or "presentation". */
export function windowLabel(): string {
  return shell()?.label ?? 'main';
}

export function isMainWindow(): boolean {
  return windowLabel() === 'main';
}
