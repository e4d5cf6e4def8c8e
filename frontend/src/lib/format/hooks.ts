// Records and labels of the hooks panel.

export interface Hook {
  name: string;
  event: string;
  enabled: boolean;
  description: string;
}

export interface HookExecution {
  timestamp: string;
  event: string;
  hook_name: string;
  duration_ms: number;
  success: boolean;
  summary: string;
}

const EVENT_LABELS: Record<string, string> = {
  SessionStart: '🚀 Session-Start',
  PreToolUse: '🔧 Vor Tool-Aufruf',
  PostToolUse: '✅ Nach Tool-Aufruf',
  BeforeCompacting: '📦 Vor Compacting',
  AfterCompacting: '📦 Nach Compacting',
  ContextFailure: '❌ Context-Fehler',
  AgentStarted: '🤖 Agent-Start'
};

export function hookEventLabel(event: string): string {
  return Object.hasOwn(EVENT_LABELS, event) ? EVENT_LABELS[event] : event;
}

export interface HookGroup {
  event: string;
  hooks: Hook[];
}

/** Groups hooks by event, in the order the events first occur; each group keeps the given order. */
export function groupHooks(hooks: Hook[]): HookGroup[] {
  const groups = new Map<string, Hook[]>();
  for (const h of hooks) {
    const g = groups.get(h.event);
    if (g) g.push(h);
    else groups.set(h.event, [h]);
  }
  return [...groups].map(([event, list]) => ({ event, hooks: list }));
}

/** Time of an execution as a local time in the page's default locale. */
export function executionTime(timestamp: string): string {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? timestamp : d.toLocaleTimeString();
}
