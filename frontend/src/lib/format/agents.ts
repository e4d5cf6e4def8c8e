const AGENT_TYPES: Record<string, string> = {
  main: 'main',
  'Main Agent': 'main',
  Main: 'main',
  explore: 'explore',
  Explore: 'explore',
  'general-purpose': 'explore',
  plan: 'plan',
  Plan: 'plan',
  bash: 'bash',
  Bash: 'bash',
  code: 'code',
  Code: 'code',
  implement: 'code',
  test: 'test',
  Test: 'test',
  review: 'review',
  Review: 'review'
};

/** Maps the spellings the bridge uses to our agent types; unknown ones count as "explore". */
export function normalizeAgentType(type: unknown, fallback?: string): string {
  const t = type === undefined || type === null ? fallback : type;
  if (typeof t !== 'string') return 'explore';
  return Object.hasOwn(AGENT_TYPES, t) ? AGENT_TYPES[t] : 'explore';
}
