// The guard-rail records as the panel reads them, checked once where they arrive from the back end.

export interface Rule {
  id: string;
  pattern: string;
  tool: string | null;
  permission_type: string;
  action: string;
  use_count: number;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function toRules(reply: unknown): Rule[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
    .map((r) => ({
      id: text(r.id),
      pattern: text(r.pattern),
      tool: typeof r.tool === 'string' ? r.tool : null,
      permission_type: text(r.permission_type),
      action: text(r.action),
      use_count: typeof r.use_count === 'number' ? r.use_count : 0
    }));
}

export function toBlockedPatterns(reply: unknown): string[] {
  return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === 'string') : [];
}
