import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addAgent,
  addSubagent,
  agentMode,
  agents,
  selectedAgentId,
  setAgentStatus,
  startToolCall,
  type AgentRecord,
  type ToolCallRecord
} from '$lib/stores/app.svelte';
import { LABEL_MAX, TIP_MAX } from '$lib/format/bounded-text';
import AgentView from './AgentView.svelte';

const NOW = new Date(2026, 4, 7, 12, 0, 0, 0).getTime();

function agent(id: string, over: Partial<AgentRecord> = {}): AgentRecord {
  return {
    id,
    type: 'main',
    status: 'active',
    task: `Aufgabe ${id}`,
    startedAt: new Date(NOW - 5000),
    toolCalls: [],
    depth: 0,
    ...over
  };
}

function calls(agentId: string, n: number): ToolCallRecord[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `t${i + 1}`,
    agentId,
    tool: `Tool${i + 1}`,
    args: {},
    status: i === n - 1 ? 'failed' : 'completed',
    startedAt: new Date(NOW)
  }));
}

const row = (id: string) => document.querySelector(`[data-agent-id="${id}"] .agent-row`) as HTMLElement;
const shownIds = () => [...document.querySelectorAll('[data-agent-id]')].map((e) => e.getAttribute('data-agent-id'));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  localStorage.clear();
  agents.set([]);
  selectedAgentId.set(null);
  agentMode.set('solo');
});
afterEach(() => vi.useRealTimers());

describe('AgentView', () => {
  it('shows the empty state and stores the filter flag once when created', () => {
    render(AgentView);
    expect(screen.getByText('🤖 Agents')).toBeTruthy();
    expect(screen.getByText('0 gesamt | 0 Main | 0 Sub | 0 aktiv')).toBeTruthy();
    expect(screen.getByText('Keine Agents aktiv.')).toBeTruthy();
    expect(screen.getByText('Agents erscheinen hier wenn Rirova arbeitet.')).toBeTruthy();
    expect(localStorage.getItem('agentFilter_onlyActive')).toBe('false');
  });

  it('draws the tree with run time, model, tool count, level and delegation badge', async () => {
    agentMode.set('experten');
    agents.set([
      agent('m1', { model: 'orion', startedAt: new Date(NOW - 65_000), toolCalls: calls('m1', 2) }),
      agent('s1', { type: 'explore', parentAgentId: 'm1', depth: 1, startedAt: new Date(NOW - 42_000) }),
      agent('s2', { type: 'code', parentAgentId: 's1', depth: 2, status: 'stopped' }),
      // parent unknown: in no tree, yet counted
      agent('orphan', { type: 'plan', parentAgentId: 'nobody', depth: 0 })
    ]);
    render(AgentView);
    expect(screen.getByText('4 gesamt | 1 Main | 3 Sub | 3 aktiv')).toBeTruthy();
    expect(shownIds()).toEqual(['m1', 's1', 's2']);

    const main = within(row('m1'));
    expect(main.getByText('Main Agent')).toBeTruthy();
    expect(main.getByTitle('Main Agent').textContent).toBe('🤖');
    expect(main.getByText('orion').className).toContain('model-badge');
    expect(main.getByText('(1:05)')).toBeTruthy();
    expect(main.getByText('🔧 2')).toBeTruthy();
    expect(main.queryByText(/Ebene/)).toBeNull();
    expect(main.queryByText('🎓 Experten-Auftrag')).toBeNull();
    expect(row('m1').classList.contains('active')).toBe(true);
    expect(row('m1').classList.contains('subagent')).toBe(false);

    const sub = within(row('s1'));
    expect(sub.getByText('(42s)')).toBeTruthy();
    expect(sub.getByText('Ebene 1')).toBeTruthy();
    expect(sub.getByText('🎓 Experten-Auftrag').getAttribute('title')).toBe('Delegiert im Modus: experten');
    expect(row('s1').classList.contains('subagent')).toBe(true);
    expect(within(row('s2')).getByText('Ebene 2')).toBeTruthy();
    expect(row('s2').classList.contains('active')).toBe(false);
    expect(within(row('s2')).getByText('🔴')).toBeTruthy();

    agentMode.set('solo');
    await tick();
    expect(screen.queryByText('🎓 Experten-Auftrag')).toBeNull();
  });

  it('filters to active agents and their ancestors, and remembers the switch', async () => {
    localStorage.setItem('agentFilter_onlyActive', 'true');
    agents.set([
      agent('m1', { status: 'stopped' }),
      agent('s1', { parentAgentId: 'm1', depth: 1, status: 'active' }),
      agent('s2', { parentAgentId: 'm1', depth: 1, status: 'stopped' }),
      agent('m2', { status: 'stopped' }),
      agent('s3', { parentAgentId: 'm2', depth: 1, status: 'stopped' })
    ]);
    render(AgentView);
    const box = screen.getByLabelText('Nur aktive') as HTMLInputElement;
    expect(box.checked).toBe(true);
    expect(shownIds()).toEqual(['m1', 's1']);

    await fireEvent.click(box);
    expect(shownIds()).toEqual(['m1', 's1', 's2', 'm2', 's3']);
    expect(localStorage.getItem('agentFilter_onlyActive')).toBe('false');

    await fireEvent.click(box);
    agents.update((list) => list.map((a) => ({ ...a, status: 'stopped' })));
    await tick();
    // no active agent: the tree stays empty, the empty text is only for an empty list
    expect(shownIds()).toEqual([]);
    expect(screen.queryByText('Keine Agents aktiv.')).toBeNull();
  });

  it('folds a sub-tree without touching the selection', async () => {
    agents.set([
      agent('m1'),
      agent('s1', { parentAgentId: 'm1', depth: 1 }),
      agent('s2', { parentAgentId: 's1', depth: 2 })
    ]);
    render(AgentView);
    const fold = within(row('m1')).getByTitle('Zuklappen');
    expect(fold.textContent).toBe('▼');
    expect(within(row('s2')).queryByRole('button')).toBeNull();

    await fireEvent.click(fold);
    expect(shownIds()).toEqual(['m1']);
    expect(within(row('m1')).getByTitle('Aufklappen').textContent).toBe('▶\u{FE0E}');
    expect(get(selectedAgentId)).toBeNull();
    expect(document.querySelector('.selected')).toBeNull();

    await fireEvent.click(within(row('m1')).getByTitle('Aufklappen'));
    expect(shownIds()).toEqual(['m1', 's1', 's2']);
  });

  it('selects an agent, shows its details and last ten tool calls, and toggles back', async () => {
    agents.set([
      agent('parent-agent-1234', { startedAt: new Date(2026, 4, 7, 9, 3, 7) }),
      agent('child', {
        type: 'review',
        parentAgentId: 'parent-agent-1234',
        depth: 1,
        model: 'vega',
        startedAt: new Date(NOW - 3_725_000),
        toolCalls: calls('child', 14)
      })
    ]);
    render(AgentView);
    expect(document.querySelector('.agent-details')).toBeNull();

    await fireEvent.click(row('child'));
    expect(row('child').classList.contains('selected')).toBe(true);
    const details = within(document.querySelector('.agent-details') as HTMLElement);
    expect(details.getByText('👀 Review')).toBeTruthy();
    expect(details.getByText('🟢 active')).toBeTruthy();
    expect(details.getByText('Aufgabe child')).toBeTruthy();
    expect(details.getByText('vega')).toBeTruthy();
    expect(details.getByText('62:05')).toBeTruthy();
    expect(details.getByText('1')).toBeTruthy();
    expect(details.getByText('Tool-Aufrufe (14)')).toBeTruthy();
    expect(within(row('child')).getByText('🔧 14')).toBeTruthy();
    const names = [...document.querySelectorAll('.tool-item .tool-name')].map((e) => e.textContent);
    expect(names).toEqual(Array.from({ length: 10 }, (_, i) => `Tool${i + 5}`));
    expect(document.querySelector('.tool-item:last-child .tool-status')?.className).toContain('failed');

    await fireEvent.click(details.getByText('parent-a...'));
    expect(get(selectedAgentId)).toBe('parent-agent-1234');
    const parentDetails = within(document.querySelector('.agent-details') as HTMLElement);
    expect(parentDetails.getByText('🤖 Main Agent')).toBeTruthy();
    expect(parentDetails.getByText('09:03:07')).toBeTruthy();
    expect(parentDetails.queryByText('Modell:')).toBeNull();
    expect(parentDetails.queryByText('Parent:')).toBeNull();

    await fireEvent.click(row('parent-agent-1234'));
    expect(document.querySelector('.agent-details')).toBeNull();
  });

  it('shows no details for a selected id that left the list, and keeps the id', async () => {
    selectedAgentId.set('gone');
    agents.set([agent('a1')]);
    render(AgentView);
    expect(document.querySelector('.agent-details')).toBeNull();
    expect(get(selectedAgentId)).toBe('gone');
  });

  it('changes only the row an event names, and counts the agents of earlier answers it let go', async () => {
    render(AgentView);
    for (let a = 0; a < 60; a++) {
      addAgent('main', `Antwort ${a}`, { id: `m${a}` });
      setAgentStatus(`m${a}`, 'stopped');
    }
    addAgent('main', 'läuft', { id: 'run' });
    addSubagent('run', 'explore', 'sucht', { id: 'sub' });
    await tick();
    expect(shownIds()).toHaveLength(52);
    expect(shownIds().slice(-2)).toEqual(['run', 'sub']);
    expect(screen.getByText('… 10 frühere')).toBeTruthy();
    expect(screen.getByText('62 gesamt | 61 Main | 1 Sub | 2 aktiv')).toBeTruthy();
    // the rows stay: an event redraws what it changed in its own row
    const before = [...document.querySelectorAll('[data-agent-id]')];
    startToolCall('sub', 'Read', {}, 't1');
    setAgentStatus('sub', 'stopped');
    await tick();
    expect([...document.querySelectorAll('[data-agent-id]')]).toEqual(before);
    expect(within(row('sub')).getByText('🔧 1')).toBeTruthy();
    expect(row('sub').classList.contains('active')).toBe(false);
  });

  it('draws a chain many levels deep as rows, indented up to a bound, with "Nur aktive" and folding', async () => {
    render(AgentView);
    addAgent('main', 'Wurzel', { id: 'm' });
    let parent = 'm';
    for (let i = 0; i < 600; i++) parent = addSubagent(parent, 'explore', `s${i}`, { id: `s${i}` });
    await tick();
    expect(shownIds()).toHaveLength(601);
    expect(within(row('s599')).getByText('Ebene 600')).toBeTruthy();
    expect(row('s599').style.marginLeft).toBe(row('s20').style.marginLeft);
    // only the deepest still works: with "Nur aktive" the whole chain above it stays
    for (let i = 0; i < 599; i++) setAgentStatus(`s${i}`, 'stopped');
    setAgentStatus('m', 'stopped');
    await fireEvent.click(screen.getByLabelText('Nur aktive'));
    expect(shownIds()).toHaveLength(601);
    setAgentStatus('s599', 'stopped');
    await tick();
    expect(shownIds()).toEqual([]);
    await fireEvent.click(screen.getByLabelText('Nur aktive'));
    await fireEvent.click(within(row('s300')).getByTitle('Zuklappen'));
    expect(shownIds()).toHaveLength(302);
  });

  it('draws a long task and model cut, with a bounded tooltip, and the whole task in the details', async () => {
    const task = 'ünd 👨‍👩‍👧 Wort\u202e '.repeat(800);
    agents.set([agent('a1', { task, model: 'm'.repeat(20000) + '\u0301'.repeat(5000) })]);
    render(AgentView);
    const shown = row('a1').querySelector('.agent-task')!;
    expect(shown.textContent!.length).toBeLessThanOrEqual(LABEL_MAX);
    expect(shown.textContent!.endsWith('…')).toBe(true);
    expect(task.startsWith(shown.textContent!.slice(0, -1))).toBe(true);
    expect(shown.getAttribute('title')!.length).toBeLessThanOrEqual(TIP_MAX);
    expect(row('a1').querySelector('.model-badge')!.textContent!.length).toBeLessThanOrEqual(LABEL_MAX);
    await fireEvent.click(row('a1'));
    expect(screen.getByText(task.trim())).toBeTruthy();
  });
});
