import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import { liveNodes } from '$lib/components/agents/agent-rows';
import {
  addAgent,
  addSubagent,
  agentRoots,
  buildAgentTree,
  KEPT_FINISHED_AGENTS,
  olderAgents,
  setAgentStatus,
  type AgentNode,
  type AgentTreeNode,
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

describe('agents and tool calls over a long run', () => {
  const ids = (nodes: AgentNode[]): unknown[] =>
    nodes.map((n) => (n.children.length ? [n.agent.id, ids(n.children)] : n.agent.id));
  const treeIds = (nodes: AgentTreeNode[]): unknown[] =>
    nodes.map((n) => (n.children.length ? [n.agent.id, treeIds(n.children)] : n.agent.id));

  it('keeps the drawn tree in step with the list, its nodes staying as the agents change', () => {
    addAgent('main', 'm', { id: 'm' });
    let parent = 'm';
    for (let i = 0; i < 500; i++) parent = addSubagent(parent, 'explore', `s${i}`, { id: `s${i}` });
    addSubagent('m', 'plan', 'flach', { id: 'f' });
    addSubagent('niemand', 'plan', 'waise', { id: 'o' });
    expect(ids(agentRoots)).toEqual(treeIds(buildAgentTree(get(agents))));
    expect(get(agents).at(-3)!.depth).toBe(500);
    const deep = agentRoots[0].children[0].children[0];
    const list = get(agents);
    setAgentStatus('s1', 'stopped');
    startToolCall('s1', 'Read', {}, 't1');
    // the same list and the same node, with a changed record
    expect(get(agents)).toBe(list);
    expect(agentRoots[0].children[0].children[0]).toBe(deep);
    expect(deep.agent).toMatchObject({ id: 's1', status: 'stopped' });
    expect(deep.agent.toolCalls.map((t) => t.id)).toEqual(['t1']);
    expect(get(agentCount)).toMatchObject({ total: 503, active: 502, mainAgents: 1, subAgents: 502 });
    // "Nur aktive": a stopped agent stays while one below it is active
    const live = (n: AgentNode) => liveNodes(agentRoots).has(n);
    expect(live(deep)).toBe(true);
    for (let i = 1; i < 500; i++) setAgentStatus(`s${i}`, 'stopped');
    expect(live(deep)).toBe(false);
    expect(live(agentRoots[0])).toBe(true);
    // a list from outside is taken over, keeping the nodes of the records it still holds
    agents.update((l) => l.map((a) => ({ ...a, status: 'stopped' })));
    expect(agentRoots[0].children[0].children[0]).toBe(deep);
    expect(live(agentRoots[0])).toBe(false);
    expect(get(agentCount).active).toBe(0);
  });

  it('finishes tool calls in place, in the list and in their agent', () => {
    addAgent('main', 't', { id: 'a' });
    const calls = get(toolCalls);
    for (let i = 0; i < 3000; i++) startToolCall('a', 'Bash', { command: `c${i}` }, `t${i}`);
    for (let i = 0; i < 3000; i++) finishToolCall(`t${i}`, 'ok', i % 2 === 1);
    expect(get(toolCalls)).toBe(calls);
    expect(calls).toHaveLength(3000);
    expect(calls[2999]).toMatchObject({ id: 't2999', status: 'failed', result: 'ok' });
    const agent = get(agents)[0];
    expect(agent.toolCalls).toHaveLength(3000);
    expect(agent.toolCalls[2998]).toMatchObject({ id: 't2998', status: 'completed' });
  });

  it('keeps the finished agents of the last answers and counts the earlier ones', () => {
    for (let answer = 0; answer < 200; answer++) {
      addAgent('main', `Antwort ${answer}`, { id: `m${answer}` });
      addSubagent(`m${answer}`, 'explore', 'sub', { id: `s${answer}` });
      startToolCall(`m${answer}`, 'Read', {}, `t${answer}`);
      finishToolCall(`t${answer}`, 'ok');
      setAgentStatus(`s${answer}`, 'stopped');
      setAgentStatus(`m${answer}`, 'stopped');
    }
    const kept = get(agents);
    // the last answer's agents and at most KEPT_FINISHED_AGENTS before them
    expect(kept.length).toBeLessThanOrEqual(KEPT_FINISHED_AGENTS + 2);
    expect(kept.at(-1)!.id).toBe('s199');
    expect(kept[0].parentAgentId).toBeUndefined();
    expect(get(olderAgents).total + kept.length).toBe(400);
    expect(get(agentCount)).toMatchObject({ total: 400, mainAgents: 200, subAgents: 200, active: 0 });
    expect(ids(agentRoots)).toEqual(treeIds(buildAgentTree(kept)));
    // a running answer keeps all of its agents, however many finished before
    addAgent('main', 'läuft', { id: 'run' });
    for (let i = 0; i < 80; i++) setAgentStatus(addSubagent('run', 'explore', 'x', { id: `r${i}` }), 'stopped');
    addAgent('main', 'nächste', { id: 'next' });
    expect(get(agents).filter((a) => a.parentAgentId === 'run')).toHaveLength(80);
    // an empty list (another session) starts the count again
    agents.set([]);
    expect(get(olderAgents).total).toBe(0);
    expect(agentRoots).toHaveLength(0);
  });
});
