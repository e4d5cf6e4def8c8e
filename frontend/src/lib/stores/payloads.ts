// Reads the payloads of back-end events. The agent bridge passes most of them through unchanged, so any JSON
// value can arrive: a member of the wrong kind counts as absent (and is logged), never as a value the stores
// and panels would then trip over.

export type Kind = 'text' | 'number' | 'flag' | 'object' | 'any';
export type Shape = Record<string, Kind>;

export type PayloadOf<S extends Shape> = {
  [K in keyof S]?: S[K] extends 'text'
    ? string
    : S[K] extends 'number'
      ? number
      : S[K] extends 'flag'
        ? boolean
        : S[K] extends 'object'
          ? Record<string, unknown>
          : unknown;
};

function fits(kind: Kind, v: unknown): boolean {
  switch (kind) {
    case 'text':
      return typeof v === 'string';
    case 'number':
      return typeof v === 'number' && Number.isFinite(v);
    case 'flag':
      return typeof v === 'boolean';
    case 'object':
      return typeof v === 'object' && v !== null && !Array.isArray(v);
    case 'any':
      return true;
  }
}

const KIND_NAMES: Record<Kind, string> = {
  text: 'Text',
  number: 'Zahl',
  flag: 'Wahrheitswert',
  object: 'Objekt',
  any: 'Wert'
};

/**
 * The members of `shape` that the payload holds with the right kind. Absent and null members are left out
 * quietly; a member of another kind is left out and logged under the event's name.
 */
export function readPayload<S extends Shape>(event: string, payload: unknown, shape: S): PayloadOf<S> {
  const out: Record<string, unknown> = {};
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) {
    if (payload !== null && payload !== undefined) console.warn(`Event ${event}: Nutzdaten sind kein Objekt, ignoriert:`, payload);
    return out as PayloadOf<S>;
  }
  const p = payload as Record<string, unknown>;
  for (const [key, kind] of Object.entries(shape)) {
    if (!Object.hasOwn(p, key)) continue;
    const v = p[key];
    if (v === undefined || v === null) continue;
    if (fits(kind, v)) out[key] = v;
    else console.warn(`Event ${event}: ${key} ist kein ${KIND_NAMES[kind]}, ignoriert:`, v);
  }
  return out as PayloadOf<S>;
}

/** What each wired event reads. */
export const EVENT_SHAPES = {
  'session-created': { id: 'text' },
  'agent-started': { id: 'text', type: 'text', task: 'text', model: 'text', turn: 'object' },
  'agent-stopped': { id: 'text' },
  'subagent-started': { id: 'text', parentAgentId: 'text', type: 'text', task: 'text', model: 'text' },
  'subagent-stopped': { id: 'text', success: 'flag' },
  'tool-start': { id: 'text', tool: 'text', input: 'any' },
  'tool-end': { id: 'text', tool: 'text', success: 'flag', output: 'any' },
  'rirova-text': { text: 'text', piece: 'number' },
  'rirova-result': { cost: 'number', tokens: 'object', session_id: 'text', model: 'text', text: 'text', turn: 'object', requestId: 'text' },
  'mode-changed': { mode: 'text' },
  'bridge-exited': { status: 'text', message: 'text', notice: 'object' },
  'queue-changed': { session_id: 'text', texts: 'any', version: 'number' },
  'agents-stopped': { stops: 'number' },
  'session-deleted': { id: 'text' },
  'queued-message-sent': { id: 'text', session_id: 'text', content: 'text', timestamp: 'text' },
  'bridge-line-unreadable': { message: 'text', turn: 'object' },
  monitor: { type: 'text', summary: 'text', details: 'object', agentId: 'text', durationMs: 'number', error: 'text' }
} as const satisfies Record<string, Shape>;

export const TOKEN_SHAPE = { input: 'number', output: 'number' } as const satisfies Shape;

/**
 * The back end's note on an answer's events: which message they answer, the id the answer is stored under (the
 * same in every window), and the session it was asked in.
 */
export const TURN_SHAPE = { id: 'text', answer_id: 'text', started_at: 'text', session_id: 'text' } as const satisfies Shape;
