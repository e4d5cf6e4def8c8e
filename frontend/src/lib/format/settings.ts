// The settings panel's fixed tables and its search rules.

export interface SettingsCategory {
  id: string;
  label: string;
  icon: string;
}

export type SectionId = 'mode' | 'display' | 'model' | 'commands' | 'hooks' | 'permissions' | 'about';

export const SETTINGS_CATEGORIES: SettingsCategory[] = [
  { id: 'general', label: 'Allgemein', icon: '⚙️' },
  { id: 'model', label: 'Modell', icon: '🤖' },
  { id: 'commands', label: 'Commands', icon: '⌨️' },
  { id: 'hooks', label: 'Hooks', icon: '🪝' },
  { id: 'permissions', label: 'Berechtigungen', icon: '🛡️' },
  { id: 'about', label: 'Über', icon: 'ℹ️' }
];

const CATEGORY_SECTIONS: Record<string, SectionId[]> = {
  general: ['mode', 'display'],
  model: ['model'],
  commands: ['commands'],
  hooks: ['hooks'],
  permissions: ['permissions'],
  about: ['about']
};

export const AGENT_MODE_OPTIONS = [
  { id: 'solo', name: 'Solo', icon: '🎯', description: 'Main Agent macht alles selbst' },
  { id: 'handlanger', name: 'Handlanger', icon: '👷', description: 'Main denkt, Sub-Agents führen aus' },
  { id: 'experten', name: 'Experten', icon: '🧠', description: 'Jeder Agent denkt selbst' },
  { id: 'auto', name: 'Auto', icon: '🔄', description: 'Automatisch basierend auf Aufgabe' }
];

const MODEL_ICONS: Record<string, string> = { lyra: '🐦', vega: '📝', orion: '🎭' };
export const modelIcon = (id: string) => MODEL_ICONS[id] ?? '🤖';

/** US dollars per million tokens. */
export const MODEL_PRICES: Record<string, { input: number; output: number }> = {
  lyra: { input: 0.25, output: 1.25 },
  vega: { input: 3, output: 15 },
  orion: { input: 15, output: 75 }
};

export const formatPrice = (usd: number) => `$${usd.toFixed(2)}`;

const COMMAND_BADGES: Record<string, { icon: string; label: string; color: string }> = {
  builtin: { icon: '📦', label: 'Eingebaut', color: '#818cf8' },
  custom: { icon: '📝', label: 'Custom', color: '#22c55e' },
  skill: { icon: '⚡', label: 'Skill', color: '#eab308' }
};

export function commandBadge(category: string): { icon: string; label: string; color: string | null } {
  return COMMAND_BADGES[category] ?? { icon: '📄', label: category, color: null };
}

/** The last "/"-separated part of a command's source path. */
export const sourceName = (source: string) => source.split('/').pop() ?? source;

export function matchesSearch(q: string, ...texts: string[]): boolean {
  const needle = q.toLowerCase();
  return texts.some((t) => t.toLowerCase().includes(needle));
}

export interface SearchData {
  modelNames: string[];
  filteredCommands: number;
  filteredHooks: number;
}

// each section's heading and the fixed names in it, as the panel shows them
const SECTION_TITLES: Record<SectionId, string> = {
  mode: 'Agent-Modus',
  display: 'Darstellung Theme Farbschema',
  model: 'Rirova-Modell',
  commands: 'Commands & Skills',
  hooks: 'Hooks',
  permissions: 'Berechtigungen',
  about: 'Über Velmora Version Framework Theme'
};

/** The sections the search text finds by their category's name or their own heading: they show in full. */
export function sectionsByTitle(searchText: string): Set<SectionId> {
  const shown = new Set<SectionId>();
  if (!searchText.trim()) return shown;
  for (const cat of SETTINGS_CATEGORIES) {
    if (matchesSearch(searchText, cat.label)) for (const id of CATEGORY_SECTIONS[cat.id] ?? []) shown.add(id);
  }
  for (const [id, title] of Object.entries(SECTION_TITLES) as [SectionId, string][]) {
    if (matchesSearch(searchText, title)) shown.add(id);
  }
  return shown;
}

/** The sections shown: a category's sections, or in search mode those that match the search text. */
export function visibleSections(searchText: string, activeCategory: string, data: SearchData): Set<SectionId> {
  if (!searchText) return new Set(CATEGORY_SECTIONS[activeCategory] ?? []);
  const q = searchText.toLowerCase();
  const shown = sectionsByTitle(searchText);
  if (AGENT_MODE_OPTIONS.some((m) => m.name.toLowerCase().includes(q))) shown.add('mode');
  if (data.modelNames.some((n) => n.toLowerCase().includes(q))) shown.add('model');
  if (data.filteredCommands > 0) shown.add('commands');
  if (data.filteredHooks > 0) shown.add('hooks');
  if ('berechtigungen permissions'.includes(q)) shown.add('permissions');
  if ('version update über about'.includes(q)) shown.add('about');
  return shown;
}

/** The rows of get_all_settings' object reply, in its order; anything else gives no rows. */
export function settingsRows(reply: unknown): [string, string][] {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return [];
  return Object.entries(reply as Record<string, unknown>).map(([k, v]) => [k, typeof v === 'string' ? v : String(v)]);
}
