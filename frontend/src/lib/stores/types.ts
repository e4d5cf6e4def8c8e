// The shapes the window's state is made of: messages, agents, tool calls, sessions, the monitor log.

export type Role = 'user' | 'assistant' | 'system';

export interface UiMessage {
  id: string;
  role: Role | string;
  content: string;
  timestamp: Date;
  agentId?: string;
  model?: string;
  queued?: boolean;
}

export interface ToolCallRecord {
  id: string;
  agentId: string;
  tool: string;
  args: Record<string, unknown>;
  status: 'running' | 'completed' | 'failed';
  startedAt: Date;
  completedAt?: Date;
  result?: unknown;
  /** the call's own number, kept by its finished copy (call ids come from the bridge and may repeat) */
  key?: number;
}

export interface AgentRecord {
  id: string;
  type: string;
  status: string;
  task: string;
  startedAt: Date;
  toolCalls: ToolCallRecord[];
  parentAgentId?: string;
  depth: number;
  model?: string;
  /** the record's own number, kept by its changed copies (agent ids come from the bridge and may repeat) */
  key?: number;
}

export interface AgentTreeNode {
  agent: AgentRecord;
  children: AgentTreeNode[];
}

export interface MonitorEntry {
  id: string;
  timestamp: Date;
  type: string;
  summary: string;
  details: Record<string, unknown>;
  agentId?: string;
  durationMs?: number;
  error?: string;
}

export interface ChatMessage {
  id: string;
  session_id: string;
  role: string;
  content: string;
  model: string | null;
  agent_id: string | null;
  timestamp: string;
}

export interface StoredMonitorEvent {
  id: string;
  timestamp: string;
  event_type: string;
  summary: string;
  details: string | null;
  agent_id: string | null;
  session_id: string | null;
  duration_ms: number | null;
  error: string | null;
}

export interface Session {
  id: string;
  rirova_session_id: string | null;
  title: string;
  message_count: number;
  token_input: number;
  token_output: number;
  cost_usd: number;
  updated_at: string;
  created_at: string;
  working_dir?: string | null;
  status?: string;
  last_message?: string | null;
}

export interface Project {
  id: string;
  name: string;
  working_dir: string;
  rirova_md_path: string | null;
  description: string | null;
  last_used: string;
  created_at: string;
  session_count: number;
}

export interface SessionStats {
  totalTokensIn: number;
  totalTokensOut: number;
  totalCost: number;
  messageCount: number;
}

export interface ContextUsage {
  inputTokens: number;
  outputTokens: number;
  contextLimit: number;
}

export interface StickyContextInfo {
  loaded: boolean;
  entries: number;
  estimatedTokens: number;
  hasUserInfo: boolean;
  hasProject: boolean;
  credentialsCount: number;
  rulesCount: number;
}

export type ProcessingPhase = 'idle' | 'thinking' | 'streaming' | 'tool-use' | 'subagent';
