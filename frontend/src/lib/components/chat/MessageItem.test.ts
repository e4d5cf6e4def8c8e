import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { currentTool, processingPhase } from '$lib/stores/app.svelte';
import type { UiMessage } from '$lib/stores/app.svelte';
import MessageItem from './MessageItem.svelte';

afterEach(() => {
  cleanup();
  currentTool.set(null);
  processingPhase.set('idle');
});

const lines = (n: number) => Array.from({ length: n }, (_, i) => `Zeile ${i + 1}`).join('\n');
const msg = (role: string, content: string, extra: Partial<UiMessage> = {}): UiMessage => ({
  id: 'm1',
  role,
  content,
  timestamp: new Date(2026, 0, 1, 14, 5),
  ...extra
});

function show(message: UiMessage, props: Record<string, unknown> = {}) {
  const handlers = {
    onToggleExpand: vi.fn(),
    onStartEdit: vi.fn(),
    onCancelEdit: vi.fn(),
    onConfirmEdit: vi.fn(),
    onRegenerate: vi.fn(),
    onCopy: vi.fn()
  };
  const r = render(MessageItem, {
    message,
    index: 0,
    streaming: false,
    latestAnswer: false,
    expanded: false,
    editing: false,
    editText: '',
    copied: false,
    ...handlers,
    ...props
  });
  return { ...r, handlers };
}

describe('collapsing', () => {
  it('shows a user message of 10 lines whole and collapses one of 11', () => {
    show(msg('user', lines(10)));
    expect(screen.queryByText(/Eingefügt/)).toBeNull();
    cleanup();
    const { handlers } = show(msg('user', lines(11)));
    const block = document.querySelector('.msg-collapsed')!;
    expect(block.textContent).toBe(lines(10) + '\n...');
    fireEvent.click(screen.getByText('▼ Eingefügt: 11 Zeilen'));
    expect(handlers.onToggleExpand).toHaveBeenCalledWith('m1');
  });

  it('never collapses a streaming answer, collapses it at 26 lines afterwards, and never a system message', () => {
    show(msg('assistant', lines(26)), { streaming: true });
    expect(document.querySelector('.msg-collapsed')).toBeNull();
    expect(screen.queryByText(/Mehr anzeigen|Einklappen/)).toBeNull();
    cleanup();
    show(msg('assistant', lines(26)), { latestAnswer: true });
    expect(screen.getByText('▼ Mehr anzeigen (26 Zeilen)')).toBeTruthy();
    expect(document.querySelector('.msg-collapsed')!.textContent).toContain('Zeile 25');
    expect(document.querySelector('.msg-collapsed')!.textContent).not.toContain('Zeile 26');
    cleanup();
    show(msg('assistant', lines(26)), { expanded: true });
    expect(screen.getByText('▲ Einklappen')).toBeTruthy();
    cleanup();
    show(msg('system', lines(100)));
    expect(document.querySelector('.msg-collapsed')).toBeNull();
    expect(screen.queryByText(/Einklappen|Eingefügt/)).toBeNull();
  });
});

describe('headers and content', () => {
  it('names the speaker, the model and the time', () => {
    show(msg('assistant', 'x'));
    expect(document.querySelector('.message-role')!.textContent!.trim()).toBe('Rirova');
    expect(screen.getByText('14:05 Uhr')).toBeTruthy();
    cleanup();
    show(msg('assistant', 'x', { model: 'rirova-orion-4-5-20251101' }));
    expect(document.querySelector('.message-role')!.textContent!.trim()).toBe('Orion 4.5');
    cleanup();
    show(msg('user', 'q', { queued: true }));
    expect(document.querySelector('.message.queued')).not.toBeNull();
    expect(screen.getByText('wartet')).toBeTruthy();
  });

  it('inserts user text as text and sanitises assistant Markdown', () => {
    show(msg('user', '<img src=x onerror="alert(1)"><b>fett</b>'));
    expect(document.querySelector('.message-content img')).toBeNull();
    expect(document.querySelector('.message-content')!.textContent).toContain('<b>fett</b>');
    cleanup();
    show(msg('assistant', '<img src="data:image/png;base64,iVBORw0KGgo=" onerror="alert(1)"> [x](javascript:alert(1)) <script>alert(2)</script> **fett**'));
    const content = document.querySelector('.message-content')!;
    expect(content.querySelector('script')).toBeNull();
    expect(content.querySelector('img')!.getAttribute('onerror')).toBeNull();
    expect(content.querySelector('a')?.getAttribute('href') ?? '').not.toMatch(/javascript/);
    expect(content.querySelector('strong')!.textContent).toBe('fett');
  });

  it('shows the activity line in the empty answer being streamed, and in no other', () => {
    currentTool.set({ tool: 'Bash', input: { command: 'c'.repeat(60) } });
    show(msg('assistant', ''), { streaming: true });
    expect(document.querySelector('.activity-label')!.textContent).toBe(`Führt aus: ${'c'.repeat(40)}...`);
    cleanup();
    currentTool.set(null);
    processingPhase.set('streaming');
    show(msg('assistant', ''), { streaming: true });
    expect(document.querySelector('.activity-label')!.textContent).toBe('Schreibt Antwort');
    cleanup();
    show(msg('assistant', ''));
    expect(document.querySelector('.activity-indicator')).toBeNull();
  });

  it('offers the edit box with a disabled confirm for blank text', async () => {
    const { handlers } = show(msg('user', 'alt'), { editing: true, editText: '  ' });
    const confirm = screen.getByText('Speichern & Senden') as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    await fireEvent.keyDown(document.querySelector('.edit-textarea')!, { key: 'Escape' });
    expect(handlers.onCancelEdit).toHaveBeenCalled();
  });
});
