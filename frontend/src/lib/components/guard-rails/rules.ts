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

// The reply of check_action in its three shapes (blocked, matched, open), as the panel shows it.
export interface CheckResult {
  risk: string;
  allowed: boolean;
  needs_confirmation: boolean | null;
  matched_rule: string | null;
  reason: string | null;
  suggested_pattern: string | null;
}

function optText(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

export function toCheckResult(reply: unknown): CheckResult | null {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return null;
  const r = reply as Record<string, unknown>;
  if (typeof r.risk !== 'string' || typeof r.allowed !== 'boolean') return null;
  return {
    risk: r.risk,
    allowed: r.allowed,
    needs_confirmation: typeof r.needs_confirmation === 'boolean' ? r.needs_confirmation : null,
    matched_rule: optText(r.matched_rule),
    reason: optText(r.reason),
    suggested_pattern: optText(r.suggested_pattern)
  };
}

const RISK_LABELS: Record<string, string> = {
  safe: 'Sicher',
  moderate: 'Mittel',
  critical: 'Kritisch',
  blocked: 'Blockiert'
};

export function riskLabel(risk: string): string {
  return RISK_LABELS[risk] ?? risk;
}
