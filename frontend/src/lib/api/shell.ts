// The shape of the interface the shell injects into its own pages.
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface VelmoraShell {
  label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<number>;
  unlisten(id: number): void | Promise<void>;
  /** The page's listeners are in place; a window holding events for it hands them over. */
  ready(): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __VELMORA__?: VelmoraShell;
  }
}

export function shell(): VelmoraShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELMORA__;
}
