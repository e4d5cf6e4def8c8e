import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Dialog from './Dialog.svelte';
import ItemList from './ItemList.svelte';
import Modal from './Modal.svelte';
import PickerItem from './PickerItem.svelte';

const text = (t: string) => createRawSnippet(() => ({ render: () => `<span>${t}</span>` }));
const row = createRawSnippet((item: () => string, i: () => number) => ({
  render: () => `<p class="row">${i()}:${item()}</p>`
}));
const rows = () => [...document.querySelectorAll('.row')].map((e) => e.textContent);

afterEach(cleanup);

describe('ItemList', () => {
  it('shows the loading note, then the empty note with its hint, then the rows in order', async () => {
    const list = render(ItemList<string>, { items: [], loading: true, empty: 'Nichts da', hint: 'Bald mehr', row });
    expect(screen.getByText('Lade...')).toBeTruthy();
    expect(screen.queryByText('Nichts da')).toBeNull();

    await list.rerender({ loading: false });
    expect(screen.getByText('Nichts da')).toBeTruthy();
    expect(screen.getByText('Bald mehr').className).toContain('hint');

    await list.rerender({ items: ['a', 'b'] });
    expect(rows()).toEqual(['0:a', '1:b']);
    expect(screen.queryByText('Nichts da')).toBeNull();
  });

  it('keeps keyed rows with their items when the list is reordered', async () => {
    const items = [{ id: 'x' }, { id: 'y' }];
    const keyed = createRawSnippet((item: () => { id: string }) => ({ render: () => `<p class="row">${item().id}</p>` }));
    const list = render(ItemList<{ id: string }>, { items, key: (r) => r.id, empty: '-', row: keyed });
    const first = document.querySelector('.row');
    await list.rerender({ items: [items[1], items[0]] });
    expect(rows()).toEqual(['y', 'x']);
    expect(document.querySelectorAll('.row')[1]).toBe(first);
  });
});

describe('Modal and Dialog', () => {
  it('close on a click on the backdrop only, and not while they must stay open', async () => {
    const onclose = vi.fn();
    const modal = render(Modal, {
      label: 'Probe', onclose, children: text('Inhalt'), 'data-testid': 'backdrop', maxWidth: '500px'
    });
    const dialog = screen.getByRole('dialog', { name: 'Probe' });
    expect(dialog.style.maxWidth).toBe('500px');
    await fireEvent.click(screen.getByText('Inhalt'));
    await fireEvent.click(dialog);
    expect(onclose).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByTestId('backdrop'));
    expect(onclose).toHaveBeenCalledTimes(1);

    await modal.rerender({ closable: false });
    await fireEvent.click(screen.getByTestId('backdrop'));
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('a dialog has its title, a close button while closable, and its buttons', async () => {
    const onclose = vi.fn();
    const dialog = render(Dialog, { title: '⚠️ Achtung', warning: true, onclose, children: text('Text'), footer: text('Knöpfe') });
    const box = screen.getByRole('dialog', { name: '⚠️ Achtung' });
    expect(box.classList.contains('modal-dialog')).toBe(true);
    expect(box.querySelector('.modal-header.warning')?.textContent).toContain('⚠️ Achtung');
    expect(box.querySelector('.modal-body')?.textContent).toBe('Text');
    expect(box.querySelector('.modal-footer')?.textContent).toBe('Knöpfe');
    await fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));
    expect(onclose).toHaveBeenCalledTimes(1);

    await dialog.rerender({ closable: false });
    expect(screen.queryByRole('button', { name: 'Schließen' })).toBeNull();
  });

  it('take the focus on open, keep it inside, close on Escape from anywhere inside and give it back', async () => {
    const opener = document.createElement('button');
    opener.textContent = 'Öffnen';
    document.body.append(opener);
    opener.focus();
    const onclose = vi.fn();
    const fields = createRawSnippet(() => ({ render: () => `<div><input class="first" /><button class="last">OK</button></div>` }));
    const dialog = render(Dialog, { title: 'Formular', onclose, children: fields });
    const first = document.querySelector<HTMLElement>('input.first')!;
    const last = document.querySelector<HTMLElement>('button.last')!;
    const close = screen.getByRole('button', { name: 'Schließen' });
    // the first field, not the title bar's close button
    expect(document.activeElement).toBe(first);
    // Tab goes round: last → close button (the first control) and back with Shift+Tab
    last.focus();
    await fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    await fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    // the focus moved outside comes back in
    opener.focus();
    expect(dialog.container.contains(document.activeElement)).toBe(true);

    await fireEvent.keyDown(last, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    await dialog.rerender({ closable: false });
    await fireEvent.keyDown(first, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);

    dialog.unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('PickerItem', () => {
  it('selects when the pointer enters and chooses on a click', async () => {
    const onselect = vi.fn();
    const onchoose = vi.fn();
    render(PickerItem, { selected: true, onselect, onchoose, class: 'qa-item', children: text('Eintrag') });
    const item = screen.getByRole('button', { name: 'Eintrag' });
    expect([...item.classList]).toEqual(expect.arrayContaining(['qa-item', 'selected']));
    await fireEvent.mouseEnter(item);
    expect(onselect).toHaveBeenCalledTimes(1);
    expect(onchoose).not.toHaveBeenCalled();
    await fireEvent.click(item);
    expect(onchoose).toHaveBeenCalledTimes(1);
  });
});
