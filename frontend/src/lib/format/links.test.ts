import { describe, expect, it, vi } from 'vitest';
import { renderMessageHtml } from './markdown';
import { isOpenableLink, openRenderedLink } from './links';
// The rule's table, shared with the back end's tests (the back end and the page script apply the same rule).
import TABLE from '../../../../tests/links/openable.json';

describe('the link rule', () => {
  it('agrees with the back end on every row of the shared table', () => {
    expect(TABLE.rows.length).toBeGreaterThan(10);
    for (const [uri, open] of TABLE.rows as [string, boolean][]) expect(isOpenableLink(uri), JSON.stringify(uri)).toBe(open);
  });
});

// Every kind of link the sanitiser keeps, each clicked in a rendered answer as the chat panel listens.
describe('links of every kind in answers', () => {
  it('never follow a link; web, mail and phone links go to the opener', () => {
    const html = renderMessageHtml(
      [
        '<svg width="300" height="60"><a xlink:href="/presentation"><rect id="r1" width="300" height="60"/></a></svg>',
        '<svg><a href="https://example.org/svg"><text id="r2" x="10" y="30">SVG</text></a></svg>',
        '<svg><a xlink:href="https://example.org/xlink"><circle id="r3" r="5"/></a></svg>',
        '<img usemap="#m" alt="Karte" width="200" height="60"><map name="m"><area id="r4" shape="rect" coords="0,0,100,60" href="/chat-window"><area id="r5" shape="rect" coords="100,0,200,60" href="mailto:a@b.c?subject=x"></map>',
        '<math><mrow href="/presentation"><mi id="r6">x</mi></mrow></math>',
        '[Text](https://example.org/md)',
        '<a id="r7" href="HTTPS://example.org/GROSS">groß</a> <a id="r8" href="MAILTO:a@b.c">Post</a> <a id="r9" href="tel:+49">Telefon</a>',
      ].join('\n\n'),
    );
    const root = document.createElement('div');
    root.innerHTML = html;
    document.body.appendChild(root);
    const open = vi.fn().mockResolvedValue(undefined);
    root.addEventListener('click', (e) => openRenderedLink(e, open));
    const clicked = (el: Element | null) => {
      expect(el, 'kept by the sanitiser').not.toBeNull();
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
      el!.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    for (const id of ['r1', 'r2', 'r3', 'r4', 'r5']) expect(clicked(root.querySelector(`#${id}`)), id).toBe(true);
    const mathml = root.querySelector('#r6');
    if (mathml?.closest('[href]')) expect(clicked(mathml)).toBe(true);
    expect(clicked(root.querySelector('a[href="https://example.org/md"]'))).toBe(true);
    // the scheme in any case; what the back end would refuse is not handed over (and never followed)
    for (const id of ['r7', 'r8', 'r9']) expect(clicked(root.querySelector(`#${id}`)), id).toBe(true);
    expect(open.mock.calls.map((c) => c[0])).toEqual([
      'https://example.org/svg',
      'https://example.org/xlink',
      'mailto:a@b.c?subject=x',
      'https://example.org/md',
      'HTTPS://example.org/GROSS',
      'MAILTO:a@b.c',
    ]);
    // Links the answer keeps open outside the app, whatever their kind.
    for (const a of root.querySelectorAll('a, area')) expect(a.getAttribute('target')).toBe('_blank');
    root.remove();
  });

  it('leaves clicks that land on no link alone', () => {
    const root = document.createElement('div');
    root.innerHTML = renderMessageHtml('Nur *Text* und <svg><rect id="r" width="5" height="5"/></svg>');
    const open = vi.fn();
    root.addEventListener('click', (e) => openRenderedLink(e, open));
    for (const el of [root.querySelector('em'), root.querySelector('#r')]) {
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
      el!.dispatchEvent(ev);
      expect(ev.defaultPrevented).toBe(false);
    }
    expect(open).not.toHaveBeenCalled();
  });
});
