// What one window shows besides the agents' work: the chat's list, the processing state, the shown session and its
// figures.
import { derived, get, writable } from 'svelte/store';
import { frameWritable } from './frame';
import type { ContextUsage, ProcessingPhase, Session, SessionStats, StickyContextInfo, ToolCallRecord, UiMessage } from './types';

export const uuid = (): string => crypto.randomUUID();
export const isoNow = (d: Date = new Date()): string => d.toISOString();

export const emptyStats = (): SessionStats => ({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 0 });

export const messages = writable<UiMessage[]>([]);
export const isProcessing = writable(false);
export const processingPhase = frameWritable<ProcessingPhase>('idle');
export const currentTool = frameWritable<{ tool: string; input: Record<string, unknown> } | null>(null);
export const currentInput = writable('');
/** The texts waiting in the shown session's queue (the back end keeps every session's). */
export const messageQueue = writable<string[]>([]);
export const currentSessionId = writable<string | null>(null);
export const currentModel = writable('');
export const agentMode = writable('solo');
export const sessionStats = writable<SessionStats>(emptyStats());
export const contextUsage = writable<ContextUsage>({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
export const stickyContextInfo = writable<StickyContextInfo | null>(null);
export const activeKnowledgeHints = writable<Record<string, unknown>[]>([]);
export const chatDetached = writable(false);
export const toolCalls = writable<ToolCallRecord[]>([]);
// How many tool calls of earlier answers the activity list keeps.
export const KEPT_TOOL_CALLS = 1000;

// The context figure is that of the last answer in the shown session; another session starts without one.
let contextSession: string | null = get(currentSessionId);
currentSessionId.subscribe((id) => {
  if (id === contextSession) return;
  contextSession = id;
  contextUsage.update((c) => (c.inputTokens === 0 && c.outputTokens === 0 ? c : { ...c, inputTokens: 0, outputTokens: 0 }));
});

export const contextPercent = derived(contextUsage, (c) => Math.floor((c.inputTokens / c.contextLimit) * 100 + 0.5));

export function statsFromSession(s: Session | null): SessionStats {
  if (!s) return emptyStats();
  return {
    totalTokensIn: s.token_input ?? 0,
    totalTokensOut: s.token_output ?? 0,
    totalCost: s.cost_usd ?? 0,
    messageCount: s.message_count ?? 0
  };
}
