// A stand-in for the shell's page interface, for tests and benchmarks.
import type { ShellEvent, VelmoraShell } from './shell';

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeShell extends VelmoraShell {
  calls: FakeCall[];
  emitted: { event: string; payload: unknown }[];
  opened: string[];
  /** How often the page said its listeners are in place. */
  readyCalls: number;
  handlers: Record<string, Handler>;
  /** Delivers an event as the back end would. */
  fire(event: string, payload?: unknown): void;
  listenerCount(event?: string): number;
  /** The events something listens to now, each once. */
  listenedEvents(): string[];
  commands(): string[];
  callsOf(cmd: string): FakeCall[];
  reset(): void;
}

export function createFakeShell(
  handlers: Record<string, Handler> = {},
  label = 'main'
): FakeShell {
  let nextId = 1;
  const listeners = new Map<number, { event: string; handler: (e: ShellEvent) => void }>();
  const fs: FakeShell = {
    label,
    calls: [],
    emitted: [],
    opened: [],
    readyCalls: 0,
    handlers,
    async invoke(cmd, args = {}) {
      // copy so later mutation by the caller does not rewrite history
      fs.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const h = fs.handlers[cmd];
      if (!h) throw new Error(`Command ${cmd} not found`);
      const reply = await h(args);
      // load_messages with a limit answers as the back end does, from the whole list the handler gives
      if (cmd === 'load_messages' && typeof args.limit === 'number' && Array.isArray(reply)) {
        return { messages: args.limit > 0 ? reply.slice(-args.limit) : [], total: reply.length };
      }
      return reply;
    },
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    async ready() {
      fs.readyCalls++;
    },
    async emit(event, payload) {
      fs.emitted.push({ event, payload });
      fs.fire(event, payload);
    },
    async openUrl(url) {
      fs.opened.push(url);
    },
    fire(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
    listenerCount(event) {
      let n = 0;
      for (const l of listeners.values()) if (!event || l.event === event) n++;
      return n;
    },
    listenedEvents() {
      return [...new Set([...listeners.values()].map((l) => l.event))];
    },
    commands() {
      return fs.calls.map((c) => c.cmd);
    },
    callsOf(cmd) {
      return fs.calls.filter((c) => c.cmd === cmd);
    },
    reset() {
      fs.calls.length = 0;
      fs.emitted.length = 0;
      fs.opened.length = 0;
      fs.readyCalls = 0;
    }
  };
  return fs;
}

export function installFakeShell(handlers: Record<string, Handler> = {}, label = 'main'): FakeShell {
  const fs = createFakeShell(handlers, label);
  window.__VELMORA__ = fs;
  return fs;
}

export function removeFakeShell(): void {
  delete window.__VELMORA__;
}
