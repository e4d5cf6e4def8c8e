import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { agentMode, currentModel } from '$lib/stores/app.svelte';
import { updateCheckManual } from '$lib/stores/update.svelte';
import { RIGHT_TABS } from '$lib/components/main/tabs';
import SettingsPanel from './SettingsPanel.svelte';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  await tick();
};

const MODELS = [
  { id: 'lyra', name: 'Rirova Lyra', description: 'Schnell & günstig' },
  { id: 'vega', name: 'Rirova Vega', description: 'Ausgewogen' },
  { id: 'orion', name: 'Rirova Orion', description: 'Leistungsstark' }
];
const COMMANDS = [
  { name: 'help', description: 'Hilfe anzeigen', category: 'builtin', source: 'builtin' },
  { name: 'deploy', description: 'Rollt die App aus', category: 'custom', source: '/home/u/.rirova/commands/deploy.md' },
  { name: 'review', description: 'Prüft den Code', category: 'skill', source: '/home/u/.rirova/skills/review/SKILL.md' }
];
const HOOKS = [
  { name: 'audit-log', event: 'PreToolUse', enabled: true, description: 'Schreibt ins Audit-Log' },
  { name: 'notify', event: 'Stop', enabled: false, description: '' }
];

let fs: FakeShell;
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    get_available_models: () => MODELS,
    get_current_model: () => 'vega',
    get_agent_mode: () => 'handlanger',
    get_current_version: () => '20260421-1055',
    get_slash_commands: () => COMMANDS,
    list_hooks: () => HOOKS.map((h) => ({ ...h })),
    get_permissions: () => [
      { id: 'p1', pattern: 'npm test', tool: 'Bash', action: 'Allow' },
      { id: 'p2', pattern: 'rm -rf', tool: null, action: 'Deny' }
    ],
    get_all_settings: () => ({ agent_mode: 'handlanger', rirova_model: 'vega' }),
    set_agent_mode: (a) => a.mode,
    set_model: (a) => a.model,
    set_hook_enabled: () => true,
    ...extra
  });
}
const text = (sel: string) => [...document.querySelectorAll(sel)].map((e) => e.textContent?.replace(/\s+/g, ' ').trim());
const shownSections = () =>
  [...document.querySelectorAll('.section')].map((s) => s.className.match(/section-(\w+)/)?.[1]);
const search = async (q: string) => {
  await fireEvent.input(screen.getByPlaceholderText('Einstellungen durchsuchen...'), { target: { value: q } });
  await tick();
};

beforeEach(() => {
  agentMode.set('solo');
  currentModel.set('');
  updateCheckManual.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('settings panel', () => {
  it('has its tab on the right after the guard rails', async () => {
    const ids = RIGHT_TABS.map((t) => t.id);
    expect(ids.indexOf('settings')).toBe(ids.indexOf('guards') + 1);
    const tab = RIGHT_TABS.find((t) => t.id === 'settings')!;
    expect([tab.icon, tab.label]).toEqual(['⚙️', 'Settings']);
    expect((await tab.load()).default).toBe(SettingsPanel);
  });

  it('loads all eight at once, writes model and mode into the stores, and shows the categories', async () => {
    shell();
    render(SettingsPanel);
    expect(screen.getByText('Lade Einstellungen...')).toBeTruthy();
    await flush();
    expect(fs.commands().sort()).toEqual(
      ['get_all_settings', 'get_available_models', 'get_agent_mode', 'get_current_model', 'get_current_version',
       'get_permissions', 'get_slash_commands', 'list_hooks'].sort()
    );
    expect(get(currentModel)).toBe('vega');
    expect(get(agentMode)).toBe('handlanger');
    expect(shownSections()).toEqual(['mode', 'display']);
    expect(text('.mode-card.selected .card-name')).toEqual(['Handlanger']);
    expect(text('.category')).toEqual(['⚙️ Allgemein', '🤖 Modell', '⌨️ Commands', '🪝 Hooks', '🛡️ Berechtigungen', 'ℹ️ Über']);

    await fireEvent.click(screen.getByText('Modell'));
    expect(text('.model-card .price')).toEqual([
      'In: $0.25/1M Out: $1.25/1M', 'In: $3.00/1M Out: $15.00/1M', 'In: $15.00/1M Out: $75.00/1M'
    ]);
    expect(text('.model-card.selected .card-name')).toEqual(['Rirova Vega']);

    await fireEvent.click(screen.getByText('Commands'));
    expect(text('.command-row .command-name')).toEqual(['/help', '/deploy', '/review']);
    expect(text('.command-row .command-badge')).toEqual(['📦 Eingebaut', '📝 Custom', '⚡ Skill']);
    const source = document.querySelector('.command-source')!;
    expect(source.textContent).toBe('deploy.md');
    expect(source.getAttribute('title')).toBe('/home/u/.rirova/commands/deploy.md');
    expect(document.querySelectorAll('.command-source').length).toBe(2);
    expect(text('.command-counts span')).toEqual(['1 Eingebaut', '1 Custom', '1 Skills']);

    await fireEvent.click(screen.getByText('Berechtigungen'));
    expect(text('.permission-row')).toEqual(['npm test Bash ✓ Erlaubt', 'rm -rf ✗ Deny']);

    await fireEvent.click(screen.getByText('Über'));
    expect(text('.section-about .detail-label')).toEqual(['Version', 'Framework', 'Theme']);
    expect(text('.section-about .detail-value')).toEqual(['20260421-1055', 'WebKitGTK 2 + Svelte 5', 'Zorvan Dark']);
    expect(text('.all-settings summary')).toEqual(['Alle Settings (2)']);
    expect(text('.setting-key')).toEqual(['agent_mode', 'rirova_model']);
    expect(text('.setting-value')).toEqual(['handlanger', 'vega']);
    await fireEvent.click(screen.getByText('🔄 Nach Updates suchen'));
    expect(get(updateCheckManual)).toBe(true);
  });

  it('search shows the matching sections only, and the counts stay those of all commands', async () => {
    shell();
    render(SettingsPanel);
    await flush();
    await search('deploy');
    expect(document.querySelector('.categories')).toBeNull();
    expect(shownSections()).toEqual(['commands']);
    expect(text('.command-row .command-name')).toEqual(['/deploy']);
    expect(text('.command-counts span')).toEqual(['1 Eingebaut', '1 Custom', '1 Skills']);
    await search('rirova');
    expect(shownSections()).toEqual(['model']);
    expect(document.querySelectorAll('.model-card').length).toBe(3);
    await search('STOP');
    expect(shownSections()).toEqual(['hooks']);
    expect(text('.hook-name')).toEqual(['notify']);
    // a category or heading shows its section in full; nothing found says so
    await search('Hooks');
    expect(shownSections()).toEqual(['hooks']);
    expect(text('.hook-name').length).toBeGreaterThan(1);
    await search('Theme');
    expect(shownSections()).toEqual(['display', 'about']);
    await search('gibt es nicht');
    expect(shownSections()).toEqual([]);
    expect(screen.getByText('Keine Einstellung gefunden für „gibt es nicht“')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Suche leeren'));
    expect(shownSections()).toEqual(['mode', 'display']);
  });

  it('switches mode and model, toggles a hook, and sends nothing for the current choice', async () => {
    shell();
    render(SettingsPanel);
    await flush();
    await fireEvent.click(screen.getByText('Handlanger'));
    await fireEvent.click(screen.getByText('Experten'));
    await flush();
    expect(fs.callsOf('set_agent_mode').map((c) => c.args)).toEqual([{ mode: 'experten' }]);
    expect(get(agentMode)).toBe('experten');

    await fireEvent.click(screen.getByText('Modell'));
    let finish: (v: unknown) => void = () => {};
    fs.handlers.set_model = () => new Promise((r) => (finish = r));
    await fireEvent.click(screen.getByText('Rirova Vega'));
    await fireEvent.click(screen.getByText('Rirova Orion'));
    await tick();
    expect([...document.querySelectorAll<HTMLButtonElement>('.model-card')].every((b) => b.disabled)).toBe(true);
    await fireEvent.click(screen.getByText('Rirova Lyra'));
    finish('orion');
    await flush();
    expect(fs.callsOf('set_model').map((c) => c.args)).toEqual([{ model: 'orion' }]);
    expect(get(currentModel)).toBe('orion');
    expect(text('.model-card.selected .card-name')).toEqual(['Rirova Orion']);

    await fireEvent.click(screen.getByText('Hooks'));
    const toggle = screen.getByTitle('Deaktivieren');
    expect(toggle.textContent).toBe('●');
    await fireEvent.click(toggle);
    await flush();
    expect(fs.callsOf('set_hook_enabled')[0].args).toEqual({ event: 'PreToolUse', hookName: 'audit-log', enabled: false });
    expect(text('.hook-toggle')).toEqual(['○', '○']);

    // a refused change is only logged
    fs.handlers.set_hook_enabled = () => Promise.reject('Hook nicht gefunden');
    await fireEvent.click(screen.getAllByTitle('Aktivieren')[0]);
    await flush();
    expect(text('.hook-toggle')).toEqual(['○', '○']);
    expect(console.error).toHaveBeenCalledWith('Hook-Toggle fehlgeschlagen:', 'Hook nicht gefunden');
  });

  it('a failed load leaves everything empty; failed permissions and settings only hide their parts', async () => {
    shell({ get_slash_commands: () => Promise.reject('kaputt') });
    render(SettingsPanel);
    await flush();
    expect(console.error).toHaveBeenCalledWith('Settings laden fehlgeschlagen:', 'kaputt');
    expect(get(agentMode)).toBe('solo');
    expect(text('.mode-card.selected .card-name')).toEqual(['Solo']);
    await fireEvent.click(screen.getByText('Über'));
    expect(text('.section-about .detail-value')[0]).toBe('—');
    await fireEvent.click(screen.getByText('Hooks'));
    expect(screen.getByText('Keine Hooks gefunden')).toBeTruthy();
    cleanup();

    shell({ get_permissions: () => Promise.reject('x'), get_all_settings: () => Promise.reject('y'), get_current_version: () => 'dev' });
    render(SettingsPanel);
    await flush();
    await fireEvent.click(screen.getByText('Berechtigungen'));
    expect(screen.getByText('Keine expliziten Berechtigungen gesetzt.')).toBeTruthy();
    await fireEvent.click(screen.getByText('Über'));
    expect(document.querySelector('.all-settings')).toBeNull();
    expect(screen.getByText('Entwicklungs-Build — Auto-Update deaktiviert.')).toBeTruthy();
  });
});
