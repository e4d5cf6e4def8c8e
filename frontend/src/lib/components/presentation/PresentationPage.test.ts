import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import PresentationPage from './PresentationPage.svelte';

const diagrams = vi.hoisted(() => ({
  renderDiagram: vi.fn(async (id: string, code: string) => `<svg id="${id}"><text>${code.length}</text></svg>`)
}));
vi.mock('./mermaid', () => diagrams);

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await tick();
};

let fs: FakeShell;
beforeEach(() => {
  fs = installFakeShell({}, 'presentation');
  diagrams.renderDiagram.mockClear();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const counter = () => $('.counter')?.textContent;
const stepButtons = () => {
  const b = [...document.querySelectorAll('footer.controls > button')] as HTMLButtonElement[];
  return { prev: b[0], pause: b[1], next: b[2] };
};
const slide = async (payload: unknown) => {
  fs.fire('presentation-slide', payload);
  await flush();
};

describe('presentation page', () => {
  it('starts with the welcome slide, both steps disabled, and says it listens once both listeners are in', async () => {
    render(PresentationPage);
    await flush();
    expect($('.content h1')?.textContent).toBe('Willkommen');
    expect($('.text-slide')?.textContent).toBe(
      '🎓 Schulungsmodus bereit.\n\nRirova schickt dir hier Mindmaps, Flowcharts und animierten Code.'
    );
    expect(counter()).toBe('1 / 1');
    expect(stepButtons().prev.disabled).toBe(true);
    expect(stepButtons().next.disabled).toBe(true);
    expect(fs.listenerCount('presentation-slide')).toBe(1);
    expect(fs.listenerCount('presentation-clear')).toBe(1);
    expect(fs.readyCalls).toBe(1);
    expect(document.documentElement.classList.contains('presentation-window')).toBe(true);
    expect(fs.calls).toEqual([]);
  });

  it('shows each arriving slide, steps with keys and buttons, and clears to an empty "0 / 0" deck', async () => {
    render(PresentationPage);
    await flush();
    await slide({ type: 'text', content: 'Eins', title: 'A' });
    await slide({ type: 'text', content: 'Zwei' });
    await slide({ type: 'text', content: 'Drei', title: 'C' });
    expect(counter()).toBe('4 / 4');
    expect($('.text-slide')?.textContent).toBe('Drei');
    expect(stepButtons().next.disabled).toBe(true);

    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect($('.text-slide')?.textContent).toBe('Zwei');
    expect($('.content h1')).toBeNull();
    expect(counter()).toBe('3 / 4');
    await fireEvent.keyDown(window, { key: ' ' });
    expect(counter()).toBe('4 / 4');
    await fireEvent.click(stepButtons().prev);
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    await fireEvent.keyDown(window, { key: 'x' });
    expect(counter()).toBe('4 / 4');

    // markup in a text slide stays text
    await slide({ type: 'unbekannt', content: '<img src=x onerror="window.__pwned=1">' });
    expect($('.text-slide')?.textContent).toBe('<img src=x onerror="window.__pwned=1">');
    expect($('.content img')).toBeNull();

    fs.fire('presentation-clear', null);
    await flush();
    expect(counter()).toBe('0 / 0');
    expect($('.content')?.children.length).toBe(0);
    expect(stepButtons().prev.disabled).toBe(true);
    expect(stepButtons().next.disabled).toBe(true);
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(counter()).toBe('0 / 0');

    await slide({ type: 'text', content: 'Neu' });
    expect(counter()).toBe('1 / 1');
    expect($('.text-slide')?.textContent).toBe('Neu');

    await slide('keine Folie');
    expect(counter()).toBe('1 / 1');
  });

  it('"p" and the pause button keep new code slides from typing until "Abspielen"', async () => {
    vi.useFakeTimers();
    render(PresentationPage);
    await flush();
    await fireEvent.keyDown(window, { key: 'p' });
    expect(stepButtons().pause.textContent).toBe('▶\u{FE0E}');
    await slide({ type: 'code', content: 'let a = 1;' });
    expect($('.lang')?.textContent).toBe('text');
    expect($('.code-block code')?.textContent).toBe('');
    vi.advanceTimersByTime(2000);
    await tick();
    expect($('.code-block code')?.textContent).toBe('');

    await fireEvent.click($('button[title="Abspielen"]')!);
    expect($('.code-block code')?.textContent).toBe('l');
    expect($('.cursor')).not.toBeNull();
    await fireEvent.click($('button[title="Zum Ende"]')!);
    expect($('.code-block code')?.textContent).toBe('let a = 1;');
    expect($('.cursor')).toBeNull();

    await fireEvent.click(stepButtons().pause);
    expect(stepButtons().pause.textContent).toBe('⏸\u{FE0E}');
    await slide({ type: 'code', content: 'fn x() {}', language: 'rust' });
    expect($('.lang')?.textContent).toBe('rust');
    expect($('.code-block code')?.textContent).toBe('f');
  });

  it('draws a diagram slide through the renderer and shows a failure as its error text', async () => {
    render(PresentationPage);
    await flush();
    await slide({ type: 'mermaid', content: 'graph TD; A-->B', title: 'Fluss' });
    await flush();
    expect(diagrams.renderDiagram).toHaveBeenCalledTimes(1);
    const [id, code] = diagrams.renderDiagram.mock.calls[0];
    expect(id).toMatch(/^mermaid-[0-9a-z]+$/);
    expect(code).toBe('graph TD; A-->B');
    expect($('.diagram svg')).not.toBeNull();
    expect($('.mermaid-diagram .error')).toBeNull();

    diagrams.renderDiagram.mockRejectedValueOnce(new Error('Parse error on line 1'));
    await slide({ type: 'mermaid', content: 'graph ???' });
    await flush();
    expect(diagrams.renderDiagram.mock.calls[1][0]).toMatch(/^mermaid-[0-9a-z]+$/);
    expect($('.mermaid-diagram .error')?.textContent).toBe('Parse error on line 1');
    expect($('.diagram')?.innerHTML).toBe('');
  });

  it('writes nothing and throws nothing when a diagram is left before its render ends', async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', onUnhandled);
    try {
      const pending: Array<{ resolve: (svg: string) => void; reject: (e: Error) => void }> = [];
      diagrams.renderDiagram.mockImplementation(
        () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject }))
      );
      render(PresentationPage);
      await flush();
      // left for a text slide, and taken away by a clear, each before the diagram is drawn
      await slide({ type: 'mermaid', content: 'graph TD; A-->B' });
      await slide({ type: 'text', content: 'weiter' });
      await slide({ type: 'mermaid', content: 'graph TD; B-->C' });
      fs.fire('presentation-clear', null);
      await flush();
      expect(pending).toHaveLength(2);
      expect($('.mermaid-diagram')).toBeNull();
      pending[0].resolve('<svg id="spät"></svg>');
      pending[1].reject(new Error('Parse error on line 1'));
      await flush();
      await new Promise((r) => setTimeout(r, 0));
      expect(unhandled).toEqual([]);
      expect(document.getElementById('spät')).toBeNull();

      // a diagram shown again draws its own, newer render
      await slide({ type: 'mermaid', content: 'graph TD; C-->D' });
      pending[2].resolve('<svg id="neu"></svg>');
      await flush();
      expect($('.diagram #neu')).not.toBeNull();
    } finally {
      process.off('unhandledRejection', onUnhandled);
      diagrams.renderDiagram.mockReset();
    }
  });

  it('removes its listeners when it goes', async () => {
    const page = render(PresentationPage);
    await flush();
    page.unmount();
    await flush();
    expect(fs.listenerCount()).toBe(0);
    expect(document.documentElement.classList.contains('presentation-window')).toBe(false);
  });

  it('still says it listens when a registration is refused', async () => {
    fs.listen = async () => {
      throw new Error('Operation event.listen ist für das Fenster nicht erlaubt');
    };
    render(PresentationPage);
    await flush();
    await flush();
    expect(fs.readyCalls).toBe(1);
    expect(counter()).toBe('1 / 1');
  });
});

describe('animated code', () => {
  it('types one character per 60000 / (wpm × 5) ms, takes a new tempo at the next character, restarts per slide', async () => {
    vi.useFakeTimers();
    const page = render(PresentationPage);
    await flush();
    const tempo = $('.tempo input') as HTMLInputElement;
    const typed = () => $('.code-block code')?.textContent;
    const advance = async (ms: number) => {
      vi.advanceTimersByTime(ms);
      await tick();
    };
    await fireEvent.input(tempo, { target: { value: '400' } });
    expect($('.tempo')?.textContent).toContain('400 WPM');
    await slide({ type: 'code', content: 'a😀cd' });
    expect($('.speed')?.textContent).toBe('400 WPM');
    expect(typed()).toBe('a');
    await advance(29);
    expect(typed()).toBe('a');
    await advance(1);
    expect(typed()).toBe('a😀');
    await fireEvent.input(tempo, { target: { value: '60' } });
    await advance(30); // the step already scheduled keeps its pace
    expect(typed()).toBe('a😀c');
    await advance(199);
    expect(typed()).toBe('a😀c');
    await advance(1);
    expect(typed()).toBe('a😀cd');
    await advance(200);
    expect($('.cursor')).toBeNull();
    expect($('button[title="Abspielen"]')).not.toBeNull();
    await fireEvent.click($('button[title="Zurücksetzen"]')!);
    expect(typed()).toBe('');

    // the next code slide types from an empty text; stepping back types the first one again
    await slide({ type: 'code', content: 'neu' });
    expect(typed()).toBe('n');
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(typed()).toBe('a');
    // Svelte's event handling forgets its last event on a zero-delay timer of its own: let that run, so
    // only the typing could leave a timer behind
    await advance(0);
    expect(typed()).toBe('a');
    page.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
