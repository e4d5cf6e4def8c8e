import { afterEach, describe, expect, it } from 'vitest';
import { emit, invoke, listen, openUrl, windowLabel } from './index';
import { installFakeShell, removeFakeShell } from './fake-shell';

afterEach(() => removeFakeShell());

describe('command client', () => {
  it('drops undefined arguments, keeps null, resolves with the result', async () => {
    const fs = installFakeShell({ get_session: (a) => ({ got: a }) });
    const r = await invoke('get_session', { id: 'x', limit: undefined, model: null });
    expect(r).toEqual({ got: { id: 'x', model: null } });
    expect(fs.calls[0].args).toEqual({ id: 'x', model: null });
  });

  it('rejects with the exact error text as a string', async () => {
    installFakeShell({
      boom: () => {
        throw new Error('command get_session missing required key id');
      }
    });
    await expect(invoke('boom')).rejects.toBe('command get_session missing required key id');
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('listen resolves with an unlisten operation; emit reaches the sender', async () => {
    const fs = installFakeShell();
    const seen: unknown[] = [];
    const off = await listen('session-created', (e) => seen.push(e.payload));
    await emit('session-created', { id: 's1' });
    fs.fire('session-created', { id: 's2' });
    off();
    off();
    fs.fire('session-created', { id: 's3' });
    expect(seen).toEqual([{ id: 's1' }, { id: 's2' }]);
    expect(fs.listenerCount()).toBe(0);
  });

  it('reports the window label and passes links to the opener', async () => {
    const fs = installFakeShell({}, 'chat-detached');
    expect(windowLabel()).toBe('chat-detached');
    await openUrl('https://example.org');
    expect(fs.opened).toEqual(['https://example.org']);
  });

  it('rejects when no shell is present', async () => {
    await expect(invoke('x')).rejects.toMatch(/nicht verfügbar/);
  });
});
