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
