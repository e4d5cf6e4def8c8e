import { describe, expect, it, vi } from 'vitest';
import { inSteps } from './event-steps';

// a clock that each job moves on, and later tasks run by hand
function harness(stepMs: number, jobMs: number) {
  let now = 0;
  const later: (() => void)[] = [];
  const steps = inSteps(stepMs, (run) => later.push(run), () => now);
  const done: number[] = [];
  const job = (i: number) => () => {
    now += jobMs;
    done.push(i);
  };
  const runTask = () => later.shift()?.();
  return { steps, done, job, runTask, later, tick: (ms: number) => (now += ms) };
}

describe('events in steps', () => {
  it('handles jobs at once while the step has time, the rest in order in later tasks, a step each', () => {
    const h = harness(8, 1);
    for (let i = 0; i < 30; i++) h.steps.push(h.job(i));
    // the first step: until its time is up
    expect(h.done).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(h.steps.waiting).toBe(22);
    const counts: number[] = [];
    while (h.steps.waiting > 0) {
      const before = h.done.length;
      h.runTask();
      counts.push(h.done.length - before);
    }
    expect(counts).toEqual([8, 8, 6]);
    expect(h.done).toEqual(Array.from({ length: 30 }, (_, i) => i));
  });

  it('keeps the order: a job pushed while others wait goes after them, even once the page had its turn', () => {
    const h = harness(8, 5);
    h.steps.push(h.job(0));
    h.steps.push(h.job(1));
    h.steps.push(h.job(2));
    expect(h.done).toEqual([0, 1]);
    h.runTask();
    h.steps.push(h.job(3));
    expect(h.done).toEqual([0, 1, 2, 3]);
    // a quiet while later a job is handled at once again
    h.runTask();
    h.tick(100);
    h.steps.push(h.job(4));
    expect(h.done).toEqual([0, 1, 2, 3, 4]);
  });

  it('goes on after a job that throws, and flushes what waits', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = harness(1, 2);
    h.steps.push(() => {
      throw new Error('kaputt');
    });
    h.steps.push(h.job(1));
    h.steps.push(h.job(2));
    expect(h.done).toEqual([1]);
    expect(h.steps.waiting).toBe(1);
    h.steps.flush();
    expect(h.done).toEqual([1, 2]);
    expect(h.steps.waiting).toBe(0);
  });

  it('runs a job given for the end of a step once, after the step, also when given again meanwhile', () => {
    const h = harness(8, 1);
    let runs = 0;
    const hints = () => runs++;
    for (let i = 0; i < 12; i++) {
      h.steps.push(h.job(i));
      h.steps.afterStep(hints);
    }
    expect(runs).toBe(0);
    h.runTask();
    expect(runs).toBe(1);
    expect(h.done).toHaveLength(12);
  });

  it('with unbounded steps handles every job at once', () => {
    const h = harness(Infinity, 1000);
    for (let i = 0; i < 5; i++) h.steps.push(h.job(i));
    expect(h.done).toEqual([0, 1, 2, 3, 4]);
    expect(h.later).toEqual([]);
  });
});
