import { afterEach, describe, expect, it } from 'vitest';
import { installFocusRescue, nearestAt } from './focus';
import { rovingFocus, rovingStep } from './roving';

const tick = () => new Promise((r) => setTimeout(r, 0));
const settle = async () => {
  await tick();
  await tick();
};
const page = (html: string) => {
  document.body.innerHTML = html;
  return document.body;
};
const focusedText = () => (document.activeElement === document.body ? 'body' : document.activeElement?.textContent?.trim());

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the control near where one was taken out', () => {
  it.each([
    // the one now in its place, else the one after it, else the last before it, else around its box
    ['<div id="box"><button>a</button><i id="x"></i><button>b</button></div>', 'b'],
    ['<div id="box"><button>a</button><i id="x"></i></div>', 'a'],
    ['<button>vorher</button><div id="box"><i id="x"></i></div><button>danach</button>', 'danach'],
    ['<button>vorher</button><div id="box"><i id="x"></i></div>', 'vorher'],
    // a disabled control or one out of the Tab order is passed over
    ['<div id="box"><i id="x"></i><button disabled>c</button><button tabindex="-1">d</button><button>e</button></div>', 'e']
  ])('%s → %s', (html, text) => {
    page(html);
    const x = document.getElementById('x')!;
    const spot = { parent: x.parentNode!, after: x.previousSibling, before: x.nextSibling };
    x.remove();
    expect(nearestAt(spot)?.textContent).toBe(text);
  });
});

describe('the focus rescue', () => {
  it('gives the focus of a button that made room for its counterpart to the counterpart', async () => {
    page('<div class="controls"><label>Port <input></label><button id="connect">Verbinden</button></div><button>Hilfe</button>');
    const off = installFocusRescue();
    document.getElementById('connect')!.focus();
    const other = document.createElement('button');
    other.textContent = 'Trennen';
    document.getElementById('connect')!.replaceWith(other);
    expect(document.activeElement).toBe(document.body);
    await settle();
    expect(focusedText()).toBe('Trennen');
    off();
  });

  it('leaves a focus the page put somewhere itself, and a focus the user let go', async () => {
    page('<div id="row"><button id="del">🗑️</button></div><input id="field"><button id="next">weiter</button>');
    const off = installFocusRescue();
    document.getElementById('del')!.focus();
    document.getElementById('row')!.remove();
    document.getElementById('field')!.focus();
    await settle();
    expect(document.activeElement?.id).toBe('field');

    // blurred on purpose (a click on the background): a later removal takes nothing back
    (document.activeElement as HTMLElement).blur();
    await settle();
    document.getElementById('field')!.remove();
    await settle();
    expect(document.activeElement).toBe(document.body);
    off();
  });

  it('gives a button disabled while it waited the focus back once it is enabled', async () => {
    page('<button id="save">Speichern</button><button>Abbrechen</button>');
    const off = installFocusRescue();
    const save = document.getElementById('save') as HTMLButtonElement;
    save.focus();
    save.disabled = true;
    // what the browser does to a focused control that becomes disabled
    save.blur();
    await settle();
    save.disabled = false;
    await settle();
    expect(document.activeElement).toBe(save);
    off();
  });
});

describe('one Tab stop for a list', () => {
  it.each([
    ['ArrowDown', { item: 1, control: 2 }, { item: 2, control: -1 }],
    ['ArrowDown', { item: 4, control: -1 }, { item: 4, control: -1 }],
    ['ArrowUp', { item: 0, control: 1 }, { item: 0, control: -1 }],
    ['Home', { item: 3, control: -1 }, { item: 0, control: -1 }],
    ['End', { item: 1, control: -1 }, { item: 4, control: -1 }],
    ['ArrowRight', { item: 2, control: -1 }, { item: 2, control: 0 }],
    ['ArrowRight', { item: 2, control: 2 }, { item: 2, control: 2 }],
    ['ArrowLeft', { item: 2, control: 0 }, { item: 2, control: -1 }],
    ['ArrowLeft', { item: 2, control: -1 }, { item: 2, control: -1 }],
    ['Enter', { item: 2, control: -1 }, null]
  ])('%s from %o → %o', (key, at, to) => expect(rovingStep(key, at, 5, 3)).toEqual(to));

  const message = (n: number) => `<div class="message">Nachricht ${n}<button>📋 ${n}</button><a href="#x">Link ${n}</a></div>`;
  const tabStops = () => [...document.querySelectorAll<HTMLElement>('.box button, .box a, .box .message, .box textarea')].filter((e) => e.tabIndex >= 0);
  const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

  function list(count: number) {
    const body = page(`<input id="before"><div class="box"><div class="list">${[...Array(count).keys()].map(message).join('')}</div></div>`);
    const box = body.querySelector<HTMLElement>('.box')!;
    return { box, action: rovingFocus(box, { list: '.list', item: '.message', own: '.edit-box' }) };
  }

  it('is the newest item; the arrows reach the others and the controls, the stop follows the focus', () => {
    const { action } = list(4);
    expect(tabStops().map((e) => e.textContent)).toEqual(['Nachricht 3📋 3Link 3']);
    const items = document.querySelectorAll<HTMLElement>('.message');
    items[3].focus();
    key(items[3], 'ArrowUp');
    expect(document.activeElement).toBe(items[2]);
    key(items[2], 'ArrowRight');
    key(document.activeElement!, 'ArrowRight');
    expect(document.activeElement?.textContent).toBe('Link 2');
    // the control focused last is the list's one stop
    expect(tabStops()).toEqual([document.activeElement]);
    key(document.activeElement!, 'Home');
    expect(document.activeElement).toBe(items[0]);
    action.destroy();
  });

  it('goes to an item added while the focus is elsewhere, stays where the user is, and leaves an edit box alone', async () => {
    const { box, action } = list(2);
    const listEl = box.querySelector('.list')!;
    listEl.insertAdjacentHTML('beforeend', message(2));
    await tick();
    expect(tabStops()).toEqual([document.querySelectorAll('.message')[2]]);

    const first = document.querySelector<HTMLElement>('.message')!;
    first.focus();
    listEl.insertAdjacentHTML('beforeend', message(3));
    await tick();
    expect(tabStops()).toEqual([first]);

    // an edit box keeps its own order; the controls added with it elsewhere leave the order
    first.insertAdjacentHTML('beforeend', '<div class="edit-box"><textarea></textarea><button>Abbrechen</button></div><button>neu</button>');
    await tick();
    expect(tabStops().map((e) => e.textContent)).toEqual([first.textContent, '', 'Abbrechen']);

    // the item holding the stop is gone: the newest takes it
    first.remove();
    await tick();
    expect(tabStops()).toEqual([document.querySelectorAll('.message')[2]]);
    action.destroy();
  });
});
