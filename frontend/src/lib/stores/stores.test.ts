import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import {
  addAgent,
  addSubagent,
  agentCount,
  agentTree,
  agents,
  clearMonitorEvents,
  contextPercent,
  contextUsage,
  finishToolCall,
  fromStoredMessage,
  loadMonitorEvents,
  logMonitorEvent,
  monitorEvents,
  monitorStats,
  recentToolCalls,
  saveChatMessage,
  currentSessionId,
  startToolCall,
  toolCalls,
  toStoredMessage,
  selectedMonitorEventId,
  filteredMonitorEvents,
  monitorFilter
} from './app.svelte';

beforeEach(() => {
  agents.set([]);
  toolCalls.set([]);
  monitorEvents.set([]);
  monitorFilter.set('all');
  currentSessionId.set(null);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('derived stores', () => {
  it.each([
    [1000, 1],
    [199000, 100],
    [0, 0],
    [101000, 51]
  ])('contextPercent for %s input tokens is %s', (t, p) => {
    contextUsage.set({ inputTokens: t, outputTokens: 0, contextLimit: 200000 });
    expect(get(contextPercent)).toBe(p);
  });

  it('builds the agent tree and counts orphans as sub-agents', () => {
    const main = addAgent('main', 'Aufgabe', { id: 'm' });
    addSubagent(main, 'explore', 'sub', { id: 's1' });
    addSubagent('s1', 'code', 'subsub', { id: 's2' });
    addSubagent('unknown', 'plan', 'orphan', { id: 'o' });
    const list = get(agents);
    expect(list.map((a) => a.depth)).toEqual([0, 1, 2, 0]);
    const tree = get(agentTree);
    expect(tree).toHaveLength(1);
    expect(tree[0].children[0].agent.id).toBe('s1');
    expect(tree[0].children[0].children[0].agent.id).toBe('s2');
    expect(get(agentCount)).toEqual({ total: 4, active: 4, waiting: 0, idle: 0, mainAgents: 1, subAgents: 3 });
  });

  it('records tool calls in the list and in their agent, and finishes both', () => {
    addAgent('main', 't', { id: 'a' });
    startToolCall('a', 'Bash', { command: 'ls' }, 'tc1');
    startToolCall('nobody', 'Read', {}, 'tc2');
    expect(get(toolCalls).map((t) => t.id)).toEqual(['tc1', 'tc2']);
    expect(get(agents)[0].toolCalls.map((t) => t.id)).toEqual(['tc1']);
    finishToolCall('tc1', 'out', true);
    expect(get(toolCalls)[0].status).toBe('failed');
    expect(get(agents)[0].toolCalls[0]).toMatchObject({ status: 'failed', result: 'out' });
    for (let i = 0; i < 60; i++) startToolCall('a', 'X', {}, `n${i}`);
    const recent = get(recentToolCalls);
    expect(recent).toHaveLength(50);
    expect(recent[0].id).toBe('n59');
  });
});

describe('message conversion', () => {
  it('stores missing model and agent as null and reads them back as absent', () => {
    const m = { id: 'x', role: 'user', content: 'hi', timestamp: new Date('2026-01-02T03:04:05.678Z'), queued: true };
    const stored = toStoredMessage(m, 's');
    expect(stored).toEqual({
      id: 'x',
      session_id: 's',
      role: 'user',
      content: 'hi',
      model: null,
      agent_id: null,
      timestamp: '2026-01-02T03:04:05.678Z'
    });
    const back = fromStoredMessage(stored);
    expect('model' in back || 'agentId' in back || 'queued' in back).toBe(false);
    expect(fromStoredMessage({ ...stored, model: '', agent_id: 'a' })).toMatchObject({ agentId: 'a' });
  });

  it('saveChatMessage sends nothing without a session', async () => {
    const fs = installFakeShell({ save_message: () => null });
    await saveChatMessage({ id: 'x', role: 'user', content: 'a', timestamp: new Date() });
    expect(fs.calls).toEqual([]);
  });
});

describe('monitor log', () => {
  it('keeps the last 1,000 entries and stores each in the main window', async () => {
    const fs = installFakeShell({ save_monitor_event: () => null });
    for (let i = 0; i < 1001; i++) logMonitorEvent('api', `e${i}`, {}, { durationMs: 1 });
    const list = get(monitorEvents);
    expect(list).toHaveLength(1000);
    expect(list[0].summary).toBe('e1');
    expect(get(monitorStats).totalEvents).toBe(1000);
    expect(fs.callsOf('save_monitor_event')).toHaveLength(1001);
    expect(fs.calls[0].args.event).toMatchObject({ event_type: 'api', summary: 'e0', details: '{}', session_id: null, duration_ms: 1, agent_id: null, error: null });
  });

  it('does not store from another window', () => {
    const fs = installFakeShell({ save_monitor_event: () => null }, 'chat-detached');
    logMonitorEvent('hook', 'x');
    expect(get(monitorEvents)).toHaveLength(1);
    expect(fs.calls).toEqual([]);
  });

  it('averages the latency of api entries among the last 100', () => {
    installFakeShell({ save_monitor_event: () => null });
    logMonitorEvent('api', 'a', {}, { durationMs: 100 });
    logMonitorEvent('api', 'b', {}, { durationMs: 200 });
    for (let i = 0; i < 3; i++) logMonitorEvent('api', 'c');
    logMonitorEvent('error', 'e');
    expect(get(monitorStats)).toEqual({ totalEvents: 6, apiCalls: 5, errors: 1, avgLatencyMs: 60 });
    monitorFilter.set('error');
    expect(get(filteredMonitorEvents).map((e) => e.summary)).toEqual(['e']);
  });

  it('loads stored events oldest first; one bad details text empties only that row', async () => {
    const row = (id: string, ts: string, details: string | null) => ({
      id, timestamp: ts, event_type: 'tool', summary: id, details, agent_id: null, session_id: null, duration_ms: null, error: null
    });
    const fs = installFakeShell({
      load_monitor_events: () => [row('new', '2026-01-02T00:00:00Z', '{"a":1}'), row('bad', '2026-01-01T12:00:00Z', 'not json'), row('old', '2026-01-01T00:00:00Z', null)]
    });
    await loadMonitorEvents();
    expect(fs.calls).toEqual([{ cmd: 'load_monitor_events', args: { limit: 500 } }]);
    const list = get(monitorEvents);
    expect(list.map((e) => e.id)).toEqual(['old', 'bad', 'new']);
    expect(list.map((e) => e.details)).toEqual([{}, {}, { a: 1 }]);
    expect('agentId' in list[0]).toBe(false);
  });

  it('clearing empties the view even when the back end fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeShell({ clear_all_monitor_events: () => { throw new Error('db weg'); } });
    monitorEvents.set([{ id: 'x', timestamp: new Date(), type: 'api', summary: '', details: {} }]);
    selectedMonitorEventId.set('x');
    await clearMonitorEvents();
    expect(get(monitorEvents)).toEqual([]);
    expect(get(selectedMonitorEventId)).toBeNull();
    expect(console.warn).toHaveBeenCalledWith('Monitor-Events konnten nicht aus DB gelöscht werden:', 'db weg');
  });
});

describe('the context figure', () => {
  it('belongs to the shown session: another one starts without it', () => {
    currentSessionId.set('A');
    contextUsage.set({ inputTokens: 50000, outputTokens: 10, contextLimit: 200000 });
    expect(get(contextPercent)).toBe(25);
    currentSessionId.set('A');
    expect(get(contextUsage).inputTokens).toBe(50000);
    for (const next of ['B', null]) {
      contextUsage.set({ inputTokens: 50000, outputTokens: 10, contextLimit: 200000 });
      currentSessionId.set(next);
      expect(get(contextUsage)).toEqual({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
      expect(get(contextPercent)).toBe(0);
    }
  });
});
