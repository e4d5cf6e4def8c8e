// Labels, icons and the tree filter of the agent view.
import type { AgentTreeNode } from '$lib/stores/app.svelte';

const STATUS_ICONS: Record<string, string> = {
  active: '🟢',
  waiting: '🟡',
  idle: '⚪',
  stopped: '🔴'
};

/** Icon of an agent status; a status outside the table has none. */
export function agentStatusIcon(status: string): string {
  return Object.hasOwn(STATUS_ICONS, status) ? STATUS_ICONS[status] : '';
}

export interface AgentTypeInfo {
  icon: string;
  label: string;
}

const AGENT_TYPES: Record<string, AgentTypeInfo> = {
  main: { icon: '🤖', label: 'Main Agent' },
  explore: { icon: '🔍', label: 'Explore' },
  plan: { icon: '📋', label: 'Plan' },
  bash: { icon: '💻', label: 'Bash' },
  code: { icon: '✏️', label: 'Code' },
  test: { icon: '🧪', label: 'Test' },
  review: { icon: '👀', label: 'Review' }
};

/** Icon and label of an agent type; the wiring normalises types, so others only show their name. */
export function agentTypeInfo(type: string): AgentTypeInfo {
  return Object.hasOwn(AGENT_TYPES, type) ? AGENT_TYPES[type] : { icon: '', label: type };
}

export interface DelegationBadge {
  text: string;
  color: string;
}

const DELEGATION_BADGES: Record<string, DelegationBadge> = {
  handlanger: { text: '👷 Handlanger-Auftrag', color: '#f59e0b' },
  experten: { text: '🎓 Experten-Auftrag', color: '#a855f7' },
  auto: { text: '🤖 Auto', color: '#06b6d4' }
};

/** Badge that marks sub-agents as delegated in the given agent mode; "solo" and others have none. */
export function delegationBadge(mode: string): DelegationBadge | null {
  return Object.hasOwn(DELEGATION_BADGES, mode) ? DELEGATION_BADGES[mode] : null;
}

/**
 * The tree as drawn: with onlyActive, a node stays when its agent is active or one of its
 * descendants is, and it keeps only the children that stayed.
 */
export function filterAgentTree(tree: AgentTreeNode[], onlyActive: boolean): AgentTreeNode[] {
  if (!onlyActive) return tree;
  const keep = (nodes: AgentTreeNode[]): AgentTreeNode[] => {
    const out: AgentTreeNode[] = [];
    for (const node of nodes) {
      const children = keep(node.children);
      if (node.agent.status === 'active' || children.length > 0) out.push({ agent: node.agent, children });
    }
    return out;
  };
  return keep(tree);
}

/** Run time since the start: "1:05" from a minute on, else "42s". */
export function agentRunTime(startedAt: Date, now: number = Date.now()): string {
  // a start stamped slightly in the future (clock adjustment) reads as 0s, not as a negative time
  const elapsed = Math.max(0, now - startedAt.getTime());
  const s = Math.floor(elapsed / 1000);
  const m = Math.floor(s / 60);
  return m > 0 ? `${m}:${String(s % 60).padStart(2, '0')}` : `${s}s`;
}

/** The stored filter flag: only the text "true" switches it on. */
export function parseOnlyActiveFlag(stored: string | null): boolean {
  return stored === 'true';
}

/** First 8 characters of an id, followed by "...". */
export function shortAgentId(id: string): string {
  return `${id.slice(0, 8)}...`;
}

/** Start time in the German form with hours, minutes and seconds. */
export function germanClockTime(d: Date): string {
  return d.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}
