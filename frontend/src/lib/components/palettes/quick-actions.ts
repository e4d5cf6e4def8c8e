export interface QuickAction {
  id: string;
  label: string;
  description: string;
  icon: string;
  category: 'build' | 'git' | 'session' | 'navigation' | 'voice' | 'tools';
  shortcut?: string;
  command?: string;
  invoke?: string;
  invokeArgs?: Record<string, unknown>;
}

export const QUICK_ACTIONS: QuickAction[] = [
  { id: 'build', icon: '🔨', label: 'Build starten', description: 'Velmora (GTK/WebKitGTK) in der Nix-Shell kompilieren', category: 'build', shortcut: 'B', command: '/build' },
  { id: 'deploy', icon: '🚀', label: 'Deployen', description: 'Build + Push + CI/CD Pipeline starten', category: 'build', shortcut: 'D', command: '/deploy' },
  { id: 'test', icon: '🧪', label: 'Tests ausführen', description: 'ctest + npm test', category: 'build', shortcut: 'T', command: 'Führe alle Tests aus: ctest im Backend und npm test im Frontend' },
  { id: 'lint', icon: '✨', label: 'Lint & Format', description: 'Code prüfen und formatieren', category: 'build', command: 'Führe clang-tidy und npm run lint aus und behebe alle Warnungen' },
  { id: 'commit', icon: '📝', label: 'Commit erstellen', description: 'Änderungen committen mit sinnvoller Message', category: 'git', shortcut: 'C', command: 'Erstelle einen Commit für alle aktuellen Änderungen mit einer passenden Commit-Message' },
  { id: 'git-status', icon: '📊', label: 'Git Status', description: 'Aktuellen Stand des Repos anzeigen', category: 'git', command: 'Zeige git status, git diff --stat und die letzten 5 Commits' },
  { id: 'git-push', icon: '⬆️', label: 'Git Push', description: 'Commits zum Remote pushen', category: 'git', command: 'Pushe die aktuellen Commits zum Remote (git push)' },
  { id: 'changelog', icon: '📋', label: 'Changelog aktualisieren', description: 'CHANGELOG.md mit den letzten Änderungen aktualisieren', category: 'git', command: 'Aktualisiere die CHANGELOG.md mit den neuesten Änderungen seit dem letzten Eintrag' },
  { id: 'new-session', icon: '➕', label: 'Neue Session', description: 'Neue Chat-Session starten', category: 'session', shortcut: 'N', invoke: 'create_session' },
  { id: 'compact', icon: '🗜️', label: 'Context komprimieren', description: 'Alte Nachrichten zusammenfassen (spart Tokens)', category: 'session', command: '/compact' },
  { id: 'clear', icon: '🗑️', label: 'Chat leeren', description: 'Alle Nachrichten in dieser Session löschen', category: 'session', command: '/clear' },
  { id: 'detach-chat', icon: '⧉', label: 'Chat herauslösen', description: 'Chat in separatem Fenster öffnen', category: 'navigation', invoke: 'chat_window_open' },
  { id: 'settings', icon: '⚙️', label: 'Einstellungen', description: 'Settings-Panel öffnen', category: 'navigation', command: '' },
  { id: 'roadmap', icon: '🗺️', label: 'Roadmap zeigen', description: 'Projekt-Roadmap und offene Tasks', category: 'navigation', command: 'Zeige die aktuelle Roadmap (ROADMAP.md) und markiere was abgeschlossen und was offen ist' },
  { id: 'voice-check', icon: '🎤', label: 'Voice-Status prüfen', description: 'Whisper + Piper Verfügbarkeit testen', category: 'voice', invoke: 'check_voice_availability' },
  { id: 'kb-search', icon: '📚', label: 'Wissensbasis durchsuchen', description: 'In der Rirova-DB nach Einträgen suchen', category: 'tools', command: 'Durchsuche die Wissensbasis nach relevanten Einträgen zum aktuellen Projekt' },
  { id: 'memory', icon: '🧠', label: 'Gedächtnis anzeigen', description: 'Was sich Rirova gemerkt hat', category: 'tools', command: '/memory' },
  { id: 'monitor', icon: '📊', label: 'System-Monitor', description: 'Performance und API-Metriken anzeigen', category: 'tools', command: '' }
];

export const CATEGORIES: { id: QuickAction['category']; label: string }[] = [
  { id: 'build', label: '🔨 Build & Deploy' },
  { id: 'git', label: '📦 Git' },
  { id: 'session', label: '💬 Session' },
  { id: 'navigation', label: '🧭 Navigation' },
  { id: 'voice', label: '🎤 Sprache' },
  { id: 'tools', label: '🛠️ Tools' }
];

export function searchActions(search: string, actions: QuickAction[] = QUICK_ACTIONS) {
  const q = search.trim() ? search.toLowerCase() : '';
  const hit = (a: QuickAction) =>
    !q ||
    a.label.toLowerCase().includes(q) ||
    a.description.toLowerCase().includes(q) ||
    a.category.includes(q) ||
    (a.shortcut !== undefined && a.shortcut.toLowerCase() === q);
  const groups = CATEGORIES.map((c) => ({ ...c, actions: actions.filter((a) => a.category === c.id && hit(a)) })).filter(
    (g) => g.actions.length > 0
  );
  return { groups, flat: groups.flatMap((g) => g.actions) };
}

export interface SlashCommand {
  name: string;
  description: string;
  category: string;
  source: string;
}

export function matchSlashCommands(commands: SlashCommand[], query: string): SlashCommand[] {
  const q = query.toLowerCase();
  return commands.filter((c) => c.name.toLowerCase().includes(q)).slice(0, 8);
}

export const SLASH_BADGES: Record<string, { label: string; color: string }> = {
  builtin: { label: 'Built-in', color: 'var(--accent)' },
  custom: { label: 'Custom', color: 'var(--success)' },
  skill: { label: 'Skill', color: 'var(--warning)' }
};
