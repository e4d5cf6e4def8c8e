import { writable } from 'svelte/store';

// What the views show of the agent's work is put out at most once per frame: a burst of events (a tool start
// and end per call, many sub-agents) is one drawing, not one per event. The state itself changes at once.
const batched = import.meta.env.MODE !== 'test';
let frameToken = 0;
const frameJobs = new Set<() => void>();
export function onNextFrame(job: () => void): void {
  if (!batched || typeof requestAnimationFrame !== 'function') return job();
  const queued = frameJobs.size > 0;
  frameJobs.add(job);
  if (queued) return;
  const token = ++frameToken;
  const run = () => {
    if (token !== frameToken) return;
    frameToken++;
    const jobs = [...frameJobs];
    frameJobs.clear();
    for (const j of jobs) j();
  };
  requestAnimationFrame(run);
  // a window that is not drawn gets no frames; its views follow all the same
  setTimeout(run, 250);
}

/**
 * Puts a job out at the next frame, but not again within `gapMs` of its last run: a view that changes as a
 * whole with every burst of events (the newest tool calls) is drawn a few times a second, not every frame.
 */
export function atMostEvery(gapMs: number, job: () => void): () => void {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    last = performance.now();
    job();
  };
  return () => {
    if (!batched) return job();
    if (timer !== null) return;
    const wait = last + gapMs - performance.now();
    if (wait <= 0) return onNextFrame(run);
    timer = setTimeout(() => {
      timer = null;
      onNextFrame(run);
    }, wait);
  };
}

/** A writable whose subscribers hear of a change at the next frame; a new subscriber starts with the latest value. */
export function frameWritable<T>(initial: T) {
  const inner = writable(initial);
  let value = initial;
  const put = () => inner.set(value);
  return {
    set(v: T) {
      value = v;
      onNextFrame(put);
    },
    update(fn: (v: T) => T) {
      this.set(fn(value));
    },
    subscribe(run: (v: T) => void, invalidate?: () => void) {
      let first = true;
      return inner.subscribe((v) => {
        run(first ? value : v);
        first = false;
      }, invalidate);
    }
  };
}
