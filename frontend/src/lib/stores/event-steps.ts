// Events that arrive together are handled in steps of about a frame's time. The shell hands each event to the
// page in a task of its own, but a burst of them (thousands of tool calls from one answer) comes faster than
// the page handles them, and the tasks run back to back. An event is handled at once while the step it falls
// into has time left; later ones wait in order and are handled in later steps, each after a yield to the
// page, so a burst of any size holds the page about a step at a time. Order is kept across all events.

/** A step's time in milliseconds: with the drawing of the frame after it, about a frame. */
export const STEP_MS = 8;

export interface Steps {
  /** Handles the job now, or after the jobs that wait before it. */
  push(job: () => void): void;
  /** Runs the job once after the step under way (a job given again meanwhile runs once). */
  afterStep(job: () => void): void;
  /** Jobs waiting for a later step. */
  readonly waiting: number;
  /** Handles every waiting job at once (for tests, and for a window that is going away). */
  flush(): void;
}

/**
 * A queue of jobs handled in steps of `stepMs`. `later` runs a function in a later task (after the page
 * had its turn), `now` is the clock.
 */
export function inSteps(
  stepMs = STEP_MS,
  later: (run: () => void) => void = (run) => setTimeout(run, 0),
  now: () => number = () => performance.now()
): Steps {
  let queue: (() => void)[] = [];
  let head = 0;
  // the open step ends then; -1: none is open (the page has had its turn since the last one)
  let until = -1;
  let scheduled = false;
  const after = new Set<() => void>();

  const runOne = (job: () => void) => {
    try {
      job();
    } catch (err) {
      console.error('Event:', err);
    }
  };
  // unbounded steps: every job at once
  if (!Number.isFinite(stepMs))
    return {
      push: runOne,
      afterStep: runOne,
      waiting: 0,
      flush() {}
    };
  const open = () => {
    until = now() + stepMs;
    if (!scheduled) {
      scheduled = true;
      later(next);
    }
  };
  // a later task: the step before is over; the next one takes what waits
  function next() {
    scheduled = false;
    until = -1;
    const ended = [...after];
    after.clear();
    for (const job of ended) runOne(job);
    if (head >= queue.length) return;
    open();
    while (head < queue.length && now() < until) runOne(queue[head++]);
    // the handled jobs are let go (not one by one: a shift per job costs the length of the queue)
    if (head >= queue.length) {
      queue = [];
      head = 0;
    } else if (head > 4096) {
      queue = queue.slice(head);
      head = 0;
    }
  }

  return {
    push(job) {
      if (head < queue.length || (until >= 0 && now() >= until)) {
        queue.push(job);
        if (!scheduled) {
          scheduled = true;
          later(next);
        }
        return;
      }
      if (until < 0) open();
      runOne(job);
    },
    afterStep(job) {
      after.add(job);
      if (!scheduled) {
        scheduled = true;
        later(next);
      }
    },
    get waiting() {
      return queue.length - head;
    },
    flush() {
      while (head < queue.length) runOne(queue[head++]);
      queue = [];
      head = 0;
      const ended = [...after];
      after.clear();
      for (const job of ended) runOne(job);
    }
  };
}
