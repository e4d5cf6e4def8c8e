// Columns of the activity list: tool icon, agent name and a short form of the tool's arguments.
import type { AgentRecord } from '$lib/stores/app.svelte';
import { plainText } from './plain-text';

const TOOL_ICONS: Record<string, string> = {
  Read: '📖',
  Write: '✏️',
  Edit: '✏️',
  Bash: '🖥️',
  Grep: '🔍',
  Glob: '📂',
  Task: '🤖',
  WebFetch: '🌐',
  WebSearch: '🔎'
};

export function activityToolIcon(tool: string): string {
  return Object.hasOwn(TOOL_ICONS, tool) ? TOOL_ICONS[tool] : '🔧';
}

/** The calling agent's type with a capital first letter; "Main" when the agent is not listed. */
export function activityAgentLabel(
  agentId: string,
  agents: AgentRecord[] | ((id: string) => AgentRecord | undefined)
): string {
  const agent = typeof agents === 'function' ? agents(agentId) : agents.find((a) => a.id === agentId);
  if (!agent || !agent.type) return 'Main';
  return agent.type.charAt(0).toUpperCase() + agent.type.slice(1);
}

const present = (args: Record<string, unknown>, key: string) =>
  Object.hasOwn(args, key) && args[key] !== undefined && args[key] !== null;

const COMMAND_MAX = 30;

/** The telling argument of a tool call: file name, pattern, command (cut to `max` characters) or URL. */
export function toolArgsSummary(args: unknown, max = COMMAND_MAX): string {
  if (!args || typeof args !== 'object') return '';
  const a = args as Record<string, unknown>;
  if (present(a, 'file_path')) {
    const parts = plainText(a.file_path).split('/');
    return parts[parts.length - 1];
  }
  if (present(a, 'pattern')) return `"${plainText(a.pattern)}"`;
  if (present(a, 'command')) {
    // cut by characters, so an emoji is never split in half
    const chars = Array.from(plainText(a.command));
    return chars.length > max ? `${chars.slice(0, max).join('')}...` : chars.join('');
  }
  if (present(a, 'url')) return plainText(a.url);
  return '';
}
