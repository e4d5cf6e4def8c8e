// Every listener of the main window and the presentation window against payloads that do not fit: the
// agent can pass any JSON value through the bridge. Nothing may throw, no panel may fail, every tab still
// shows its own panel afterwards, and valid events that follow still arrive.
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import { agentMode, chatDetached, clearChatState, currentSessionId, monitorEvents } from '$lib/stores/app.svelte';
import { EVENT_SHAPES } from '$lib/stores/payloads';
import { removeEventListeners } from '$lib/stores/wiring.svelte';
import PresentationPage from '$lib/components/presentation/PresentationPage.svelte';
import WholeWindow from './fixtures/WholeWindow.svelte';
import { MIDDLE_TABS, RIGHT_TABS } from './tabs';

const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};
const PANEL_WAIT = { timeout: 10_000 };

// Values of every JSON kind, texts that are names of an object's own machinery among them, and an object
// that cannot be turned into text by String().
const ODD_VALUES: unknown[] = JSON.parse(
  '[null, 0, -1.5, 1e308, true, false, "", "x", "toString", "__proto__", "constructor", [], [1, "a", null], {}, {"toString": 1, "valueOf": 1}, {"a": {"b": [1]}}]'
);

// Every member any listener reads, the wiring's and the components' own.
const MEMBERS = [
  ...new Set([
    ...Object.values(EVENT_SHAPES).flatMap((s) => Object.keys(s)),
    'panel', 'tab', 'downloaded', 'total', 'percent', 'content', 'title', 'language', 'event', 'hooks'
  ])
];
// What the members that take any value are read for in turn: tool arguments and outputs.
const INNER = ['command', 'file_path', 'pattern', 'url', 'description', 'prompt', 'input', 'output'];

/** The payloads one event gets: each odd value as the whole payload, in every member, and inside the open members. */
function oddPayloads(): unknown[] {
  const out: unknown[] = [];
  for (const v of ODD_VALUES) {
    out.push(v);
    out.push(Object.fromEntries(MEMBERS.map((k) => [k, v])));
    const inner = Object.fromEntries(INNER.map((k) => [k, v]));
    out.push({ id: 'odd', tool: 'Bash', type: 'main', input: inner, output: inner, details: inner, tokens: inner });
  }
  return JSON.parse(JSON.stringify(out));
}

// How each tab's panel is told apart from the others.
const PANEL_OF: Record<string, string> = {
  activity: '.activity-panel',
  monitor: '.monitor-panel',
  perf: '.performance-panel',
  knowledge: '.panel-header',
  memory: '.panel-header',
  audit: '.panel-header',
  programs: '.programs',
  agents: '.agent-view',
  voice: '.voice-panel',
  context: '.context-panel',
  hooks: '.hooks-panel',
  guards: '.panel-header',
  settings: '.settings-panel'
};
const HEADER_OF: Record<string, string> = {
  knowledge: 'Wissensbasis',
  memory: 'Gedächtnis',
  audit: 'Änderungshistorie',
  guards: 'Guard-Rails'
};

let fs: FakeShell;
beforeEach(() => {
  clearChatState();
  chatDetached.set(false);
  currentSessionId.set(null);
  agentMode.set('solo');
  monitorEvents.set([]);
  localStorage.clear();
  for (const level of ['log', 'debug', 'warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(async () => {
  cleanup();
  await removeEventListeners();
  removeFakeShell();
  vi.restoreAllMocks();
});

/** Console errors that say a handler or a panel tripped (failed commands of the stand-in are expected). */
const trips = () =>
  vi
    .mocked(console.error)
    .mock.calls.filter((c) => /^Event |Panel ausgefallen/.test(String(c[0])))
    .map((c) => c.map((x) => (x instanceof Error ? x.message : String(x))).join(' '));

describe('odd event payloads', () => {
  it('the main window: every listener takes every odd payload, every tab shows its panel, later events arrive', async () => {
    fs = installFakeShell({
      load_monitor_events: () => [],
      save_monitor_event: () => null,
      get_current_version: () => '0.1.0',
      get_current_model: () => 'rirova-vega-4-20250514',
      get_agent_mode: () => 'solo',
      init_sticky_context: () => ({ loaded: true, entries: 0, estimated_tokens: 0, has_user_info: false, has_project: false, credentials_count: 0, rules_count: 0 }),
      get_active_session: () => null,
      list_projects: () => [],
      list_sessions: () => [],
      load_messages: () => [],
      fire_hooks: () => [],
      get_tool_hints: () => [],
      get_session_hints: () => '',
      detect_issue: () => null,
      track_error: () => [1, null],
      update_session_stats: () => null,
      set_rirova_session_id: () => null,
      save_message: () => null,
      list_hooks: () => [],
      get_hook_log: () => []
    });
    render(WholeWindow);
    await flush();
    // the hooks panel listens only while it is open
    await fireEvent.click(document.querySelector('[data-tab="hooks"]')!);
    await vi.waitFor(() => expect(fs.listenerCount('hook-fired')).toBe(1), PANEL_WAIT);

    const events = fs.listenedEvents();
    expect(events).toEqual(
      expect.arrayContaining([
        ...Object.keys(EVENT_SHAPES), 'bridge-ready', 'all-stopped', 'agents-stopped', 'update-progress', 'update-preparing',
        'chat-detached', 'chat-reattached', 'navigate-tab', 'hook-fired'
      ])
    );
    const payloads = oddPayloads();
    for (const event of events) {
      for (const payload of payloads) expect(() => fs.fire(event, payload), `${event} ${JSON.stringify(payload)}`).not.toThrow();
      await flush();
    }
    fs.fire('chat-reattached', null);
    await flush();
    expect(trips()).toEqual([]);
    // odd values are shown neutrally, never as the inner workings of a script value
    const shown = document.body.textContent!;
    for (const leak of ['[object Object]', 'native code', 'undefined', 'NaN']) expect(shown, leak).not.toContain(leak);
    expect(document.querySelector('.chat-panel')).not.toBeNull();
    expect(document.querySelectorAll('.panel-tabs')).toHaveLength(2);

    // each tab, clicked after the odd events, shows its own panel and no failure notice
    for (const tab of [...MIDDLE_TABS, ...RIGHT_TABS]) {
      await fireEvent.click(document.querySelector(`[data-tab="${tab.id}"]`)!);
      const content = document.querySelector(`[data-tab="${tab.id}"]`)!.closest('.tab-panel')!.querySelector('.panel-content')!;
      await vi.waitFor(() => {
        const panel = content.querySelector(PANEL_OF[tab.id]);
        expect(panel, tab.id).not.toBeNull();
        if (HEADER_OF[tab.id]) expect(panel!.textContent).toContain(HEADER_OF[tab.id]);
      }, PANEL_WAIT);
      expect(content.querySelector('.panel-failed'), tab.id).toBeNull();
      expect(document.querySelector(`[data-tab="${tab.id}"]`)!.getAttribute('aria-selected')).toBe('true');
    }
    expect(trips()).toEqual([]);

    // valid events after the odd ones: the monitor lists its entry, the agent list its agent
    fs.fire('navigate-tab', { panel: 'middle', tab: 'monitor' });
    fs.fire('navigate-tab', { panel: 'right', tab: 'agents' });
    monitorEvents.set([]);
    clearChatState();
    fs.fire('monitor', { type: 'tool', summary: 'Gültiger Eintrag nach den schiefen' });
    fs.fire('agent-started', { id: 'gut', type: 'Main Agent', task: 'Gültige Aufgabe' });
    await flush();
    await vi.waitFor(() => {
      expect(document.querySelector('.monitor-panel')?.textContent).toContain('Gültiger Eintrag nach den schiefen');
      expect(document.querySelector('.agent-view')?.textContent).toContain('Gültige Aufgabe');
    }, PANEL_WAIT);
    expect(trips()).toEqual([]);
  }, 60_000);

  it('the presentation window: odd slides are dropped, a valid one after them is shown', async () => {
    fs = installFakeShell({});
    render(PresentationPage);
    await flush();
    expect(fs.listenedEvents().sort()).toEqual(['presentation-clear', 'presentation-slide']);
    for (const event of fs.listenedEvents()) {
      for (const payload of oddPayloads()) {
        // the clearing event takes any payload; the slides must not pile up odd ones
        expect(() => fs.fire(event, payload)).not.toThrow();
      }
    }
    fs.fire('presentation-clear', null);
    for (const payload of oddPayloads()) fs.fire('presentation-slide', payload);
    await flush();
    const counter = () => document.querySelector('.presentation')!.textContent!;
    // only the payloads with a text content are slides: the ones whose members are all that text
    const texts = ODD_VALUES.filter((v) => typeof v === 'string').length;
    expect(counter()).toContain(`/ ${texts}`);
    fs.fire('presentation-slide', { type: 'text', title: 'Gültige Folie', content: 'Inhalt' });
    await flush();
    expect(counter()).toContain(`/ ${texts + 1}`);
    expect(trips()).toEqual([]);
  });
});
