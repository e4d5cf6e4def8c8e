import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, configure, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { installFakeShell, removeFakeShell, type Handler } from '$lib/api/fake-shell';
import { activeKnowledgeHints } from '$lib/stores/app.svelte';
import { categoryIcon, priorityText, relevanceBadge, shortDate, shorten, toResults } from '$lib/format/knowledge';
import KnowledgePanel from './KnowledgePanel.svelte';

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const entry = (id: number, over: Record<string, unknown> = {}) => ({
  id,
  category: 'pattern',
  title: `Eintrag ${id}`,
  content: `Inhalt ${id}`,
  tags: null,
  priority: 2,
  status: 'active',
  related_ids: null,
  source: null,
  created_at: '2026-12-01 10:00:00',
  updated_at: '2026-12-14 09:30:00',
  ...over
});

function shell(over: Record<string, Handler> = {}) {
  return installFakeShell({
    test_knowledge_connection: () => 'Verbunden! 3 Einträge in der Wissensbasis',
    get_knowledge_categories: () => [
      { name: 'pattern', count: 2 },
      { name: 'setup', count: 1 }
    ],
    get_recent_knowledge: () => [entry(1), entry(2, { category: 'setup', tags: 'a,b' })],
    search_knowledge: () => [{ entry: entry(3, { content: 'x'.repeat(120) }), relevance: 4.27 }],
    save_knowledge: () => 9,
    ...over
  });
}

const titles = () => [...document.querySelectorAll('.result-title')].map((e) => e.textContent);
const input = () => screen.getByPlaceholderText('Wissensbasis durchsuchen...') as HTMLInputElement;

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  activeKnowledgeHints.set([]);
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('knowledge formatting', () => {
  it.each([
    ['pattern', '📋'], ['dolibarr', '📊'], ['fints', '🏦'], ['setup', '⚙️'], ['projekt', '📁'], ['ids', '🔗'],
    ['fehler', '📦'], ['constructor', '📦']
  ])('category %s has icon %s', (c, icon) => expect(categoryIcon(c)).toBe(icon));

  it('shows priorities, dates, shortened texts and the relevance badge', () => {
    expect([1, 2, 3, 4, 0, 5].map(priorityText)).toEqual(['Kritisch', 'Hoch', 'Normal', 'Niedrig', '', '']);
    expect(shortDate('2026-12-14 09:30:00')).toBe('14.12.26');
    expect(shortDate('2024-02-30 00:00:00')).toBe('2024-02-30 00:00:00');
    expect(shorten('abc', 3)).toBe('abc');
    expect(shorten('abcd', 3)).toBe('abc...');
    expect([4.27, 0, null, -1].map(relevanceBadge)).toEqual(['4.3', null, null, null]);
    expect(toResults([{ entry: entry(1), relevance: null }, 'kaputt'])[1].entry.title).toBe('');
  });
});

describe('KnowledgePanel', () => {
  it('tests the connection, then loads the categories and the recent entries', async () => {
    const fs = shell();
    render(KnowledgePanel);
    // while the first test runs: the error box with an empty text
    expect(screen.getByText('Offline')).toBeTruthy();
    expect(screen.getByText('Verbindung zur Wissensbasis fehlgeschlagen.')).toBeTruthy();
    // and which settings lead to a server
    const hint = document.querySelector('.conn-hint')!.textContent!;
    for (const name of ['RIROVA_MYSQL_HOST', 'RIROVA_MYSQL_USER', 'RIROVA_MYSQL_PASS', 'RIROVA_MYSQL_DB', 'RIROVA_MYSQL_PORT'])
      expect(hint).toContain(name);
    await screen.findByText('Verbunden');
    await waitFor(() => expect(titles()).toEqual(['Eintrag 1', 'Eintrag 2']));
    expect(fs.commands()).toEqual(['test_knowledge_connection', 'get_knowledge_categories', 'get_recent_knowledge']);
    expect(fs.callsOf('get_recent_knowledge')[0].args).toEqual({ limit: 10, category: null });
    expect([...document.querySelectorAll('.chip')].map((c) => c.textContent)).toEqual([
      'Alle', '📋 pattern (2)', '⚙️ setup (1)'
    ]);
    expect(document.querySelectorAll('.relevance')).toHaveLength(0); // recent entries have relevance 0
    expect(screen.getAllByText('14.12.26')).toHaveLength(2);
  });

  it('shows the error and loads nothing when the test fails; reconnecting loads', async () => {
    let fail = true;
    const fs = shell({
      test_knowledge_connection: () => {
        if (fail) throw new Error("Verbindungsfehler: Can't connect to server on '127.0.0.1' (111)");
        return 'Verbunden! 0 Einträge in der Wissensbasis';
      }
    });
    render(KnowledgePanel);
    await screen.findByText("Verbindungsfehler: Can't connect to server on '127.0.0.1' (111)");
    expect(screen.getByText('Offline').getAttribute('title')).toBe(
      "Verbindungsfehler: Can't connect to server on '127.0.0.1' (111)"
    );
    expect(fs.commands()).toEqual(['test_knowledge_connection']);
    fail = false;
    await fireEvent.click(screen.getByText('🔄 Erneut verbinden'));
    await waitFor(() => expect(titles()).toEqual(['Eintrag 1', 'Eintrag 2']));
    expect(fs.commands().slice(1)).toEqual(['test_knowledge_connection', 'get_knowledge_categories', 'get_recent_knowledge']);
  });

  it('searches on Enter anywhere, loads the recent entries for blanks, and says when nothing was found', async () => {
    const fs = shell();
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.input(input(), { target: { value: 'kolibri' } });
    await fireEvent.keyDown(window, { key: 'Enter' });
    await waitFor(() => expect(titles()).toEqual(['Eintrag 3']));
    expect(fs.callsOf('search_knowledge')[0].args).toEqual({ query: 'kolibri', category: null, limit: 20 });
    expect(document.querySelector('.relevance')?.textContent).toBe('4.3');
    expect(document.querySelector('.result-content')?.textContent).toBe('x'.repeat(100) + '...');

    await fireEvent.keyDown(window, { key: 'Enter', shiftKey: true }); // Shift+Enter does not search
    expect(fs.callsOf('search_knowledge')).toHaveLength(1);

    await fireEvent.input(input(), { target: { value: '   ' } });
    await fireEvent.click(screen.getByText('🔍'));
    await waitFor(() => expect(titles()).toEqual(['Eintrag 1', 'Eintrag 2']));
    expect(fs.callsOf('search_knowledge')).toHaveLength(1);

    fs.handlers.search_knowledge = () => [];
    await fireEvent.input(input(), { target: { value: 'nichts' } });
    await fireEvent.click(screen.getByText('🔍'));
    expect(await screen.findByText('Keine Treffer für "nichts"')).toBeTruthy();
  });

  it('keeps the previous results when a search fails', async () => {
    shell({ search_knowledge: () => { throw new Error('Lost connection'); } });
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.input(input(), { target: { value: 'x' } });
    await fireEvent.click(screen.getByText('🔍'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Suchfehler:', 'Lost connection'));
    expect(titles()).toEqual(['Eintrag 1', 'Eintrag 2']);
    expect(screen.getByText('Verbunden')).toBeTruthy();
  });

  it('a category chip shows the recent entries of that category, though a search text stays', async () => {
    const fs = shell();
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.input(input(), { target: { value: 'kolibri' } });
    await fireEvent.click(screen.getByText('⚙️ setup (1)'));
    await waitFor(() => expect(fs.callsOf('get_recent_knowledge').at(-1)!.args).toEqual({ limit: 10, category: 'setup' }));
    expect(document.querySelector('.chip.active')?.textContent).toBe('⚙️ setup (1)');
    expect(input().value).toBe('kolibri');
    await fireEvent.click(screen.getByText('Alle'));
    await waitFor(() => expect(fs.callsOf('get_recent_knowledge').at(-1)!.args).toEqual({ limit: 10, category: null }));
  });

  it('opens an entry and closes it on the overlay, the cross or Escape', async () => {
    shell();
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.click(screen.getByText('Eintrag 2'));
    const view = screen.getByRole('dialog', { name: '⚙️ Eintrag 2' });
    expect(view.textContent).toContain('Kategorie: setup');
    expect(view.textContent).toContain('Priorität: Hoch');
    expect(view.textContent).toContain('Tags: a,b');
    expect(view.textContent).not.toContain('Quelle:');
    expect(document.querySelector('.result.selected .result-title')?.textContent).toBe('Eintrag 2');
    await fireEvent.click(view); // inside: stays
    expect(screen.queryByRole('dialog')).toBeTruthy();
    // the Escape that closes it is taken (it does not also stop the agent); one with nothing open is not
    expect(await fireEvent.keyDown(window, { key: 'Escape' })).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(await fireEvent.keyDown(window, { key: 'Escape' })).toBe(true);
    await fireEvent.click(screen.getByText('Eintrag 1'));
    await fireEvent.click(document.querySelector('.modal-backdrop')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByText('Eintrag 1'));
    await fireEvent.click(screen.getByTitle('Schließen'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('saves a new entry with null tags and the source Velmora, then reloads', async () => {
    const fs = shell();
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.click(screen.getByText('💡 Das merken'));
    const save = screen.getByText('💾 Speichern') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await fireEvent.input(screen.getByPlaceholderText('Kurzer, prägnanter Titel'), { target: { value: ' Titel ' } });
    await fireEvent.input(screen.getByPlaceholderText('Beschreibung, Code-Snippets, Erkenntnisse...'), {
      target: { value: '   ' }
    });
    expect(save.disabled).toBe(true);
    await fireEvent.input(screen.getByPlaceholderText('Beschreibung, Code-Snippets, Erkenntnisse...'), {
      target: { value: 'Inhalt' }
    });
    const [category, priority] = [...document.querySelectorAll('select')] as HTMLSelectElement[];
    expect(priority.selectedOptions[0].textContent).toBe('2 - Hoch');
    expect([...category.options].map((o) => o.textContent)).toEqual([
      '📋 Pattern', '📊 Dolibarr', '🏦 FinTS', '⚙️ Setup', '📁 Projekt', '🔗 IDs'
    ]);
    await fireEvent.change(category, { target: { value: 'setup' } });
    await fireEvent.change(priority, { target: { value: '1' } });
    fs.reset();
    await fireEvent.click(save);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fs.callsOf('save_knowledge')[0].args).toEqual({
      entry: { category: 'setup', title: ' Titel ', content: 'Inhalt', tags: null, priority: 1, source: 'Velmora' }
    });
    await waitFor(() => expect(fs.commands()).toEqual(['save_knowledge', 'get_knowledge_categories', 'get_recent_knowledge']));
    // the form starts afresh
    await fireEvent.click(screen.getByText('💡 Das merken'));
    expect((screen.getByPlaceholderText('Kurzer, prägnanter Titel') as HTMLInputElement).value).toBe('');
  });

  it('keeps the dialog and its input when saving fails or Escape closes it', async () => {
    shell({ save_knowledge: () => { throw new Error('Table knowledge doesn\'t exist'); } });
    render(KnowledgePanel);
    await waitFor(() => expect(titles()).toHaveLength(2));
    await fireEvent.click(screen.getByText('💡 Das merken'));
    await fireEvent.input(screen.getByPlaceholderText('Kurzer, prägnanter Titel'), { target: { value: 'T' } });
    await fireEvent.input(screen.getByPlaceholderText('Beschreibung, Code-Snippets, Erkenntnisse...'), {
      target: { value: 'C' }
    });
    await fireEvent.click(screen.getByText('💾 Speichern'));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Fehler beim Speichern:', "Table knowledge doesn't exist"));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(await fireEvent.keyDown(window, { key: 'Escape' })).toBe(false); // taken: the agent keeps working
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByText('💡 Das merken'));
    expect((screen.getByPlaceholderText('Kurzer, prägnanter Titel') as HTMLInputElement).value).toBe('T');
  });

  it('shows the active hints live and empties them with the clear button', async () => {
    shell();
    render(KnowledgePanel);
    await screen.findByText('Verbunden');
    activeKnowledgeHints.set([entry(5, { title: 'Port belegt', category: 'setup', content: 'y'.repeat(151) })]);
    expect(await screen.findByText('Port belegt')).toBeTruthy();
    expect(document.querySelector('.hint-content')?.textContent).toBe('y'.repeat(150) + '...');
    await fireEvent.click(screen.getByTitle('Hints leeren'));
    expect(get(activeKnowledgeHints)).toEqual([]);
    expect(screen.queryByText('Aktive Hints')).toBeNull();
  });
});
