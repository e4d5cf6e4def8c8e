// Where the keyboard focus may be and where it goes when its element gives way.
//
// The focus never falls to the page: when the focused control is taken out of the page (a button that makes
// room for its counterpart, a row deleted, a view closed) the control that now stands where it stood takes
// it, else the nearest one before it, looked for in ever wider boxes around the old place. A control
// disabled or hidden while it had the focus (a button that waits for its reply) gets it back once usable.

export const TABBABLE =
  'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"], [contenteditable=""]';

/** In the page, shown and enabled: it can take the focus (the arrow keys of a list reach such controls). */
export function isUsable(el: Element): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if (el.matches(':disabled, input[type="hidden"]') || el.closest('[inert]')) return false;
  return typeof el.checkVisibility !== 'function' || el.checkVisibility({ visibilityProperty: true });
}

/** Reached by Tab: usable and not taken out of the order. */
export function isTabbable(el: Element): el is HTMLElement {
  return isUsable(el) && el.tabIndex >= 0;
}

export function tabbablesIn(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll(TABBABLE)].filter(isTabbable);
}

/** Where a node was taken out: its parent and its neighbours at that moment. */
export interface Spot {
  parent: Node;
  after: Node | null;
  before: Node | null;
}

function followsSpot(el: Node, spot: Spot): boolean {
  const { after, before } = spot;
  if (after?.isConnected && after.parentNode === spot.parent)
    return !after.contains(el) && !!(after.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (before?.isConnected && before.parentNode === spot.parent)
    return before === el || before.contains(el) || !!(before.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  return true;
}

/** The control now at the spot (the first after it in its parent), else the last before it; when the parent
 *  holds none, the same around the parent, up to the whole page. */
export function nearestAt(spot: Spot): HTMLElement | null {
  let box: Node | null = spot.parent;
  let at = spot;
  while (box && box.isConnected) {
    const all = tabbablesIn(box as ParentNode);
    if (all.length > 0) {
      const ahead = all.find((el) => followsSpot(el, at));
      return ahead ?? all.filter((el) => !followsSpot(el, at)).at(-1) ?? null;
    }
    const parent: Node | null = box.parentNode;
    if (!parent || box === box.ownerDocument?.body) return null;
    at = { parent, after: box, before: null };
    box = parent;
  }
  return null;
}

/** The spot a removal left of `el`: the record that took it (or an ancestor) out of a part still in the page. */
export function spotOf(records: MutationRecord[], el: Node): Spot | null {
  for (const r of records) {
    if (!r.target.isConnected) continue;
    for (const n of r.removedNodes) {
      if (n === el || n.contains(el)) return { parent: r.target, after: r.previousSibling, before: r.nextSibling };
    }
  }
  return null;
}

const lostFocus = (doc: Document) => doc.activeElement === null || doc.activeElement === doc.body;

/**
 * Watches the focus of a page and puts it back on a control when its element went away or became unusable.
 * A correction waits for the page's own one (code that focuses what it put in place): it is made in a task
 * after the change, and only while nothing has the focus.
 */
export function installFocusRescue(doc: Document = document): () => void {
  let last: HTMLElement | null = null;
  let pending: ReturnType<typeof setTimeout> | undefined;
  // the removal of the focused element is a change of the children of one of its ancestors
  const chain = new MutationObserver((records) => {
    if (!last || last.isConnected) return;
    const spot = spotOf(records, last);
    if (spot) later(() => nearestAt(spot)?.focus());
  });
  // a control disabled or hidden while focused: its own attributes or an ancestor's class or style
  const usable = new MutationObserver(() => {
    if (!last || !isTabbable(last)) return;
    usable.disconnect();
    if (lostFocus(doc)) last.focus();
  });

  function later(fix: () => void) {
    clearTimeout(pending);
    pending = setTimeout(() => {
      if (lostFocus(doc)) fix();
    }, 0);
  }

  function watchChain(el: HTMLElement) {
    chain.disconnect();
    for (let n: Node | null = el.parentNode; n; n = n.parentNode) {
      chain.observe(n, { childList: true });
      if (n === doc.body) break;
    }
  }

  const onFocusIn = (e: FocusEvent) => {
    if (!(e.target instanceof HTMLElement)) return;
    usable.disconnect();
    clearTimeout(pending);
    last = e.target;
    watchChain(last);
  };
  // A focus that goes nowhere: a click on the page's background lets it go, a disabled control loses it.
  const onFocusOut = (e: FocusEvent) => {
    if (e.relatedTarget !== null || e.target !== last) return;
    const el = last;
    setTimeout(() => {
      if (last !== el || !el.isConnected || !lostFocus(doc)) return;
      if (isTabbable(el)) {
        last = null;
        chain.disconnect();
        return;
      }
      for (let n: Element | null = el; n; n = n.parentElement) {
        usable.observe(n, { attributes: true, attributeFilter: ['disabled', 'class', 'style', 'hidden', 'inert'] });
      }
    }, 0);
  };

  doc.addEventListener('focusin', onFocusIn);
  doc.addEventListener('focusout', onFocusOut);
  return () => {
    doc.removeEventListener('focusin', onFocusIn);
    doc.removeEventListener('focusout', onFocusOut);
    chain.disconnect();
    usable.disconnect();
    clearTimeout(pending);
  };
}

/** A Svelte action: the element takes the focus when it appears. */
export function focusOnMount(el: HTMLElement): void {
  el.focus();
}
