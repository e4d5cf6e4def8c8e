import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { agentMode, contextUsage, currentModel, currentSessionId, isProcessing, messageQueue, messages, sessionStats, stickyContextInfo, emptyStats, clearChatState } from '$lib/stores/app.svelte';
import { removeEventListeners, resetWiringState } from '$lib/stores/wiring.svelte';
import RootLayout from './RootLayout.svelte';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};
const children = createRawSnippet(() => ({ render: () => '<div class="page">Seite</div>' }));

let fs: FakeShell;
const idleState = { busy: false, stops: 0, agents: [], answer: null };
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    load_monitor_events: () => [],
    get_current_version: () => '0.1.0',
    get_current_model: () => 'rirova-vega-4-20250514',
    get_agent_mode: () => 'handlanger',
    init_sticky_context: () => ({ loaded: true, entries: 3, estimated_tokens: 420, has_user_info: true, has_project: false, credentials_count: 0, rules_count: 1 }),
    get_active_session: () => ({ id: 's1', title: 'T', token_input: 1200, token_output: 30, cost_usd: 0.0042, message_count: 2 }),
    load_messages: () => [{ id: 'm', session_id: 's1', role: 'user', content: 'Hallo', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' }],
    stop_all_agents: () => null,
    presentation_open: () => null,
    get_turn_state: () => idleState,
    ...extra
  });
}

beforeEach(() => {
  resetWiringState();
  clearChatState();
  currentSessionId.set(null);
  currentModel.set('');
  agentMode.set('solo');
  stickyContextInfo.set(null);
  sessionStats.set(emptyStats());
  contextUsage.set({ inputTokens: 0, outputTokens: 0, contextLimit: 200000 });
  messageQueue.set([]);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(async () => {
  cleanup();
  await removeEventListeners();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('root layout', () => {
  it('starts the wiring, asks what runs, then for version, model, mode, sticky context and the active session in order', async () => {
    let state!: (v: unknown) => void;
    shell({ get_turn_state: () => new Promise((r) => (state = r)) });
    render(RootLayout, { children });
    await flush();
    // until the page knows whether the agent works it says neither
    expect(screen.queryByText('Bereit')).toBeNull();
    expect(screen.queryByText('Arbeitet...')).toBeNull();
    expect(fs.readyCalls).toBe(0);
    state(idleState);
    await flush();
    expect(screen.getByText('Bereit')).toBeTruthy();
    expect(fs.commands()).toEqual([
      'load_monitor_events', 'get_turn_state', 'get_current_version', 'get_current_model', 'get_agent_mode', 'init_sticky_context',
      'get_active_session', 'load_messages'
    ]);
    // the window gives the page what arrived while it loaded once the wiring listens and knows what runs
    expect(fs.readyCalls).toBe(1);
    // the event wiring's nineteen, and the update dialog's two
    expect(fs.listenerCount()).toBe(21);
    expect(fs.listenerCount('update-progress')).toBe(1);
    expect(fs.listenerCount('update-preparing')).toBe(1);
    expect(screen.getByText('Seite')).toBeTruthy();
    expect(screen.getByText('v0.1.0')).toBeTruthy();
    expect(document.querySelector('.model-badge')!.textContent).toBe('Vega 4');
    expect(get(messages).map((m) => m.content)).toEqual(['Hallo']);
    const footer = document.querySelector('.footer')!.textContent!.replace(/\s+/g, ' ');
    expect(footer).toContain('📌 +420ctx');
    expect(footer).toContain('Token: 1,2k in / 30 out');
    expect(footer).toContain('Kosten: 0,4¢');
    expect(footer).toContain('2 Antworten');
    expect(document.querySelector('.mode-badge.mode-handlanger')!.textContent).toBe('👷 Handlanger');
  });

  it('shows defaults when the requests fail, and vdev in its faint form', async () => {
    const fail = () => { throw new Error('weg'); };
    shell({ get_current_version: fail, get_current_model: fail, get_agent_mode: () => 'solo', init_sticky_context: fail, get_active_session: () => null });
    render(RootLayout, { children });
    await flush();
    const badge = screen.getByText('vdev');
    expect(badge.classList.contains('dev')).toBe(true);
    const footer = document.querySelector('.footer')!.textContent!.replace(/\s+/g, ' ');
    expect(footer).toContain('Token: 0 in / 0 out');
    expect(footer).toContain('Kosten: 0$');
    expect(document.querySelector('.context-percent')).toBeNull();
    expect(document.querySelector('.mode-badge')).toBeNull();
    expect(document.querySelector('.model-badge')).toBeNull();
  });

  it.each([
    [120000, false, false],
    [122000, true, false],
    [160000, true, false],
    [162000, true, true]
  ])('context fill of %s tokens: warning %s, danger %s', async (tokens, warning, danger) => {
    shell();
    render(RootLayout, { children });
    await flush();
    contextUsage.set({ inputTokens: tokens, outputTokens: 0, contextLimit: 200000 });
    await tick();
    const el = document.querySelector('.context-percent')!;
    expect(el.classList.contains('warning')).toBe(warning);
    expect(el.classList.contains('danger')).toBe(danger);
  });

  it('Escape stops only while processing; the stop empties the queue', async () => {
    shell();
    render(RootLayout, { children });
    await flush();
    fs.reset();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(fs.calls).toEqual([]);
    isProcessing.set(true);
    messageQueue.set(['warte']);
    await tick();
    expect(screen.getByText('Arbeitet...')).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(fs.commands()).toEqual(['stop_all_agents']);
    expect(get(messageQueue)).toEqual([]);
    expect(get(isProcessing)).toBe(false);
    isProcessing.set(true);
    await tick();
    await fireEvent.click(screen.getByLabelText('Aktive Agents stoppen'));
    await flush();
    expect(fs.commands()).toEqual(['stop_all_agents', 'stop_all_agents']);
  });

  it('a page loaded while an answer streams takes it over: what arrived, then each piece once, saved in its session', async () => {
    const answer = { id: 'req-4', answer_id: 'ans-4', session_id: 's1', agent_id: 'agent-4', started_at: '2026-01-01T00:00:01.000Z', text: 'Anfang', pieces: 1 };
    shell({ get_turn_state: () => ({ busy: true, stops: 2, agents: [{ id: 'agent-4', agent_type: 'main', task: 'Frage' }], answer }) });
    render(RootLayout, { children });
    await flush();
    expect(get(isProcessing)).toBe(true);
    expect(screen.getByText('Arbeitet...')).toBeTruthy();
    expect(screen.getByLabelText('Aktive Agents stoppen')).toBeTruthy();
    expect(get(messages).map((m) => [m.id, m.content])).toEqual([['m', 'Hallo'], ['ans-4', 'Anfang']]);
    fs.reset();
    // the events held for the page while it loaded: the piece it took over is not added twice
    fs.fire('agent-started', { id: 'agent-4', turn: { id: 'req-4', answer_id: 'ans-4', session_id: 's1' } });
    fs.fire('rirova-text', { text: 'Anfang', piece: 0 });
    fs.fire('rirova-text', { text: ' und Rest', piece: 1 });
    fs.fire('rirova-result', { text: 'Anfang und Rest', session_id: 'ag', turn: { id: 'req-4', answer_id: 'ans-4', session_id: 's1' } });
    fs.fire('agent-stopped', { id: 'agent-4' });
    fs.fire('all-stopped', null);
    await flush();
    const saved = fs.callsOf('save_message').map((c) => (c.args as any).message);
    expect(saved.map((m) => [m.id, m.session_id, m.role, m.content])).toEqual([['ans-4', 's1', 'assistant', 'Anfang und Rest']]);
    expect(get(messages).map((m) => m.content)).toEqual(['Hallo', 'Anfang und Rest']);
    expect(get(isProcessing)).toBe(false);
  });

  it('a page loaded while a message waits for its answer shows Stop, and keeps the answer from its result', async () => {
    shell({ get_turn_state: () => ({ busy: true, stops: 0, agents: [{ id: 'agent-4', agent_type: 'main', task: 'Frage' }], answer: null }) });
    render(RootLayout, { children });
    await flush();
    expect(get(isProcessing)).toBe(true);
    expect(screen.getByLabelText('Aktive Agents stoppen')).toBeTruthy();
    fs.reset();
    fs.fire('rirova-result', { text: 'Ganze Antwort', session_id: 'ag', turn: { id: 'req-4', session_id: 's1' } });
    fs.fire('agent-stopped', { id: 'agent-4' });
    fs.fire('all-stopped', null);
    await flush();
    const saved = fs.callsOf('save_message').map((c) => (c.args as any).message);
    expect(saved.map((m) => [m.session_id, m.role, m.content])).toEqual([['s1', 'assistant', 'Ganze Antwort']]);
    expect(get(messages).map((m) => m.content)).toEqual(['Hallo', 'Ganze Antwort']);
    expect(get(isProcessing)).toBe(false);
  });

  it('a running status that an answer\'s end overtook is not taken up', async () => {
    let reply!: (v: unknown) => void;
    shell({ get_turn_state: () => new Promise((r) => (reply = r)) });
    render(RootLayout, { children });
    await flush();
    fs.fire('all-stopped', null);
    reply({ busy: true, stops: 0, agents: [{ id: 'agent-4', agent_type: 'main', task: '' }], answer: null });
    await flush();
    expect(get(isProcessing)).toBe(false);
  });
});
