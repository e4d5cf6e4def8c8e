// The tab panels of the main page. Each tab loads its panel's code on first use.
import type { Component } from 'svelte';

export interface TabDef {
  id: string;
  icon: string;
  label: string;
  load: () => Promise<{ default: Component }>;
}

export const MIDDLE_TABS: TabDef[] = [
  { id: 'activity', icon: '📋', label: 'Aktivität', load: () => import('$lib/components/activity/ActivityPanel.svelte') },
  { id: 'monitor', icon: '📊', label: 'Monitor', load: () => import('$lib/components/monitor/MonitorPanel.svelte') },
  { id: 'perf', icon: '📈', label: 'Kosten', load: () => import('$lib/components/performance/PerformancePanel.svelte') },
  { id: 'knowledge', icon: '📚', label: 'Wissen', load: () => import('$lib/components/knowledge/KnowledgePanel.svelte') },
  { id: 'memory', icon: '🧠', label: 'Gedächtnis', load: () => import('$lib/components/memory/MemoryPanel.svelte') },
  { id: 'audit', icon: '📝', label: 'Historie', load: () => import('$lib/components/audit-log/AuditLog.svelte') },
  { id: 'programs', icon: '🖥️', label: 'Programme', load: () => import('$lib/components/programs/ProgramsPanel.svelte') }
];

export const RIGHT_TABS: TabDef[] = [
  { id: 'agents', icon: '🤖', label: 'Agents', load: () => import('$lib/components/agents/AgentView.svelte') },
  { id: 'voice', icon: '🎤', label: 'Sprache', load: () => import('$lib/components/voice/VoicePanel.svelte') },
  { id: 'context', icon: '📌', label: 'Context', load: () => import('$lib/components/context/ContextPanel.svelte') },
  { id: 'hooks', icon: '🪝', label: 'Hooks', load: () => import('$lib/components/hooks/HooksPanel.svelte') },
  { id: 'guards', icon: '🛡️', label: 'Guard-Rails', load: () => import('$lib/components/guard-rails/GuardRailsPanel.svelte') },
  { id: 'settings', icon: '⚙️', label: 'Settings', load: () => import('$lib/components/settings/SettingsPanel.svelte') }
];

// a tab's code is loaded once per window
const loaded = new Map<string, Promise<Component>>();

export function loadTab(tab: TabDef): Promise<Component> {
  let p = loaded.get(tab.id);
  if (!p) {
    p = tab.load().then((m) => m.default);
    p.catch(() => loaded.delete(tab.id));
    loaded.set(tab.id, p);
  }
  return p;
}
