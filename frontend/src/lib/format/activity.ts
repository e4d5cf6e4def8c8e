// Texts of the activity line that tells what the agent is doing.
import { plainText } from './plain-text';

type ToolInput = Record<string, unknown> | null | undefined;

function field(input: ToolInput, key: string): string {
  const v = input && typeof input === 'object' ? input[key] : undefined;
  return plainText(v);
}

function fileName(input: ToolInput): string {
  const p = field(input, 'file_path');
  if (!p) return 'Datei';
  const parts = p.split('/');
  return parts[parts.length - 1] || 'Datei';
}

export function toolIcon(tool: string): string {
  switch (tool) {
    case 'Read':
      return '📖';
    case 'Write':
    case 'Edit':
      return '✏️';
    case 'Bash':
      return '⚡';
    case 'Grep':
    case 'Glob':
      return '🔍';
    case 'Task':
    case 'Agent':
      return '🤖';
    default:
      return '⚙️';
  }
}

function hasInput(input: ToolInput): boolean {
  return !!input && typeof input === 'object';
}

export function toolActivityLabel(tool: string, input: ToolInput): string {
  if (!hasInput(input)) return `${tool}...`;
  switch (tool) {
    case 'Read':
      return `Liest ${fileName(input)}...`;
    case 'Write':
      return `Schreibt ${fileName(input)}...`;
    case 'Edit':
      return `Bearbeitet ${fileName(input)}...`;
    case 'Bash':
      return `Führt aus: ${field(input, 'command').slice(0, 40)}...`;
    case 'Grep':
      return `Sucht: ${field(input, 'pattern')}...`;
    case 'Glob':
      return `Sucht Dateien: ${field(input, 'pattern')}...`;
    case 'Task':
    case 'Agent': {
      const task = field(input, 'description') || field(input, 'prompt');
      return `Delegiert: ${task.slice(0, 40)}...`;
    }
    default:
      return `${tool}...`;
  }
}

export function phaseIcon(phase: string): string {
  switch (phase) {
    case 'thinking':
      return '🧠';
    case 'streaming':
      return '✍️';
    case 'tool-use':
      return '🔧';
    case 'subagent':
      return '🤖';
    default:
      return '⚙️';
  }
}

export function phaseLabel(phase: string): string {
  switch (phase) {
    case 'thinking':
      return 'Denkt nach';
    case 'streaming':
      return 'Schreibt Antwort';
    case 'tool-use':
      return 'Arbeitet';
    case 'subagent':
      return 'Subagent aktiv';
    default:
      return 'Verarbeitet';
  }
}
