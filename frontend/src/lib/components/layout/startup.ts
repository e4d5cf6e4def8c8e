// What the root layout asks for when a window opens, and the stop action.
import { get } from 'svelte/store';
import { invoke, signalReady } from '$lib/api';
import {
  agentMode,
  currentModel,
  currentSessionId,
  isProcessing,
  dropWaitingTexts,
  loadSessionMessages,
  sessionStats,
  statsFromSession,
  stickyContextInfo,
  type Session
} from '$lib/stores/app.svelte';
import { adoptRunningAnswer, initEventListeners } from '$lib/stores/wiring.svelte';
import { noteStop } from '$lib/components/chat/chat-actions';

interface StickyReply {
  loaded: boolean;
  entries: number;
  estimated_tokens: number;
  has_user_info: boolean;
  has_project: boolean;
  credentials_count: number;
  rules_count: number;
}

/** Runs the start-up steps one after the other; reports the version text. */
export async function runLayoutStartup(setVersion: (v: string) => void): Promise<void> {
  try {
    await initEventListeners();
  } catch (e) {
    console.error('Event-Listener konnten nicht initialisiert werden:', e);
    return;
  }
  // what runs now is known before the events held for this page come (they go on from there)
  await adoptRunningAnswer();
  // the window holds what arrived while this page loaded (a reload during an answer) until now
  await signalReady().catch((e) => console.warn('Bereitschaft nicht gemeldet:', e));
  try {
    setVersion(String(await invoke<string>('get_current_version')));
  } catch (e) {
    console.warn('App-Version konnte nicht geladen werden:', e);
    setVersion('dev');
  }
  try {
    const m = await invoke<string>('get_current_model');
    if (m) currentModel.set(m);
  } catch (e) {
    console.warn('Modell konnte nicht geladen werden:', e);
  }
  try {
    const mode = await invoke<string>('get_agent_mode');
    if (mode) agentMode.set(mode);
  } catch (e) {
    console.warn('Agent-Modus konnte nicht geladen werden:', e);
  }
  try {
    const s = await invoke<StickyReply>('init_sticky_context');
    stickyContextInfo.set({
      loaded: s.loaded,
      entries: s.entries,
      estimatedTokens: s.estimated_tokens,
      hasUserInfo: s.has_user_info,
      hasProject: s.has_project,
      credentialsCount: s.credentials_count,
      rulesCount: s.rules_count
    });
    if (s.loaded) console.log(`📌 Sticky Context geladen: ${s.entries} Einträge, ~${s.estimated_tokens} Token`);
  } catch (e) {
    console.warn('Sticky Context konnte nicht geladen werden:', e);
  }
  try {
    const session = await invoke<Session | null>('get_active_session');
    if (session) {
      console.log('📂 Lade aktive Session:', session.title);
      const already = get(currentSessionId) === session.id;
      currentSessionId.set(session.id);
      sessionStats.set(statsFromSession(session));
      const list = await loadSessionMessages(session.id, { keepWhenEmpty: true, guardBusy: already });
      if (list && list.length > 0) console.log(`💬 ${list.length} Nachrichten geladen`);
    }
  } catch (e) {
    console.warn('Aktive Session konnte nicht geladen werden:', e);
  }
}

export async function stopAgents(): Promise<void> {
  // A send of this window still on its way stops with it; the back end empties every session's queue
  // before the stop, so neither window sends a waiting text after it.
  noteStop();
  dropWaitingTexts();
  try {
    await invoke('stop_all_agents');
  } catch (e) {
    console.error('Fehler beim Stoppen:', e);
  }
  isProcessing.set(false);
}

/** Escape stops the agent only when nothing else took it (a palette, a dialog that closed). */
export function onEscapeStop(e: KeyboardEvent): void {
  if (e.key === 'Escape' && !e.defaultPrevented && get(isProcessing)) void stopAgents();
}
