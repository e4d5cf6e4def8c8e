// The page's skip links: a page names the places a user may want to jump to (the chat's input, the sidebar,
// the panes); the layout shows them as the first Tab stops.
import { writable } from 'svelte/store';
import { isTabbable, tabbablesIn } from '$lib/components/shared/focus';

export interface SkipTarget {
  label: string;
  /** the control, or the region whose selected tab, current row or first control takes the focus */
  selector: string;
}

export const skipTargets = writable<SkipTarget[]>([]);

export function jumpTo(selector: string): boolean {
  const el = document.querySelector(selector);
  if (!el) return false;
  const chosen = el.querySelector('[role="tab"][aria-selected="true"], [aria-current="true"]');
  const to = isTabbable(el) ? el : chosen && isTabbable(chosen) ? chosen : tabbablesIn(el)[0];
  if (!(to instanceof HTMLElement)) return false;
  to.focus();
  return true;
}
