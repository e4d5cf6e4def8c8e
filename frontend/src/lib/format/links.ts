// Links in rendered answers: whatever kind of link a click lands on, the window never follows it.

const XLINK = 'http://www.w3.org/1999/xlink';
// The back end's rule for what the system's handler opens (kOpenableLinkPattern in src/lib/links.hpp), the
// scheme in any case: only what it would open is handed over.
const OPENABLE = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/i;

/** Whether a link's address is one the system's handler opens. */
export const isOpenableLink = (href: string) => OPENABLE.test(href);

/** The address of an element that links somewhere (HTML or SVG `a`, `area`, any element with `href` or
 *  `xlink:href` the sanitiser kept), or null for one that does not. */
export function linkAddress(el: Element): string | null {
  return el.getAttribute('href') ?? el.getAttributeNS(XLINK, 'href');
}

/** The nearest element from the click's target up to (not including) `stop` that links somewhere. */
export function linkAt(target: EventTarget | null, stop: Element | null = null): Element | null {
  let el: Element | null = target instanceof Element ? target : ((target as Node | null)?.parentElement ?? null);
  for (; el && el !== stop; el = el.parentElement) if (linkAddress(el) !== null) return el;
  return null;
}

/** Marks a link the sanitiser kept as one that opens outside the app. */
export function markOutsideLink(node: Element): void {
  const name = node.localName;
  if ((name !== 'a' && name !== 'area') || linkAddress(node) === null) return;
  node.setAttribute('target', '_blank');
  node.setAttribute('rel', 'noopener noreferrer');
}

/** Link clicks in rendered answers: never navigate the app window; hand web, mail and phone links to the
 *  system, and let every other link do nothing. */
export function openRenderedLink(event: MouseEvent, open: (url: string) => Promise<void>): void {
  const link = linkAt(event.target, event.currentTarget instanceof Element ? event.currentTarget : null);
  if (!link) return;
  event.preventDefault();
  const href = (linkAddress(link) ?? '').trim();
  if (isOpenableLink(href)) {
    // handled here: the shell's own page-wide link opener must not open it a second time
    event.stopPropagation();
    open(href).catch((e) => console.error('Link konnte nicht geöffnet werden:', e));
  }
}
