import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import type { Hook, HookExecution } from '$lib/format/hooks';
import HooksPanel from './HooksPanel.svelte';

/** A hook manager as the back end keeps it: switchable hooks and a bounded execution log. */
function hookBackend(hooks: Hook[]) {
  const runs: HookExecution[] = [];
  let clock = Date.UTC(2026, 4, 7, 8, 0, 0);
  let shell: FakeShell;
  shell = installFakeShell({
    list_hooks: () => hooks.map((h) => ({ ...h })),
    get_hook_executions: (a) => runs.slice(-(a.limit as number)),
    set_hook_enabled: (a) => {
      const h = hooks.find((x) => x.event === a.event && x.name === a.hookName);
      if (h) h.enabled = a.enabled as boolean;
      return !!h;
    },
    fire_hook: (a) => {
      const fired = hooks.filter((h) => h.event === a.event && h.enabled);
      for (const h of fired) {
        clock += 1000;
        runs.push({
          timestamp: new Date(clock).toISOString(),
          event: h.event,
          hook_name: h.name,
          duration_ms: 0,
          success: true,
          summary: a.summary as string
        });
      }
      shell.fire('hook-fired', { event: a.event, hooks: fired.map((h) => h.name), summary: a.summary });
      return fired.map((h) => h.name);
    }
  });
  return { shell, runs };
}

const hook = (event: string, name: string, enabled = true): Hook => ({
  event,
  name,
  enabled,
  description: `Beschreibung ${name}`
});

const groupView = () =>
  [...document.querySelectorAll('.hook-group')].map((g) => [
    g.querySelector('h4')!.textContent,
    ...[...g.querySelectorAll('.hook-row')].map(
      (r) => `${(r.querySelector('input') as HTMLInputElement).checked ? '☑' : '☐'} ${r.querySelector('.hook-name')!.textContent}`
    )
  ]);
const runNames = () => [...document.querySelectorAll('.execution-row .run-hook')].map((e) => e.textContent);
const loaded = () => vi.waitFor(() => expect(screen.queryByText('Lade Hooks...')).toBeNull());

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('HooksPanel', () => {
  it('shows the heading, the empty execution list and no group without hooks', async () => {
    hookBackend([]);
    render(HooksPanel);
    expect(screen.getByText('🪝 Hook-System')).toBeTruthy();
    expect(
      screen.getByText('Hooks laufen automatisch bei bestimmten Events. Deaktiviere einzelne Hooks, wenn sie stören.')
    ).toBeTruthy();
    expect(screen.getByText('Lade Hooks...')).toBeTruthy();
    await loaded();
    expect(groupView()).toEqual([]);
    expect(screen.getByText('Letzte Ausführungen (0)')).toBeTruthy();
    expect(screen.getByText('Noch keine Hooks ausgeführt.')).toBeTruthy();
  });

  it('groups hooks by event in reply order, unknown events under their own name', async () => {
    const { shell } = hookBackend([
      hook('PreToolUse', 'guard-check'),
      hook('SessionStart', 'load-context', false),
      hook('PreToolUse', 'kb-hints'),
      hook('NightlyCleanup', 'sweep')
    ]);
    render(HooksPanel);
    await loaded();
    expect(groupView()).toEqual([
      ['🔧 Vor Tool-Aufruf', '☑ guard-check', '☑ kb-hints'],
      ['🚀 Session-Start', '☐ load-context'],
      ['NightlyCleanup', '☑ sweep']
    ]);
    expect(screen.getByText('Beschreibung kb-hints')).toBeTruthy();
    expect(shell.calls).toEqual([
      { cmd: 'list_hooks', args: {} },
      { cmd: 'get_hook_executions', args: { limit: 50 } }
    ]);
  });

  it('switches a hook in the back end and shows the state it now holds', async () => {
    const { shell } = hookBackend([hook('PostToolUse', 'record'), hook('PostToolUse', 'notify')]);
    render(HooksPanel);
    await loaded();
    shell.reset();

    await fireEvent.click(screen.getByLabelText(/record/));
    await vi.waitFor(() => expect(shell.commands()).toEqual(['set_hook_enabled', 'list_hooks', 'get_hook_executions']));
    expect(shell.calls[0].args).toEqual({ event: 'PostToolUse', hookName: 'record', enabled: false });
    await vi.waitFor(() => expect(groupView()).toEqual([['✅ Nach Tool-Aufruf', '☐ record', '☑ notify']]));

    // a disabled hook adds no execution when its event fires
    await shell.invoke('fire_hook', { event: 'PostToolUse', summary: '{"tool":"Read"}' });
    await vi.waitFor(() => expect(runNames()).toEqual(['notify']));
    expect(screen.getByText('Letzte Ausführungen (1)')).toBeTruthy();
  });

  it('leaves the lists alone when switching fails', async () => {
    const { shell } = hookBackend([hook('SessionStart', 'load-context')]);
    shell.handlers.set_hook_enabled = () => {
      throw new Error('poisoned lock: another task failed inside');
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(HooksPanel);
    await loaded();
    shell.reset();

    const box = screen.getByLabelText(/load-context/) as HTMLInputElement;
    await fireEvent.click(box);
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('Hook toggle fehlgeschlagen:', 'poisoned lock: another task failed inside')
    );
    expect(shell.commands()).toEqual(['set_hook_enabled']);
    expect(box.checked).toBe(false);
  });

  it('reloads on every fired hook and lists the newest 50 executions first', async () => {
    const { shell, runs } = hookBackend([hook('PreToolUse', 'guard-check')]);
    render(HooksPanel);
    await loaded();
    for (let i = 0; i < 59; i++) runs.push(runAt(i));
    await shell.invoke('fire_hook', { event: 'PreToolUse', summary: 'neueste' });
    await vi.waitFor(() => expect(screen.getByText('Letzte Ausführungen (50)')).toBeTruthy());

    const rows = [...document.querySelectorAll('.execution-row')];
    expect(rows).toHaveLength(50);
    expect(rows[0].querySelector('.run-summary')!.textContent).toBe('neueste');
    expect(rows[1].querySelector('.run-summary')!.textContent).toBe('lauf 58');
    expect(rows[49].querySelector('.run-summary')!.textContent).toBe('lauf 10');
    expect(rows[0].querySelector('.run-event')!.textContent).toBe('🔧 Vor Tool-Aufruf');
    expect(rows[0].querySelector('.run-time')!.textContent).toBe(new Date(runs[59].timestamp).toLocaleTimeString());
    expect(rows[1].classList.contains('failed')).toBe(true);
    expect(rows[2].classList.contains('failed')).toBe(false);
  });

  it('a burst of firings loads the lists once more after the load under way, not once each, and shows the last', async () => {
    const { shell, runs } = hookBackend([hook('PreToolUse', 'guard-check')]);
    render(HooksPanel);
    await loaded();
    shell.reset();
    await Promise.all(Array.from({ length: 200 }, (_, i) => shell.invoke('fire_hook', { event: 'PreToolUse', summary: `lauf ${i}` })));
    await vi.waitFor(() => expect(document.querySelector('.execution-row .run-summary')?.textContent).toBe('lauf 199'));
    const loads = shell.commands().filter((c) => c === 'list_hooks').length;
    expect(loads).toBe(2);
    expect(runs).toHaveLength(200);
  });

  it('stops listening when destroyed, also before the listener was in place', async () => {
    const { shell } = hookBackend([]);
    const view = render(HooksPanel);
    await loaded();
    expect(shell.listenerCount('hook-fired')).toBe(1);
    view.unmount();
    expect(shell.listenerCount('hook-fired')).toBe(0);

    render(HooksPanel).unmount();
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.listenerCount('hook-fired')).toBe(0);
  });

  it('skips the executions when the hook list cannot be loaded', async () => {
    const { shell } = hookBackend([]);
    shell.handlers.list_hooks = () => {
      throw new Error('poisoned lock: another task failed inside');
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(HooksPanel);
    await loaded();
    expect(shell.commands()).toEqual(['list_hooks']);
    expect(warn).toHaveBeenCalledWith('Hooks laden fehlgeschlagen:', 'poisoned lock: another task failed inside');
    expect(screen.getByText('Letzte Ausführungen (0)')).toBeTruthy();
  });
});

function runAt(i: number): HookExecution {
  return {
    duration_ms: 0,
    timestamp: new Date(Date.UTC(2026, 4, 7, 7, 0, i)).toISOString(),
    hook_name: 'guard-check',
    event: 'PreToolUse',
    summary: `lauf ${i}`,
    success: i !== 58
  };
}
