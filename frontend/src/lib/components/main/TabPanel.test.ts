import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import FragilePanel from './fixtures/FragilePanel.svelte';
import OtherPanel from './fixtures/OtherPanel.svelte';
import { fragileValue } from './fixtures/fragile';
import TabPanel from './TabPanel.svelte';
import type { TabDef } from './tabs';

const TABS: TabDef[] = [
  { id: 'fragile-tab', icon: '🧪', label: 'Empfindlich', load: async () => ({ default: FragilePanel }) },
  { id: 'other-tab', icon: '📦', label: 'Anderes', load: async () => ({ default: OtherPanel }) }
];

const tab = (id: string) => document.querySelector(`[data-tab="${id}"]`) as HTMLButtonElement;
const content = () => document.querySelector('.panel-content')!;

beforeEach(() => {
  fragileValue.set('gut');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('tab panel', () => {
  it('names every tab in its title and marks the selected one, which names the panel it controls', async () => {
    render(TabPanel, { tabs: TABS, label: 'Bereich', active: 'fragile-tab' });
    const buttons = [...document.querySelectorAll('.panel-tabs button')];
    expect(buttons.map((b) => [b.textContent, b.getAttribute('title'), b.getAttribute('aria-selected')])).toEqual([
      ['🧪 Empfindlich', 'Empfindlich', 'true'],
      ['📦 Anderes', 'Anderes', 'false']
    ]);
    const panel = document.querySelector('[role="tabpanel"]')!;
    expect(buttons.every((b) => b.getAttribute('aria-controls') === panel.id)).toBe(true);
    expect(panel.getAttribute('aria-labelledby')).toBe(buttons[0].id);
    await fireEvent.click(buttons[1]);
    expect(panel.getAttribute('aria-labelledby')).toBe(buttons[1].id);
    expect(document.querySelector('section.tab-panel')?.getAttribute('aria-label')).toBe('Bereich');
  });

  it('follows the tab keys: one tab stop, arrows round the ends, Home and End', async () => {
    const three = [...TABS, { id: 'third-tab', icon: '🧩', label: 'Dritter', load: async () => ({ default: OtherPanel }) }];
    render(TabPanel, { tabs: three, label: 'Bereich', active: 'fragile-tab' });
    const stops = () => three.map((t) => tab(t.id).tabIndex);
    expect(stops()).toEqual([0, -1, -1]);
    tab('fragile-tab').focus();
    const cases: [string, string][] = [
      ['ArrowRight', 'other-tab'],
      ['ArrowRight', 'third-tab'],
      ['ArrowRight', 'fragile-tab'],
      ['ArrowLeft', 'third-tab'],
      ['Home', 'fragile-tab'],
      ['End', 'third-tab']
    ];
    for (const [key, want] of cases) {
      await fireEvent.keyDown(document.activeElement!, { key });
      await tick();
      expect([key, tab(want).getAttribute('aria-selected'), document.activeElement]).toEqual([key, 'true', tab(want)]);
    }
    expect(stops()).toEqual([-1, -1, 0]);
  });

  it('a panel that fails shows a notice; the other tabs keep working and the panel comes back', async () => {
    render(TabPanel, { tabs: TABS, label: 'Bereich', active: 'fragile-tab' });
    await vi.waitFor(() => expect(document.querySelector('.fragile-panel')?.textContent).toBe('gut'));

    fragileValue.set('kaputt');
    await tick();
    expect(screen.getByRole('alert').textContent).toContain('Wert nicht lesbar');
    expect(console.error).toHaveBeenCalledWith('Panel ausgefallen:', expect.any(Error));

    // switching away shows the other panel, and only that one
    await fireEvent.click(tab('other-tab'));
    await vi.waitFor(() => expect(content().querySelector('.other-panel')).not.toBeNull());
    expect(content().querySelector('[role="alert"]')).toBeNull();
    expect(tab('other-tab').classList.contains('active')).toBe(true);

    fragileValue.set('wieder gut');
    await fireEvent.click(tab('fragile-tab'));
    await vi.waitFor(() => expect(document.querySelector('.fragile-panel')?.textContent).toBe('wieder gut'));

    fragileValue.set('kaputt');
    await tick();
    fragileValue.set('repariert');
    await fireEvent.click(screen.getByRole('button', { name: '🔄 Neu anzeigen' }));
    await vi.waitFor(() => expect(document.querySelector('.fragile-panel')?.textContent).toBe('repariert'));
  });
});
