// The hooks of the agent's events are fired together, once per step of the event queue: a burst of tool calls
// fires two hooks per call, and one call to the back end for each cost the page far more than the events
// themselves. The back end fires each as it would alone, in order (`fire_hooks`, which takes the list as one
// JSON text: handing hundreds of objects to the shell cost the page several microseconds each).

/** One firing as `fire_hooks` takes it. */
export interface HookFiring {
  event: string;
  /** the JSON text of what the hook is told */
  summary: string;
}

/** At most this many firings go in one call, so that no call grows with the burst. */
export const HOOKS_PER_CALL = 500;

/**
 * A function that fires a hook after the step under way, with the other firings of that step. `afterStep`
 * runs a job once after the step (see event-steps); `send` is the call to the back end, whose failure is
 * logged with the text of each kind of firing in it.
 */
export function hookFirings(
  afterStep: (job: () => void) => void,
  send: (firings: HookFiring[]) => Promise<unknown>
): (event: string, summary: unknown, failText: string) => void {
  let waiting: (HookFiring & { failText: string })[] = [];
  const fireWaiting = () => {
    const list = waiting;
    waiting = [];
    for (let at = 0; at < list.length; at += HOOKS_PER_CALL) {
      const part = list.slice(at, at + HOOKS_PER_CALL);
      send(part.map(({ event, summary }) => ({ event, summary }))).catch((e) => {
        for (const text of new Set(part.map((f) => f.failText))) console.debug(text, e);
      });
    }
  };
  return (event, summary, failText) => {
    waiting.push({ event, summary: JSON.stringify(summary), failText });
    afterStep(fireWaiting);
  };
}
