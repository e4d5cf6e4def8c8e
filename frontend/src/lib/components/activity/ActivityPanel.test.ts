import { render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addAgent, agents, finishToolCall, startToolCall, toolCalls } from '$lib/stores/app.svelte';
import ActivityPanel from './ActivityPanel.svelte';

const rows = () =>
  [...document.querySelectorAll('.activity-row')].map((r) =>
    [...r.children].map((c) => (c.querySelector('.status-dot') ? '•' : c.textContent?.trim()))
  );

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 4, 7, 9, 3, 7));
  agents.set([]);
  toolCalls.set([]);
});
afterEach(() => vi.useRealTimers());

describe('ActivityPanel', () => {
  it('shows the empty text without tool calls', () => {
    render(ActivityPanel);
    expect(screen.getByText('Noch keine Aktivität.')).toBeTruthy();
    expect(screen.getByText('Tool-Aufrufe erscheinen hier in Echtzeit.')).toBeTruthy();
  });

  it('lists calls newest first with agent, arguments and state, and follows the store', async () => {
    const sub = addAgent('explore', 'suchen', { id: 'sub' });
    startToolCall(sub, 'Read', { file_path: '/src/lib/app.ts', command: 'cat' }, 'c1');
    startToolCall('missing-agent', 'Bash', { command: 'npm run build && npm test --silent' }, 'c2');
    startToolCall(sub, 'mcp__x', { url: 'https://example.org' }, 'c3');
    finishToolCall('c1', 'ok');
    finishToolCall('c2', 'boom', true);
    render(ActivityPanel);

    expect(rows()).toEqual([
      ['09:03:07', '🔧', 'Explore', 'mcp__x', 'https://example.org', '•'],
      ['09:03:07', '🖥️', 'Main', 'Bash', 'npm run build && npm test --si...', '✗'],
      ['09:03:07', '📖', 'Explore', 'Read', 'app.ts', '✓']
    ]);
    const [r3, r2, r1] = document.querySelectorAll('.activity-row');
    expect(r3.classList.contains('running')).toBe(true);
    expect(r2.classList.contains('failed')).toBe(true);
    expect(r1.className).not.toMatch(/running|failed/);

    finishToolCall('c3', 'done');
    await tick();
    expect(rows()[0][5]).toBe('✓');
  });

  it('never shows more than the last 50 calls', () => {
    for (let i = 0; i < 60; i++) startToolCall('a', 'Grep', { pattern: `p${i}` }, `c${i}`);
    render(ActivityPanel);
    const list = rows();
    expect(list).toHaveLength(50);
    expect(list[0][4]).toBe('"p59"');
    expect(list[49][4]).toBe('"p10"');
  });
});
