import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import {
  agents,
  beginTurn,
  clearChatState,
  contextUsage,
  currentModel,
  currentSessionId,
  currentTool,
  isProcessing,
  messages,
  monitorEvents,
  processingPhase,
  sessionStats,
  toolCalls,
  emptyStats,
  activeKnowledgeHints,
  agentMode,
  heldQueue,
  loadSessionMessages,
  messageQueue,
  showQueue,
  type Session
} from './app.svelte';
import {
  initEventListeners,
  removeEventListeners,
  resetWiringState,
  sessionDeleted,
  STOPPED_MARK,
  WIRED_EVENTS
} from './wiring.svelte';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

function backend(extra: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    load_monitor_events: () => [],
    save_monitor_event: () => null,
    save_message: () => null,
    set_rirova_session_id: () => null,
    update_session_stats: () => null,
    fire_hooks: () => [],
    get_tool_hints: () => [],
    get_session_hints: () => '',
    detect_issue: () => null,
    track_error: () => [1, null],
    auto_save_error_pattern: () => 77,
    set_error_kb_pattern: () => null,
    get_session: (a) => stored[a.id as string] ?? null,
    ...extra
  };
}

// What the back end holds for each session: it has added an answer to its session before the result arrives.
let stored: Record<string, Partial<Session>> = {};

let fs: FakeShell;
async function start(label = 'main', extra: Record<string, Handler> = {}) {
  fs = installFakeShell(backend(extra), label);
  await initEventListeners();
  fs.reset();
}

beforeEach(() => {
  stored = {};
  clearChatState();
  resetWiringState();
  monitorEvents.set([]);
  currentSessionId.set(null);
  sessionStats.set(emptyStats());
  contextUsage.set({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
  currentTool.set(null);
  processingPhase.set('idle');
  activeKnowledgeHints.set([]);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(async () => {
  await removeEventListeners();
  removeFakeShell();
  vi.restoreAllMocks();
});

const answer = (f: FakeShell, text = 'Hallo Welt', agent = 'a1') => {
  f.fire('agent-started', { id: agent, type: 'Main Agent', task: 'Frage' });
  f.fire('rirova-text', { text: text.slice(0, 5) });
  f.fire('rirova-text', { text: text.slice(5) });
};

describe('starting the wiring', () => {
  it('loads the monitor log, registers the nineteen listeners once, and again only once after a restart', async () => {
    const f = installFakeShell(backend());
    await initEventListeners();
    expect(f.commands()).toEqual(['load_monitor_events']);
    expect(WIRED_EVENTS).toEqual([
      'bridge-ready', 'session-created', 'agent-started', 'agent-stopped', 'all-stopped', 'subagent-started',
      'subagent-stopped', 'tool-start', 'tool-end', 'rirova-text', 'rirova-result', 'agents-stopped', 'mode-changed', 'bridge-exited',
      'queue-changed', 'session-deleted', 'queued-message-sent', 'bridge-line-unreadable', 'monitor'
    ]);
    expect(f.listenerCount()).toBe(19);
    await initEventListeners();
    expect(f.listenerCount()).toBe(19);
    await removeEventListeners();
    expect(f.listenerCount()).toBe(0);
  });
});

describe('one answer in the main window', () => {
  it('streams, records the tool call, stores answer and agent session id, and shows the stored totals', async () => {
    await start();
    currentSessionId.set('s1');
    sessionStats.set({ totalTokensIn: 10, totalTokensOut: 5, totalCost: 0.5, messageCount: 1 });
    stored.s1 = { id: 's1', token_input: 1010, token_output: 55, cost_usd: 0.75, message_count: 2 };
    answer(fs);
    expect(get(isProcessing)).toBe(true);
    fs.fire('tool-start', { id: 't1', tool: 'Bash', input: { command: 'ls -la' } });
    expect(get(processingPhase)).toBe('tool-use');
    expect(get(currentTool)).toEqual({ tool: 'Bash', input: { command: 'ls -la' } });
    fs.fire('tool-end', { id: 't1', tool: 'Bash', success: true, output: 'ok' });
    fs.fire('rirova-result', { cost: 0.25, tokens: { input: 1000, output: 50 }, session_id: 'agent-s', model: 'rirova-orion-4-5', text: 'x' });
    await flush();
    fs.fire('agent-stopped', { id: 'a1' });
    fs.fire('all-stopped', null);
    await flush();

    expect(fs.commands()).toEqual(['fire_hooks', 'get_tool_hints', 'fire_hooks', 'save_message', 'set_rirova_session_id', 'get_session']);
    expect(JSON.parse(fs.calls[0].args.firings as string)).toEqual([{ event: 'PreToolUse', summary: '{"tool":"Bash","input":{"command":"ls -la"}}' }]);
    expect(fs.calls[1].args).toEqual({ tool: 'Bash', command: 'ls -la' });
    expect(JSON.parse(fs.calls[2].args.firings as string)).toEqual([{ event: 'PostToolUse', summary: '{"tool":"Bash","success":true,"hasOutput":true}' }]);
    expect(fs.calls[3].args.message).toMatchObject({ session_id: 's1', role: 'assistant', content: 'Hallo Welt', model: 'rirova-orion-4-5', agent_id: 'a1' });
    expect(fs.calls[4].args).toEqual({ sessionId: 's1', rirovaSessionId: 'agent-s' });
    expect(fs.calls[5].args).toEqual({ id: 's1' });
    expect(get(sessionStats)).toEqual({ totalTokensIn: 1010, totalTokensOut: 55, totalCost: 0.75, messageCount: 2 });

    const msgs = get(messages);
    expect(msgs).toHaveLength(1);
    expect(msgs[0]).toMatchObject({ role: 'assistant', content: 'Hallo Welt', agentId: 'a1' });
    expect(get(toolCalls)[0]).toMatchObject({ id: 't1', status: 'completed', agentId: 'a1' });
    expect(get(agents)[0]).toMatchObject({ type: 'main', status: 'stopped', task: 'Frage' });
    expect(get(isProcessing)).toBe(false);
    expect(get(processingPhase)).toBe('idle');
    expect(get(currentModel)).toBe('rirova-orion-4-5');
    expect(get(contextUsage)).toEqual({ inputTokens: 1000, outputTokens: 50, contextLimit: 200000 });
  });

  it('files the answer where the back end says it was asked, whatever this window shows or began', async () => {
    await start();
    currentSessionId.set('old');
    sessionStats.set({ totalTokensIn: 100, totalTokensOut: 10, totalCost: 1, messageCount: 3 });
    beginTurn();
    // the back end names the turn's session (another window asked in "asked")
    fs.fire('agent-started', { id: 'a1', turn: { id: 'req-7', session_id: 'asked' } });
    fs.fire('rirova-text', { text: 'Antwort' });
    expect(get(messages)).toEqual([]);
    // the user resumes another session while the answer streams
    currentSessionId.set('new');
    sessionStats.set({ totalTokensIn: 7, totalTokensOut: 7, totalCost: 0, messageCount: 1 });
    clearChatState();
    expect(get(isProcessing)).toBe(true);
    stored.asked = { id: 'asked', token_input: 20, token_output: 2, cost_usd: 0.5, message_count: 1 };
    fs.fire('rirova-result', { cost: 0.5, tokens: { input: 20, output: 2 }, session_id: 'agent-x', turn: { id: 'req-7', session_id: 'asked' } });
    await flush();
    expect(fs.commands()).toEqual(['save_message', 'set_rirova_session_id', 'get_session']);
    expect(fs.calls[0].args.message).toMatchObject({ session_id: 'asked', content: 'Antwort' });
    expect(fs.calls[1].args).toEqual({ sessionId: 'asked', rirovaSessionId: 'agent-x' });
    // nothing is written or added to the shown session; the back end counted the answer where it belongs
    expect(get(sessionStats)).toEqual({ totalTokensIn: 7, totalTokensOut: 7, totalCost: 0, messageCount: 1 });
    expect(get(messages)).toEqual([]);
  });

  it('without the back end\'s note, and without an agent session id, adds to the stored totals of the session asked in', async () => {
    await start();
    currentSessionId.set('old');
    beginTurn();
    answer(fs, 'Alte Antwort');
    currentSessionId.set('new');
    clearChatState();
    stored.old = { id: 'old', token_input: 100, token_output: 10, cost_usd: 1, message_count: 3 };
    fs.fire('rirova-result', { cost: 0.5, tokens: { input: 20, output: 2 } });
    await flush();
    expect(fs.commands()).toEqual(['save_message', 'get_session', 'update_session_stats']);
    expect(fs.calls[0].args.message).toMatchObject({ session_id: 'old', content: 'Alte Antwort' });
    expect(fs.calls[2].args).toEqual({ sessionId: 'old', tokenInput: 120, tokenOutput: 12, costUsd: 1.5, messageCount: 4 });
  });

  it('keeps nothing of an answer whose session was deleted, stopped or finished', async () => {
    await start();
    currentSessionId.set('gone');
    beginTurn();
    fs.fire('agent-started', { id: 'a1', turn: { id: 'req-1', session_id: 'gone' } });
    fs.fire('rirova-text', { text: 'halb' });
    sessionDeleted('gone');
    currentSessionId.set(null);
    clearChatState();
    fs.fire('agent-stopped', { id: 'a1' });
    fs.fire('rirova-result', { cost: 1, tokens: { input: 1, output: 1 }, session_id: 'x', text: 'ganz', turn: { id: 'req-1', session_id: 'gone' } });
    fs.fire('all-stopped', null);
    await flush();
    expect(fs.commands()).toEqual([]);
    expect(get(isProcessing)).toBe(false);
  });

  it('a further agent of an answer to a left session does not show up in the new one', async () => {
    await start();
    currentSessionId.set('old');
    beginTurn();
    answer(fs, 'Teil eins');
    currentSessionId.set('new');
    clearChatState();
    fs.fire('agent-started', { id: 'a2' });
    fs.fire('rirova-text', { text: 'Teil zwei' });
    fs.fire('rirova-result', { text: '' });
    await flush();
    expect(get(messages)).toEqual([]);
    expect(fs.callsOf('save_message')[0].args.message).toMatchObject({ session_id: 'old', content: 'Teil zwei' });
  });

  it('saves the payload text when nothing streamed, and nothing when both are blank', async () => {
    await start();
    currentSessionId.set('s');
    fs.fire('agent-started', { id: 'a' });
    fs.fire('rirova-result', { text: 'Endtext' });
    await flush();
    expect(fs.callsOf('save_message')[0].args.message).toMatchObject({ content: 'Endtext' });
    fs.fire('agent-stopped', { id: 'a' });
    fs.reset();
    fs.fire('agent-started', { id: 'b' });
    fs.fire('rirova-text', { text: '  ' });
    fs.fire('rirova-result', { text: '' });
    await flush();
    expect(fs.commands()).toEqual([]);
  });

  it('with only an agent session id stores that and leaves the totals alone', async () => {
    await start();
    currentSessionId.set('s');
    fs.fire('rirova-result', { session_id: 'x' });
    await flush();
    expect(fs.commands()).toEqual(['set_rirova_session_id']);
    expect(get(sessionStats)).toEqual(emptyStats());
    // one the bridge names but the back end filed in no session (its turn is not open) goes nowhere
    fs.reset();
    fs.fire('rirova-result', { session_id: 'y', requestId: 'req-9', cost: 0.5, tokens: { input: 3, output: 4 } });
    await flush();
    expect(fs.commands()).toEqual([]);
  });

  it('a second agent start opens a new message; the first keeps its text; late text is dropped', async () => {
    await start();
    fs.fire('rirova-text', { text: 'vorher' });
    fs.fire('agent-started', { id: 'a' });
    fs.fire('rirova-text', { text: 'eins' });
    fs.fire('agent-started', { id: 'b' });
    fs.fire('rirova-text', { text: 'zwei' });
    expect(get(messages).map((m) => m.content)).toEqual(['eins', 'zwei']);
    fs.fire('agent-stopped', { id: 'a' });
    expect(get(isProcessing)).toBe(true);
    fs.fire('agent-stopped', { id: 'b' });
    expect(get(isProcessing)).toBe(false);
    fs.fire('rirova-text', { text: 'danach' });
    expect(get(messages).map((m) => m.content)).toEqual(['eins', 'zwei']);
  });
});

describe('the growing answer', () => {
  it('is drawn on a clock: its first text at once, then at most every 100 ms, also after a block, at once at its end', async () => {
    await start();
    currentSessionId.set('s');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    // every write of the list, as the answer's content then
    const drawn: string[] = [];
    const stop = messages.subscribe((l) => {
      const a = l.find((m) => m.role === 'assistant');
      if (a) drawn.push(a.content);
    });
    try {
      fs.fire('agent-started', { id: 'a' });
      fs.fire('rirova-text', { text: 'Erste ' });
      for (const w of ['zwei ', 'drei ', 'vier ']) fs.fire('rirova-text', { text: w });
      vi.advanceTimersByTime(99);
      expect(drawn).toEqual(['', 'Erste ']);
      vi.advanceTimersByTime(1);
      expect(drawn.at(-1)).toBe('Erste zwei drei vier ');
      fs.fire('rirova-text', { text: 'Ende.\n' });
      fs.fire('rirova-text', { text: '\n' });
      // a finished block waits for the clock like any other piece
      vi.advanceTimersByTime(99);
      expect(drawn.at(-1)).toBe('Erste zwei drei vier ');
      vi.advanceTimersByTime(1);
      expect(drawn.at(-1)).toBe('Erste zwei drei vier Ende.\n\n');
      fs.fire('rirova-text', { text: 'Rest' });
      fs.fire('rirova-result', {});
      expect(drawn).toEqual(['', 'Erste ', 'Erste zwei drei vier ', 'Erste zwei drei vier Ende.\n\n', 'Erste zwei drei vier Ende.\n\nRest', 'Erste zwei drei vier Ende.\n\nRest']);
    } finally {
      stop();
      vi.useRealTimers();
    }
    await flush();
    expect(fs.callsOf('save_message')[0].args.message).toMatchObject({ content: 'Erste zwei drei vier Ende.\n\nRest' });
  });

  it('what has not been drawn yet is shown when its agent, or another one, stops or starts', async () => {
    await start();
    for (const [end, payload] of [
      ['agent-stopped', { id: 'x' }],
      ['agent-started', { id: 'b' }],
      ['all-stopped', null]
    ] as const) {
      clearChatState();
      fs.fire('agent-started', { id: 'a' });
      fs.fire('rirova-text', { text: 'eins ' });
      fs.fire('rirova-text', { text: 'zwei' });
      fs.fire(end, payload);
      expect(get(messages)[0].content, end).toMatch(/^eins zwei/);
      resetWiringState();
    }
  });
});

describe('a stopped answer', () => {
  const saved = () => fs.callsOf('save_message').map((c) => (c.args as any).message);

  it('is stored with what arrived, marked as stopped, in the session it was asked in, once', async () => {
    await start();
    currentSessionId.set('s1');
    beginTurn();
    answer(fs, 'Halbe Antwort');
    currentSessionId.set('s2');
    fs.fire('agents-stopped', null);
    await flush();
    expect(saved()).toEqual([
      expect.objectContaining({ session_id: 's1', role: 'assistant', content: 'Halbe Antwort' + STOPPED_MARK, agent_id: 'a1' })
    ]);
    // the stored record keeps its shape
    expect(Object.keys(saved()[0])).toEqual(['id', 'session_id', 'role', 'content', 'model', 'agent_id', 'timestamp']);
    fs.fire('agent-stopped', { id: 'a1' });
    fs.fire('all-stopped', null);
    await flush();
    expect(saved()).toHaveLength(1);
  });

  it('a finished answer is not marked by the stop events after it; an empty one is not stored', async () => {
    await start();
    currentSessionId.set('s1');
    beginTurn();
    answer(fs, 'Ganze Antwort');
    fs.fire('rirova-result', { text: 'Ganze Antwort' });
    fs.fire('agent-stopped', { id: 'a1' });
    fs.fire('all-stopped', null);
    fs.fire('agents-stopped', null);
    await flush();
    expect(saved().map((m) => m.content)).toEqual(['Ganze Antwort']);

    fs.fire('agent-started', { id: 'a2' });
    fs.fire('agents-stopped', null);
    await flush();
    expect(saved()).toHaveLength(1);
  });
});

describe('agents and tool calls', () => {
  it('sub-agents, a tool call without an active agent, and the two stop events', async () => {
    await start();
    fs.fire('tool-start', { id: 'x', tool: 'Read' });
    expect(get(toolCalls)).toEqual([]);
    expect(fs.callsOf('fire_hooks')).toHaveLength(1);
    fs.fire('agent-started', { id: 'm', type: 'weird' });
    fs.fire('subagent-started', { id: 's', parentAgentId: 'm', depth: 9 });
    expect(get(agents).map((a) => [a.type, a.task, a.depth])).toEqual([['explore', 'Verarbeite...', 0], ['explore', 'Subagent-Aufgabe', 1]]);
    expect(get(processingPhase)).toBe('subagent');
    fs.fire('tool-start', { id: 't', tool: 'Read', input: { file_path: '/a/b.txt' } });
    expect(fs.callsOf('get_tool_hints').at(-1)!.args).toEqual({ tool: 'Read', command: '/a/b.txt' });
    fs.fire('subagent-stopped', { id: 's', success: true });
    expect(get(isProcessing)).toBe(true);
    fs.fire('all-stopped', null);
    expect(get(toolCalls)).toHaveLength(1);
    expect(get(agents).every((a) => a.status === 'stopped')).toBe(true);
    fs.fire('agents-stopped', null);
    expect(get(toolCalls)).toEqual([]);
    fs.fire('mode-changed', { mode: 'experten' });
    expect(get(agentMode)).toBe('experten');
  });

  it('a bridge that ends mid-answer ends the work and says so in the chat', async () => {
    await start();
    currentSessionId.set('s1');
    fs.fire('agent-started', { id: 'm' });
    fs.fire('rirova-text', { text: 'halb' });
    fs.fire('tool-start', { id: 't', tool: 'Read' });
    expect(get(isProcessing)).toBe(true);
    // the back end stored the notice in the session of the broken answer
    const notice = { id: 'n1', session_id: 's1', timestamp: '2026-01-01T12:00:00.000Z' };
    fs.fire('bridge-exited', { status: 'signal: 9 (SIGKILL)', message: 'Die Verbindung zum Agenten ist abgebrochen.', notice });
    expect(get(isProcessing)).toBe(false);
    expect(get(processingPhase)).toBe('idle');
    expect(get(agents).every((a) => a.status === 'stopped')).toBe(true);
    expect(get(toolCalls)).toEqual([]);
    // what arrived stays, marked as cut off, and is stored so
    expect(get(messages).map((m) => [m.role, m.content])).toEqual([
      ['assistant', 'halb' + STOPPED_MARK],
      ['system', '⚠️ Die Verbindung zum Agenten ist abgebrochen.']
    ]);
    await flush();
    expect(fs.callsOf('save_message').map((c) => (c.args as any).message.content)).toContain('halb' + STOPPED_MARK);
    fs.fire('rirova-text', { text: 'nichts mehr' });
    expect(get(messages)).toHaveLength(2);
    // the notice is not stored again by this window
    expect(fs.callsOf('save_message').map((c) => (c.args as any).message.role)).not.toContain('system');
  });

  it("a bridge that ends while another session's answer runs leaves no notice in the session shown", async () => {
    await start();
    currentSessionId.set('s2');
    fs.fire('agent-started', { id: 'm', turn: { id: 'req-1', answer_id: 'x1', session_id: 's1' } });
    fs.fire('rirova-text', { text: 'in s1' });
    const notice = { id: 'n1', session_id: 's1', timestamp: '2026-01-01T12:00:00.000Z' };
    fs.fire('bridge-exited', { status: 'signal: 9 (SIGKILL)', message: 'Die Verbindung zum Agenten ist abgebrochen.', notice });
    await flush();
    expect(get(messages)).toEqual([]);
    expect(fs.callsOf('save_message').map((c) => (c.args as any).message.session_id)).toEqual(['s1']);
  });

  it('keeps knowledge hints from a tool start', async () => {
    await start('main', { get_tool_hints: () => [{ title: 'Tipp' }] });
    fs.fire('tool-start', { id: 't', tool: 'Bash', input: 'kein Objekt' });
    await flush();
    expect(fs.callsOf('get_tool_hints')[0].args).toEqual({ tool: 'Bash' });
    expect(get(activeKnowledgeHints)).toEqual([{ title: 'Tipp' }]);
  });
});

describe('failed tool calls', () => {
  it('the third failure with one signature saves one pattern and links it; the fourth only counts', async () => {
    const counts = new Map<string, number>();
    const kb = new Map<string, number>();
    await start('main', {
      track_error: (a) => {
        const h = a.errorHash as string;
        counts.set(h, (counts.get(h) ?? 0) + 1);
        return [counts.get(h), kb.get(h) ?? null];
      },
      set_error_kb_pattern: (a) => {
        kb.set(a.errorHash as string, a.kbPatternId as number);
        return null;
      }
    });
    for (let i = 0; i < 4; i++) {
      fs.fire('tool-end', { id: `t${i}`, tool: 'Bash', success: false, output: `Fehler in /tmp/run${i}/x.log Zeile ${i}` });
      await flush();
    }
    expect(fs.callsOf('detect_issue')).toHaveLength(4);
    expect(fs.callsOf('track_error')).toHaveLength(4);
    expect(fs.callsOf('auto_save_error_pattern')).toHaveLength(1);
    expect(fs.callsOf('auto_save_error_pattern')[0].args).toMatchObject({ tool: 'Bash', occurrenceCount: 3 });
    expect(fs.callsOf('set_error_kb_pattern')[0].args.kbPatternId).toBe(77);
    expect(get(monitorEvents).map((e) => e.summary)).toEqual(['Auto-Pattern erstellt: KB #77 (3x Bash)']);
  });

  it('a missing success counts as failure; a known issue is logged; successes are not tracked', async () => {
    await start('main', { detect_issue: () => ({ id: 'p1', name: 'Port belegt', description: 'd', new_approach: 'n' }) });
    fs.fire('tool-end', { id: 't', tool: 'Bash', output: 'EADDRINUSE' });
    fs.fire('tool-end', { id: 'u', tool: 'Bash', success: true, output: 'fine' });
    fs.fire('tool-end', { id: 'v', success: false, output: '' });
    await flush();
    expect(fs.callsOf('detect_issue').map((c) => c.args)).toEqual([{ errorMessage: 'EADDRINUSE', context: 'Bash' }]);
    expect(fs.callsOf('track_error')).toHaveLength(1);
    const entry = get(monitorEvents).find((e) => e.type === 'error')!;
    expect(entry.summary).toBe('Bekanntes Problem: Port belegt');
    expect(entry.details).toEqual({ patternId: 'p1', beschreibung: 'd', loesung: 'n', toolId: 't', tool: 'Bash', fehlerAuszug: 'EADDRINUSE' });
  });

  it('cuts the output it sends before an emoji, never through it (a lone half would refuse the call)', async () => {
    await start('main', { detect_issue: () => ({ id: 'p1', name: 'n', description: 'd', new_approach: 'a' }) });
    // the monitor's excerpt ends at unit 200, the tracked text at unit 1,000: both in the middle of an emoji
    const output = `${'x'.repeat(199)}🤖${'y'.repeat(798)}🤖 Rest`;
    fs.fire('tool-end', { id: 't', tool: 'Bash', success: false, output });
    await flush();
    expect(fs.callsOf('track_error')[0].args.errorMessage).toBe(output.slice(0, 999));
    const entry = get(monitorEvents).find((e) => e.type === 'error')!;
    expect((entry.details as Record<string, unknown>).fehlerAuszug).toBe('x'.repeat(199));
  });
});

describe('other windows', () => {
  it('follow the stream but store, fire and track nothing', async () => {
    await start('chat-detached');
    currentSessionId.set('s1');
    stored.s1 = { id: 's1', token_input: 5, token_output: 5, cost_usd: 0.1, message_count: 1 };
    fs.fire('session-created', { id: 's1' });
    answer(fs);
    fs.fire('tool-start', { id: 't', tool: 'Bash', input: { command: 'x' } });
    fs.fire('tool-end', { id: 't', tool: 'Bash', success: false, output: 'boom' });
    fs.fire('rirova-result', { cost: 0.1, tokens: { input: 5, output: 5 }, session_id: 'a' });
    fs.fire('monitor', { type: 'api', summary: 'call', durationMs: 3 });
    await flush();
    // it reads the stored totals, as the main window does
    expect(fs.commands()).toEqual(['get_tool_hints', 'get_session']);
    expect(get(messages)[0].content).toBe('Hallo Welt');
    expect(get(sessionStats).messageCount).toBe(1);
    expect(get(monitorEvents)).toHaveLength(1);
  });

  it('the main window fires the session hook and loads hints on session-created', async () => {
    await start('main', { get_session_hints: () => 'x'.repeat(10) });
    fs.fire('session-created', { id: 's9' });
    await flush();
    expect(fs.commands()).toEqual(['fire_hooks', 'get_session_hints', 'save_monitor_event']);
    expect(JSON.parse(fs.calls[0].args.firings as string)).toEqual([{ event: 'SessionStart', summary: '{"sessionId":"s9"}' }]);
    expect(fs.calls[1].args).toEqual({ projectName: null });
    expect(get(monitorEvents)[0]).toMatchObject({ type: 'hook', summary: 'Proaktive KB-Hints geladen (~3 Token)', details: { projectName: null, hintSize: 10 } });
  });
});

describe('one answer, one id', () => {
  const turn = { id: 'req-1', answer_id: 'ans-1', started_at: '2026-01-01T10:00:00.000Z', session_id: 's1' };

  it('the window that streamed it and one opened during it store it under the id and time of its turn', async () => {
    await start('main');
    currentSessionId.set('s1');
    fs.fire('agent-started', { id: 'a1', turn });
    fs.fire('rirova-text', { text: 'Hallo' });
    fs.fire('rirova-result', { text: 'Hallo', session_id: 'x', turn });
    await flush();
    const streamed = fs.callsOf('save_message').map((c) => c.args.message);
    expect(streamed).toEqual([expect.objectContaining({ id: 'ans-1', timestamp: turn.started_at, session_id: 's1', content: 'Hallo' })]);

    // a page loaded while it ran keeps it from the result's text: the same row
    await removeEventListeners();
    resetWiringState();
    clearChatState();
    await start('main');
    currentSessionId.set('s1');
    fs.fire('rirova-result', { text: 'Hallo', session_id: 'x', turn });
    await flush();
    const pick = (m: any) => [m.id, m.timestamp, m.session_id, m.content];
    expect(fs.callsOf('save_message').map((c) => pick(c.args.message))).toEqual(streamed.map(pick));
  });

  it('a model the user chose during the answer stays chosen', async () => {
    await start('main');
    currentSessionId.set('s1');
    currentModel.set('orion');
    fs.fire('agent-started', { id: 'a1', turn });
    currentModel.set('lyra');
    fs.fire('rirova-result', { text: 'x', model: 'orion', turn });
    await flush();
    expect(get(currentModel)).toBe('lyra');
  });

  it('the connection-lost notice stored by the back end is shown under its id, before the waiting texts', async () => {
    await start('main');
    currentSessionId.set('s1');
    messages.set([{ id: 'q1', role: 'user', content: 'wartet', timestamp: new Date(), queued: true }]);
    fs.fire('bridge-exited', {
      status: 'signal: 9 (SIGKILL)',
      message: 'Die Verbindung zum Agenten ist abgebrochen.',
      notice: { id: 'n1', session_id: 's1', timestamp: '2026-01-01T10:00:00.000Z' }
    });
    expect(get(messages).map((m) => [m.id, m.role])).toEqual([
      ['n1', 'system'],
      ['q1', 'user']
    ]);
    // in another session it is this window's own notice
    currentSessionId.set('s2');
    messages.set([]);
    fs.fire('bridge-exited', { status: 'x', message: 'weg', notice: { id: 'n2', session_id: 's1', timestamp: '2026-01-01T10:00:00.000Z' } });
    expect(get(messages).map((m) => m.id)).not.toContain('n2');
  });
});

describe('sending while the wiring starts', () => {
  it('waits for the listeners before the message goes out', async () => {
    let release!: (v: unknown) => void;
    const f = installFakeShell(backend({ load_monitor_events: () => new Promise((r) => (release = r)), send_message: () => 'ok' }));
    const { sendText } = await import('$lib/components/chat/chat-actions');
    currentSessionId.set('s');
    const init = initEventListeners();
    const send = sendText('frage');
    await flush();
    expect(f.commands().sort()).toEqual(['load_monitor_events', 'save_message']);
    release([]);
    await init;
    await send;
    expect(f.commands().at(-1)).toBe('send_message');
    expect(f.callsOf('send_message')).toHaveLength(1);
    expect(f.listenerCount()).toBe(19);
  });
});

describe('payloads that do not fit', () => {
  // Each event as the bridge could pass it through: members of the wrong kind, or no object at all.
  const odd: [string, unknown][] = [
    ['session-created', { id: 7 }],
    ['agent-started', { id: { x: 1 }, type: 3, task: ['a'], model: 4.5 }],
    ['agent-stopped', 'a1'],
    ['subagent-started', { id: 's', parentAgentId: 9, type: null, task: false, model: {} }],
    ['subagent-stopped', { id: 1, success: 'ja' }],
    ['tool-start', { id: 5, tool: 42, input: 'ls' }],
    ['tool-end', { id: 5, tool: [], success: 'true', output: { lines: 3 } }],
    ['rirova-text', { text: 12 }],
    ['rirova-result', { cost: '0.5', tokens: { input: '100', output: null }, session_id: 3, model: 8, text: {} }],
    ['rirova-result', { tokens: [1, 2] }],
    ['mode-changed', { mode: 2 }],
    ['monitor', { type: 404, summary: 'Zahl als Typ' }],
    ['monitor', { type: 'api' }],
    ['monitor', 17],
    ['monitor', [1, 2]]
  ];

  it('changes no store into a wrong kind and leaves every later valid event working', async () => {
    await start();
    currentSessionId.set('s1');
    agentMode.set('solo');
    currentModel.set('');
    for (const [event, payload] of odd) expect(() => fs.fire(event, payload), event).not.toThrow();
    await flush();

    expect(get(monitorEvents)).toEqual([]);
    expect(get(agentMode)).toBe('solo');
    expect(get(currentModel)).toBe('');
    for (const a of get(agents)) {
      expect(typeof a.id).toBe('string');
      expect(typeof a.task).toBe('string');
      expect(a.model === undefined || typeof a.model === 'string').toBe(true);
    }
    // a tokens object without counts still marks an answer; a tokens array is no tokens object
    expect(get(sessionStats)).toEqual({ totalTokensIn: 0, totalTokensOut: 0, totalCost: 0, messageCount: 1 });
    for (const m of get(messages)) expect(typeof m.content).toBe('string');
    expect(fs.callsOf('save_monitor_event')).toEqual([]);
    expect(fs.callsOf('update_session_stats').map((c) => c.args)).toEqual([
      { sessionId: 's1', tokenInput: 0, tokenOutput: 0, costUsd: 0, messageCount: 1 }
    ]);
    expect(vi.mocked(console.warn).mock.calls.map((c) => String(c[0]))).toContain('Event monitor: type ist kein Text, ignoriert:');

    fs.fire('monitor', { type: 'tool', summary: 'gültig', durationMs: 12 });
    fs.fire('mode-changed', { mode: 'auto' });
    expect(get(monitorEvents)).toMatchObject([{ type: 'tool', summary: 'gültig', durationMs: 12, details: {} }]);
    expect(get(agentMode)).toBe('auto');
  });

  it('looks tool hints up by text only', async () => {
    await start();
    fs.fire('tool-start', { id: 't1', tool: 'Bash', input: { command: 5, file_path: '/a/b.ts' } });
    fs.fire('tool-start', { id: 't2', tool: 'Bash', input: { command: ['ls'] } });
    await flush();
    expect(fs.callsOf('get_tool_hints').map((c) => c.args)).toEqual([{ tool: 'Bash', command: '/a/b.ts' }, { tool: 'Bash' }]);
  });
});

describe('the running answer is part of its session', () => {
  // What the store holds per session, as load_messages gives it.
  let rows: Record<string, { id: string; session_id: string; role: string; content: string; model: null; agent_id: null; timestamp: string }[]>;
  const row = (session: string, id: string, role: string, content: string) => ({
    id, session_id: session, role, content, model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z'
  });
  // what the back end's queues hold: the chat reads the shown session's at each switch
  let waiting: Record<string, { id: string; content: string; session_id: string }[]>;
  let version = 0;
  const open = async (session: string) => {
    currentSessionId.set(session);
    clearChatState();
    showQueue(session, waiting[session] ?? [], ++version);
    await loadSessionMessages(session);
  };
  const shown = () => get(messages).map((m) => [m.role, m.content, !!m.queued]);

  beforeEach(async () => {
    rows = { s1: [row('s1', 'q1', 'user', 'Frage')], s2: [row('s2', 'o1', 'user', 'Andere')] };
    waiting = {};
    await start('main', { load_messages: (a) => ({ messages: rows[a.sessionId as string] ?? [], total: (rows[a.sessionId as string] ?? []).length }) });
  });

  it.each([
    ['while it streams', false],
    ['after it ended', true]
  ])('S1 → S2 → S1 %s shows question, answer and the waiting text in their order', async (_, ended) => {
    await open('s1');
    fs.fire('agent-started', { id: 'a1', turn: { id: 'req-1', answer_id: 'ans-1', session_id: 's1' } });
    fs.fire('rirova-text', { text: 'Erster Teil', piece: 0 });
    waiting.s1 = [{ id: 'w1', content: 'Wartet', session_id: 's1' }];
    showQueue('s1', waiting.s1, ++version);
    await open('s2');
    expect(shown()).toEqual([['user', 'Andere', false]]);
    fs.fire('rirova-text', { text: ', zweiter Teil', piece: 1 });
    if (ended) {
      fs.fire('rirova-result', { session_id: 'ag', turn: { id: 'req-1', answer_id: 'ans-1', session_id: 's1' } });
      await flush();
      // saved under its id, in its session, though another one is shown
      expect(fs.callsOf('save_message').map((c) => (c.args as any).message)).toMatchObject([
        { id: 'ans-1', session_id: 's1', content: 'Erster Teil, zweiter Teil' }
      ]);
      rows.s1.push(row('s1', 'ans-1', 'assistant', 'Erster Teil, zweiter Teil'));
      fs.fire('agent-stopped', { id: 'a1' });
      fs.fire('all-stopped', {});
    }
    await open('s1');
    expect(shown()).toEqual([
      ['user', 'Frage', false],
      ['assistant', 'Erster Teil, zweiter Teil', false],
      ['user', 'Wartet', true]
    ]);
    if (ended) return;
    // the drawing goes on in the list shown again, and the result lands there
    fs.fire('rirova-text', { text: ', dritter', piece: 2 });
    fs.fire('rirova-result', { session_id: 'ag', turn: { id: 'req-1', answer_id: 'ans-1', session_id: 's1' } });
    await flush();
    expect(shown()[1]).toEqual(['assistant', 'Erster Teil, zweiter Teil, dritter', false]);
    expect(get(messages).filter((m) => m.role === 'assistant')).toHaveLength(1);
  });

  it('a list of the queue older than the one shown is not shown, and the held texts have their own count', async () => {
    await open('s1');
    showQueue('s1', [{ id: 'w1', content: 'eins' }, { id: 'w2', content: 'zwei' }], version + 2);
    // the reply to an earlier call arrives after the event of the later change
    showQueue('s1', [{ id: 'w1', content: 'eins' }], version + 1);
    expect(get(messageQueue)).toEqual(['eins', 'zwei']);
    // the stop empties every session's queue but the texts kept by the last quit (listed for all sessions)
    fs.fire('queue-changed', { session_id: null, version: version + 3, texts: [
      { id: 'k1', content: 'aufbewahrt', session_id: 's1', held: true },
      { id: 'k2', content: 'anderswo', session_id: 's2', held: true }
    ] });
    expect(get(messageQueue)).toEqual([]);
    expect(get(heldQueue)).toBe(1);
    expect(shown()).toEqual([['user', 'Frage', false], ['user', 'aufbewahrt', true]]);
  });

  it('a session deleted elsewhere: the detached window leaves it and says so; nothing of its answer is kept', async () => {
    await removeEventListeners();
    removeFakeShell();
    await start('chat-detached', { load_messages: () => ({ messages: rows.s1, total: 1 }) });
    await open('s1');
    fs.fire('agent-started', { id: 'a1', turn: { id: 'req-1', answer_id: 'ans-1', session_id: 's1' } });
    fs.fire('rirova-text', { text: 'halb', piece: 0 });
    fs.fire('session-deleted', { id: 's1' });
    expect(get(currentSessionId)).toBeNull();
    expect(shown()).toEqual([['system', '⚠️ Diese Session wurde im Hauptfenster gelöscht. Was du jetzt schreibst, beginnt eine neue Session.', false]]);
    fs.fire('all-stopped', {});
    await flush();
    expect(fs.callsOf('save_message')).toEqual([]);
  });
});
