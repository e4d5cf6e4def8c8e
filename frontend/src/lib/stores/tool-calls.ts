// The tool calls of the shown session: the activity list and each agent's own list.
import { derived, get } from 'svelte/store';
import { changeAgents, publishAgents } from './agents.svelte';
import { atMostEvery } from './frame';
import type { ToolCallRecord } from './types';
import { toolCalls, uuid } from './window-state';

export const recentToolCalls = derived(toolCalls, (t) => t.slice(-50).reverse());

export function startToolCall(agentId: string, tool: string, args: Record<string, unknown>, id?: string): string {
  const rec: ToolCallRecord = {
    id: id ? id : uuid(),
    agentId,
    tool,
    args,
    status: 'running',
    startedAt: new Date(),
    key: ++callSerial
  };
  const calls = callList();
  const at = callPositions.get(rec.id);
  if (at) at.push(calls.length);
  else callPositions.set(rec.id, [calls.length]);
  calls.push(rec);
  showCalls();
  // the agent's own list grows in place; a changed copy of the record tells the view
  changeAgents(agentId, (a) => {
    a.toolCalls.push(rec);
    return { ...a };
  });
  publishAgents();
  return rec.id;
}

let callSerial = 0;
// How often the list of calls is put out while calls keep coming: the activity view draws its newest calls
// anew each time, and a burst brings dozens per frame.
const CALLS_SHOWN_MS = 100;
// a list put in from outside meanwhile (a stop empties it) is not put back
const showCalls = atMostEvery(CALLS_SHOWN_MS, () => {
  if (get(toolCalls) === heldCalls) toolCalls.set(heldCalls);
});
// The tool-call list and the indexes of its ids, kept like the agents'.
let heldCalls: ToolCallRecord[] = [];
const callPositions = new Map<string, number[]>();
function callList(): ToolCallRecord[] {
  const list = get(toolCalls);
  if (list !== heldCalls) {
    heldCalls = list;
    callPositions.clear();
    list.forEach((t, i) => {
      const at = callPositions.get(t.id);
      if (at) at.push(i);
      else callPositions.set(t.id, [i]);
    });
  }
  return heldCalls;
}

export function finishToolCall(id: string, result: unknown, failed = false): void {
  const completedAt = new Date();
  const finish = (t: ToolCallRecord): ToolCallRecord => ({ ...t, status: failed ? 'failed' : 'completed', completedAt, result });
  const calls = callList();
  const owners = new Set<string>();
  for (const i of callPositions.get(id) ?? []) {
    owners.add(calls[i].agentId);
    calls[i] = finish(calls[i]);
  }
  showCalls();
  for (const owner of owners)
    changeAgents(owner, (a) => {
      // the running call is near the end of its agent's list
      for (let i = a.toolCalls.length - 1; i >= 0; i--)
        if (a.toolCalls[i].id === id) {
          a.toolCalls[i] = finish(a.toolCalls[i]);
          break;
        }
      return { ...a };
    });
  publishAgents();
}
