import { describe, expect, it, vi } from 'vitest';
import { inSteps } from './event-steps';
import { HOOKS_PER_CALL, hookFirings, type HookFiring } from './hook-firings';

// steps of 8 ms on a clock each event moves on by 1 ms, later tasks run by hand
function harness(send: (firings: HookFiring[]) => Promise<unknown> = () => Promise.resolve([])) {
  let now = 0;
  const later: (() => void)[] = [];
  const steps = inSteps(8, (run) => later.push(run), () => now);
  const calls: HookFiring[][] = [];
  const fire = hookFirings(
    (job) => steps.afterStep(job),
    (firings) => {
      calls.push(firings);
      return send(firings);
    }
  );
  const event = (i: number) =>
    steps.push(() => {
      now += 1;
      fire(i % 2 ? 'PostToolUse' : 'PreToolUse', { tool: 'Bash', n: i }, i % 2 ? 'post fehlgeschlagen:' : 'pre fehlgeschlagen:');
    });
  const runTasks = () => {
    while (later.length) later.shift()!();
  };
  return { steps, calls, event, runTasks };
}

describe('hooks fired once per step', () => {
  it('fires the hooks of each step in one call after it, in order, a bounded number per call', () => {
    const h = harness();
    for (let i = 0; i < 20; i++) h.event(i);
    // nothing is sent while the step runs
    expect(h.calls).toEqual([]);
    h.runTasks();
    // 8 events per step of 8 ms: one call after each step
    expect(h.calls.map((c) => c.length)).toEqual([8, 8, 4]);
    expect(h.calls.flat().map((f) => JSON.parse(f.summary).n)).toEqual(Array.from({ length: 20 }, (_, i) => i));
    expect(h.calls[0].slice(0, 2)).toEqual([
      { event: 'PreToolUse', summary: '{"tool":"Bash","n":0}' },
      { event: 'PostToolUse', summary: '{"tool":"Bash","n":1}' }
    ]);

    // a step with more firings than a call takes: several calls, in order
    const big = harness();
    const fire = hookFirings(
      (job) => big.steps.afterStep(job),
      (firings) => {
        big.calls.push(firings);
        return Promise.resolve([]);
      }
    );
    big.steps.push(() => {
      for (let i = 0; i < 2 * HOOKS_PER_CALL + 1; i++) fire('PreToolUse', i, 'x');
    });
    big.runTasks();
    expect(big.calls.map((c) => c.length)).toEqual([HOOKS_PER_CALL, HOOKS_PER_CALL, 1]);
    expect(big.calls.flat().map((f) => Number(f.summary))).toEqual(Array.from({ length: 2 * HOOKS_PER_CALL + 1 }, (_, i) => i));
  });

  it('logs a failed call once per kind of firing in it', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
    const h = harness(() => Promise.reject(new Error('weg')));
    for (let i = 0; i < 6; i++) h.event(i);
    h.runTasks();
    await Promise.resolve();
    await Promise.resolve();
    expect(debug.mock.calls.map((c) => [c[0], String(c[1])])).toEqual([
      ['pre fehlgeschlagen:', 'Error: weg'],
      ['post fehlgeschlagen:', 'Error: weg']
    ]);
    debug.mockRestore();
  });
});
