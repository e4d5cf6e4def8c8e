import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import { clearChatState, currentSessionId, isProcessing, messages, sessionStats, emptyStats, type Project, type Session } from '$lib/stores/app.svelte';
import { resetWiringState } from '$lib/stores/wiring.svelte';
import SessionSidebar from './SessionSidebar.svelte';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id,
  rirova_session_id: null,
  title: `Titel ${id}`,
  message_count: 2,
  token_input: 100,
  token_output: 10,
  cost_usd: 0,
  updated_at: new Date().toISOString(),
  created_at: new Date().toISOString(),
  ...extra
});

// a small in-memory back end for projects and sessions
function backend() {
  const projects: Project[] = [];
  let sessions: Session[] = [session('s1', { cost_usd: 0.5 }), session('s2', { rirova_session_id: 'r' })];
  let active: string | null = 's1';
  const msgs: Record<string, unknown[]> = {
    s1: [{ id: 'a', session_id: 's1', role: 'user', content: 'Erste', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' }],
    s2: [{ id: 'b', session_id: 's2', role: 'user', content: 'Zweite', model: null, agent_id: null, timestamp: '2026-01-01T00:00:00.000Z' }]
  };
  return installFakeShell({
    list_projects: () => projects,
    save_project: (a) => {
      projects.push(a.project as Project);
      return null;
    },
    switch_project: (a) => projects.find((p) => p.id === a.projectId),
    delete_project: () => null,
    list_sessions: () => sessions,
    get_active_session: () => sessions.find((s) => s.id === active) ?? null,
    load_messages: (a) => msgs[a.sessionId as string] ?? [],
    create_session: (a) => {
      const s = session('s3', { title: a.title as string, message_count: 0, token_input: 0, token_output: 0 });
      sessions = [s, ...sessions];
      active = 's3';
      return s;
    },
    resume_session: (a) => {
      active = a.id as string;
      return sessions.find((s) => s.id === a.id);
    },
    delete_session: (a) => {
      sessions = sessions.filter((s) => s.id !== a.id);
      if (active === a.id) active = '';
      return null;
    }
  });
}

let fs: FakeShell;
beforeEach(() => {
  clearChatState();
  resetWiringState();
  currentSessionId.set(null);
  sessionStats.set(emptyStats());
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  fs = backend();
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

// the chat's input, where the focus goes after creating
function chatInput(): HTMLElement {
  const chat = document.createElement('div');
  chat.className = 'chat-input';
  chat.innerHTML = '<textarea></textarea>';
  document.body.append(chat);
  return chat;
}

describe('session sidebar', () => {
  it('loads projects, sessions, the active session and its messages on mount', async () => {
    render(SessionSidebar);
    await flush();
    expect(fs.commands()).toEqual(['list_projects', 'list_sessions', 'get_active_session', 'load_messages']);
    expect(fs.calls[1].args).toEqual({ limit: 50 });
    expect(get(currentSessionId)).toBe('s1');
    expect(get(sessionStats)).toEqual({ totalTokensIn: 100, totalTokensOut: 10, totalCost: 0.5, messageCount: 2 });
    expect(get(messages).map((m) => m.content)).toEqual(['Erste']);
    const rows = document.querySelectorAll('.session-item');
    expect([...rows].map((r) => r.querySelector('.session-icon')!.textContent)).toEqual(['🟢', '⏸️']);
    expect(rows[0].querySelector('.session-meta')!.textContent!.trim()).toBe('2\u00a0Nachrichten ·\u00a00,50$');
    expect(rows[1].querySelector('.session-meta')!.textContent!.trim()).toBe('2\u00a0Nachrichten');
    expect(rows[0].querySelector('.session-time')!.textContent).toBe('gerade eben');
    expect(screen.getByText('Kein Projekt')).toBeTruthy();
  });

  it('resuming shows the session, its totals and messages; clicking the selected one does nothing', async () => {
    render(SessionSidebar);
    await flush();
    fs.reset();
    await fireEvent.click(screen.getByText('Titel s1'));
    await flush();
    expect(fs.calls).toEqual([]);
    await fireEvent.click(screen.getByText('Titel s2'));
    await flush();
    expect(fs.commands()).toEqual(['resume_session', 'load_messages']);
    expect(get(currentSessionId)).toBe('s2');
    expect(get(messages).map((m) => m.content)).toEqual(['Zweite']);
  });

  it('deleting the selected session empties the chat and shows what the back end reports as active', async () => {
    render(SessionSidebar);
    await flush();
    const row = screen.getByText('Titel s1').closest('.session-item')!;
    await fireEvent.click(row.querySelector('[title="Session löschen"]')!);
    await flush();
    expect(fs.callsOf('delete_session')[0].args).toEqual({ id: 's1' });
    expect(fs.callsOf('resume_session')).toEqual([]);
    expect(get(messages)).toEqual([]);
    expect(get(currentSessionId)).toBeNull();
    expect(document.querySelectorAll('.session-item')).toHaveLength(1);
  });

  it('creates a session with the dated default title and the project directory', async () => {
    render(SessionSidebar);
    await flush();
    await fireEvent.click(screen.getByText('+ Neu'));
    await fireEvent.click(screen.getByText('Erstellen'));
    await flush();
    const d = new Date();
    expect(fs.callsOf('create_session')[0].args).toEqual({ title: `Session ${d.getDate()}.${d.getMonth() + 1}.${d.getFullYear()}`, workingDir: null });
    expect(get(currentSessionId)).toBe('s3');
    expect(screen.queryByPlaceholderText('Session-Titel (optional)')).toBeNull();
  });

  it('a project needs name and directory; then it is saved, becomes current and the sessions reload', async () => {
    render(SessionSidebar);
    await flush();
    await fireEvent.click(document.querySelector('.project-current')!);
    await fireEvent.click(screen.getByText('+ Projekt hinzufügen'));
    await fireEvent.input(screen.getByPlaceholderText('Projektname'), { target: { value: 'App' } });
    await fireEvent.click(screen.getByText('Anlegen'));
    await flush();
    expect(fs.callsOf('save_project')).toEqual([]);
    await fireEvent.input(screen.getByPlaceholderText('Verzeichnis (/mnt/...)'), { target: { value: ' /home/u/work/app ' } });
    fs.reset();
    await fireEvent.keyDown(screen.getByPlaceholderText('Projektname'), { key: 'Enter' });
    await flush();
    expect(fs.commands()).toEqual(['save_project', 'list_projects', 'switch_project', 'list_sessions', 'get_active_session', 'load_messages']);
    expect(fs.calls[0].args.project).toMatchObject({ name: 'App', working_dir: '/home/u/work/app', rirova_md_path: null, description: null, session_count: 0 });
    expect(document.querySelector('.project-current .project-path')!.textContent).toBe('.../app');
  });

  it('reloads on session-created without replacing a chat that is being streamed into', async () => {
    render(SessionSidebar);
    await flush();
    messages.set([{ id: 'live', role: 'assistant', content: 'streamt...', timestamp: new Date() }]);
    isProcessing.set(true);
    fs.reset();
    fs.fire('session-created', { id: 's1' });
    await flush();
    expect(fs.commands()).toEqual(['list_sessions', 'get_active_session']);
    expect(get(messages).map((m) => m.id)).toEqual(['live']);
    isProcessing.set(false);
  });
  it('by keyboard: a row opens with Enter and Space and keeps the focus; its delete button comes after it', async () => {
    render(SessionSidebar);
    await flush();
    const row = (id: string) => document.querySelector<HTMLElement>(`.session-item[data-session-id="${id}"]`)!;
    expect(row('s2').tabIndex).toBe(0);
    expect(row('s2').nextElementSibling).toBeNull();
    expect(row('s2').querySelector('.session-delete')).toBeTruthy();
    row('s2').focus();
    await fireEvent.keyDown(row('s2'), { key: 'Enter' });
    await flush();
    expect(get(currentSessionId)).toBe('s2');
    expect(document.activeElement).toBe(row('s2'));
    expect(row('s2').getAttribute('aria-current')).toBe('true');
    await fireEvent.keyDown(row('s1'), { key: ' ' });
    await flush();
    expect(get(currentSessionId)).toBe('s1');
    // a key on the delete button is the button's own
    await fireEvent.keyDown(row('s2').querySelector('.session-delete')!, { key: 'Enter' });
    await flush();
    expect(get(currentSessionId)).toBe('s1');
  });

  it('the new-session form starts in its field, closes on Escape, and after creating the chat input has the focus', async () => {
    const chat = chatInput();
    render(SessionSidebar);
    await flush();
    const toggle = screen.getByRole('button', { name: '+ Neu' });
    await fireEvent.click(toggle);
    const field = screen.getByPlaceholderText('Session-Titel (optional)');
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole('button', { name: 'Formular schließen' })).toBe(toggle);
    await fireEvent.keyDown(field, { key: 'Escape' });
    await flush();
    expect(screen.queryByPlaceholderText('Session-Titel (optional)')).toBeNull();
    expect(document.activeElement).toBe(toggle);

    await fireEvent.click(toggle);
    const again = screen.getByPlaceholderText('Session-Titel (optional)') as HTMLInputElement;
    await fireEvent.input(again, { target: { value: 'Per Tastatur' } });
    await fireEvent.keyDown(again, { key: 'Enter' });
    await flush();
    expect(fs.calls.find((c) => c.cmd === 'create_session')?.args.title).toBe('Per Tastatur');
    expect(document.activeElement).toBe(chat.querySelector('textarea'));
    chat.remove();
  });

  it('the project form starts in its first field and closes on Escape', async () => {
    render(SessionSidebar);
    await flush();
    await fireEvent.click(document.querySelector('.project-current')!);
    await fireEvent.click(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));
    const name = screen.getByPlaceholderText('Projektname');
    expect(document.activeElement).toBe(name);
    await fireEvent.keyDown(name, { key: 'Escape' });
    await flush();
    expect(screen.queryByPlaceholderText('Projektname')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));

    // a folder the back end refuses: its text stays in the form, which stays open
    fs.handlers.save_project = () => {
      throw new Error('Projektverzeichnis "/gibt/es/nicht" existiert nicht');
    };
    await fireEvent.click(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));
    await fireEvent.input(screen.getByPlaceholderText('Projektname'), { target: { value: 'App' } });
    const dir = screen.getByPlaceholderText('Verzeichnis (/mnt/...)');
    await fireEvent.input(dir, { target: { value: '/gibt/es/nicht' } });
    await fireEvent.keyDown(dir, { key: 'Enter' });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Projektverzeichnis "/gibt/es/nicht" existiert nicht');
    expect((screen.getByPlaceholderText('Verzeichnis (/mnt/...)') as HTMLInputElement).value).toBe('/gibt/es/nicht');

    // Escape closes the form, a second one the list; the focus goes back to the list's button
    await fireEvent.keyDown(screen.getByPlaceholderText('Projektname'), { key: 'Escape' });
    await flush();
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await flush();
    expect(document.querySelector('.project-dropdown')).toBeNull();
    expect(document.activeElement).toBe(document.querySelector('.project-current'));
  });

  it('after a new project the chat input has the focus', async () => {
    const chat = chatInput();
    render(SessionSidebar);
    await flush();
    await fireEvent.click(document.querySelector('.project-current')!);
    await fireEvent.click(screen.getByRole('button', { name: '+ Projekt hinzufügen' }));
    await fireEvent.input(screen.getByPlaceholderText('Projektname'), { target: { value: 'App' } });
    const dir = screen.getByPlaceholderText('Verzeichnis (/mnt/...)');
    await fireEvent.input(dir, { target: { value: '/tmp' } });
    await fireEvent.keyDown(dir, { key: 'Enter' });
    await flush();
    expect(fs.commands()).toContain('switch_project');
    expect(document.activeElement).toBe(chat.querySelector('textarea'));
    chat.remove();
  });
});
