// The knowledge panel in its place in the main page's middle tab bar.
import { cleanup, configure, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import MainPage from '$lib/components/main/MainPage.svelte';

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  localStorage.clear();
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  installFakeShell({
    list_projects: () => [],
    list_sessions: () => [],
    get_active_session: () => null,
    load_messages: () => [],
    test_knowledge_connection: () => 'Verbunden! 0 Einträge in der Wissensbasis',
    get_knowledge_categories: () => [],
    get_recent_knowledge: () => []
  });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

it('"Wissen" sits after "Kosten" and loads the knowledge panel', async () => {
  render(MainPage);
  const tab = await vi.waitFor(() => document.querySelector('[data-tab="knowledge"]')!);
  expect(tab.textContent).toBe('📚 Wissen');
  expect(tab.previousElementSibling?.getAttribute('data-tab')).toBe('perf');
  await fireEvent.click(tab);
  expect(await screen.findByText('Keine Einträge vorhanden')).toBeTruthy();
});
