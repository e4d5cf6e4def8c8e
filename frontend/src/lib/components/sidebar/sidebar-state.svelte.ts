// Projects and sessions of the sidebar.
import { get } from 'svelte/store';
import { invoke } from '$lib/api';
import { sidebarSessionTitle } from '$lib/format';
import {
  clearChatState,
  currentSessionId,
  loadSessionMessages,
  sessionStats,
  statsFromSession,
  uuid,
  type Project,
  type Session
} from '$lib/stores/app.svelte';
import { sessionDeleted, sessionKept } from '$lib/stores/wiring.svelte';

export class SidebarState {
  sessions = $state<Session[]>([]);
  selectedId = $state<string | null>(null);
  loading = $state(true);
  projects = $state<Project[]>([]);
  currentProject = $state<Project | null>(null);
  dropdownOpen = $state(false);
  projectFormOpen = $state(false);
  sessionFormOpen = $state(false);
  projectName = $state('');
  projectDir = $state('');
  /** why the last project could not be saved (the back end's text) */
  projectError = $state('');
  sessionTitle = $state('');

  async loadProjects(): Promise<void> {
    try {
      const list = await invoke<Project[]>('list_projects');
      this.projects = list;
      console.log(`📁 ${list.length} Projekte geladen`);
    } catch (e) {
      console.error('Fehler beim Laden der Projekte:', e);
    }
  }

  async createProject(): Promise<void> {
    const name = this.projectName.trim();
    const dir = this.projectDir.trim();
    if (!name || !dir) return;
    const now = new Date().toISOString();
    const project: Project = {
      id: uuid(),
      name,
      working_dir: dir,
      rirova_md_path: null,
      description: null,
      last_used: now,
      created_at: now,
      session_count: 0
    };
    try {
      await invoke('save_project', { project });
      this.projectError = '';
      this.projectName = '';
      this.projectDir = '';
      this.projectFormOpen = false;
      await this.loadProjects();
      await this.switchProject(project.id);
    } catch (e) {
      this.projectError = e instanceof Error ? e.message : String(e);
      console.error('Fehler beim Erstellen des Projekts:', e);
    }
  }

  async switchProject(projectId: string): Promise<void> {
    try {
      const p = await invoke<Project>('switch_project', { projectId });
      this.currentProject = p;
      this.dropdownOpen = false;
      console.log(`📂 Projekt gewechselt: ${p.name} → ${p.working_dir}`);
      await this.loadSessions();
    } catch (e) {
      console.error('Fehler beim Projektwechsel:', e);
    }
  }

  async deleteProject(id: string): Promise<void> {
    try {
      await invoke('delete_project', { id });
      if (this.currentProject?.id === id) this.currentProject = null;
      await this.loadProjects();
    } catch (e) {
      console.error('Fehler beim Löschen des Projekts:', e);
    }
  }

  /** Reads one session again (its counts and times after an answer); the rest of the list stays as it is. */
  async refreshSession(id: string): Promise<void> {
    if (!this.sessions.some((x) => x.id === id)) return;
    try {
      const fresh = await invoke<Session | null>('get_session', { id });
      if (fresh) this.sessions = this.sessions.map((x) => (x.id === id ? fresh : x));
    } catch (e) {
      console.warn('Session konnte nicht neu geladen werden:', e);
    }
  }

  async loadSessions(): Promise<void> {
    try {
      this.sessions = await invoke<Session[]>('list_sessions', { limit: 50 });
      const active = await invoke<Session | null>('get_active_session');
      const id = active ? active.id : null;
      // the chat may already show this session and be appending to it: then its list stays
      const already = id !== null && id === get(currentSessionId);
      this.selectedId = id;
      currentSessionId.set(id);
      sessionStats.set(statsFromSession(active));
      if (id) await this.loadMessages(id, already);
    } catch (e) {
      console.error('Fehler beim Laden der Sessions:', e);
    } finally {
      this.loading = false;
    }
  }

  async loadMessages(sessionId: string, guardBusy = false): Promise<void> {
    try {
      const list = await loadSessionMessages(sessionId, { guardBusy });
      if (list) console.log(`📨 ${list.length} Nachrichten geladen`);
    } catch (e) {
      console.error('Fehler beim Laden der Nachrichten:', e);
    }
  }

  async createSession(): Promise<void> {
    const title = this.sessionTitle.trim() || sidebarSessionTitle();
    try {
      const s = await invoke<Session>('create_session', {
        title,
        workingDir: this.currentProject ? this.currentProject.working_dir : null
      });
      this.selectedId = s.id;
      currentSessionId.set(s.id);
      clearChatState();
      this.sessionTitle = '';
      this.sessionFormOpen = false;
      await this.loadSessions();
    } catch (e) {
      console.error('Fehler:', e);
    }
  }

  async resumeSession(id: string): Promise<void> {
    if (id === this.selectedId) return;
    try {
      const s = await invoke<Session>('resume_session', { id });
      this.selectedId = s.id;
      currentSessionId.set(s.id);
      sessionStats.set(statsFromSession(s));
      clearChatState();
      await this.loadMessages(s.id);
    } catch (e) {
      console.error('Fehler:', e);
    }
  }

  async deleteSession(id: string): Promise<void> {
    // an answer still arriving for it is kept nowhere (the back end stops it)
    sessionDeleted(id);
    try {
      try {
        await invoke('delete_session', { id });
      } catch (e) {
        sessionKept(id);
        throw e;
      }
      if (id === this.selectedId) {
        this.selectedId = null;
        // the chat leaves the session before its state is cleared: nothing queued is sent into it
        if (get(currentSessionId) === id) currentSessionId.set(null);
        clearChatState();
      }
      await this.loadSessions();
    } catch (e) {
      console.error('Fehler:', e);
    }
  }
}
