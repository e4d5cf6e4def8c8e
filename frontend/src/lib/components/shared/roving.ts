// A list that is one Tab stop however long it is: one element of it is in the Tab order (an item, or a
// control inside an item), every other item and control is reached with the arrow keys.
//   ↑ ↓      the item before / after
//   Home End the first / last item
//   → ←      the item's controls one by one (← from the first goes back to the item)
// The element last focused in the list keeps the Tab stop; while the focus is elsewhere, an item added at the
// end takes it (a chat's newest message). Parts marked as their own form (an item's edit box) keep the usual
// Tab order.
import { TABBABLE, isUsable } from './focus';

/** A place in the list: the item's index and the control's (-1 for the item itself). */
export interface RovingPlace {
  item: number;
  control: number;
}

/** Where a key moves from a place, given the number of items and of the current item's controls; null for a
 *  key the list does not use. Moves stop at the ends. */
export function rovingStep(key: string, at: RovingPlace, items: number, controls: number): RovingPlace | null {
  const last = Math.max(0, items - 1);
  switch (key) {
    case 'ArrowDown':
      return { item: Math.min(last, at.item + 1), control: -1 };
    case 'ArrowUp':
      return { item: Math.max(0, at.item - 1), control: -1 };
    case 'Home':
      return { item: 0, control: -1 };
    case 'End':
      return { item: last, control: -1 };
    case 'ArrowRight':
      return { item: at.item, control: Math.min(controls - 1, at.control + 1) };
    case 'ArrowLeft':
      return { item: at.item, control: Math.max(-1, at.control - 1) };
    default:
      return null;
  }
}

export interface RovingOptions {
  /** the box, inside the action's node, whose children are the items */
  list: string;
  /** what an item of the box matches (its other children are not items) */
  item: string;
  /** a part inside an item that keeps the usual Tab order */
  own: string;
}

/** A Svelte action over the list's scrolling box. */
export function rovingFocus(node: HTMLElement, options: RovingOptions) {
  let { list, item, own } = options;
  let current: HTMLElement | null = null;

  const isItem = (el: Element) => el.matches(item) && !!el.parentElement?.matches(list);
  const itemOf = (el: Element | null): HTMLElement | null => {
    for (let n = el; n && n !== node; n = n.parentElement) if (isItem(n)) return n as HTMLElement;
    return null;
  };
  const managed = (el: Element) => !el.closest(own) && (isItem(el) || (el.matches(TABBABLE) && itemOf(el) !== null));
  const controlsOf = (it: HTMLElement) =>
    [...it.querySelectorAll<HTMLElement>(TABBABLE)].filter((c) => !c.closest(own) && itemOf(c) === it && isUsable(c));
  const items = () => [...(node.querySelector(list)?.children ?? [])].filter(isItem) as HTMLElement[];
  const lastItem = () => {
    for (let n = node.querySelector(list)?.lastElementChild; n; n = n.previousElementSibling) if (isItem(n)) return n as HTMLElement;
    return null;
  };

  function setCurrent(el: HTMLElement | null) {
    if (current === el) return;
    if (current?.isConnected) current.tabIndex = -1;
    current = el;
    if (el) el.tabIndex = 0;
  }

  // new items and controls leave the Tab order; the stop goes to the end unless the user is in the list
  function adopt(root: Element) {
    for (const el of [root, ...root.querySelectorAll(`${TABBABLE}, ${item}`)])
      if (el !== current && managed(el)) (el as HTMLElement).tabIndex = -1;
  }
  const observer = new MutationObserver((records) => {
    let addedItem = false;
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (!(n instanceof HTMLElement)) continue;
        adopt(n);
        if (isItem(n)) addedItem = true;
      }
    }
    if (!current?.isConnected || (addedItem && !node.contains(document.activeElement))) setCurrent(lastItem());
  });

  function onFocusIn(e: FocusEvent) {
    const el = e.target as HTMLElement;
    if (managed(el)) setCurrent(el);
  }

  function onKey(e: KeyboardEvent) {
    const el = e.target as HTMLElement;
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || !managed(el)) return;
    const it = itemOf(el);
    if (!it) return;
    const all = items();
    const controls = controlsOf(it);
    const to = rovingStep(e.key, { item: all.indexOf(it), control: el === it ? -1 : controls.indexOf(el) }, all.length, controls.length);
    if (!to) return;
    e.preventDefault();
    (to.control < 0 ? all[to.item] : controls[to.control])?.focus();
  }

  adopt(node);
  setCurrent(lastItem());
  observer.observe(node, { childList: true, subtree: true });
  node.addEventListener('focusin', onFocusIn);
  node.addEventListener('keydown', onKey);
  return {
    update(next: RovingOptions) {
      ({ list, item, own } = next);
    },
    destroy() {
      observer.disconnect();
      node.removeEventListener('focusin', onFocusIn);
      node.removeEventListener('keydown', onKey);
    }
  };
}
