import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor as tlWaitFor } from '@testing-library/svelte';
import ContextPanel from './ContextPanel.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';

type Row = [string, string, number];

// Generous: the panel's loads are promise chains that a busy test machine runs late.
const waitFor = <T>(check: () => T) => tlWaitFor(check, { timeout: 5000 });

/** A sticky store that answers like the back end: one entry per key, listed by ascending priority. */
function backEnd(initial: Row[] = [], preview = '') {
  const rows = new Map<string, Row>(initial.map((r) => [r[0], r]));
  const state = { preview, failList: false, failSet: false };
  const fs = installFakeShell({
    list_sticky_context: () => {
      if (state.failList) throw new Error('database is locked');
      return [...rows.values()].sort((a, b) => a[2] - b[2]);
    },
    get_full_context: () => state.preview,
    set_sticky_context: (a) => {
      if (state.failSet) throw new Error('disk I/O error');
      rows.set(a.key as string, [a.key as string, a.value as string, (a.priority as number) ?? 2]);
      return null;
    },
    remove_sticky_context: (a) => {
      rows.delete(a.key as string);
      return null;
    }
  });
  return { fs, rows, state };
}

async function loaded(fs: FakeShell, lists = 1) {
  await waitFor(() => expect(fs.callsOf('list_sticky_context').length).toBe(lists));
  await waitFor(() => expect(screen.queryByText('Lade...')).toBeNull());
}

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('ContextPanel', () => {
  it('lists the entries by priority with badges, and previews the context with its token estimate', async () => {
    const { fs } = backEnd(
      [
        ['rule:push', 'Kein force-push', 1],
        ['cred:nas', '{"name":"NAS","host":"nas.local","db_or_path":"/srv","inject_pattern":null}', 2],
        ['project:current', '{"id":"p1","name":"Velmora","working_dir":"/w"}', 10]
      ],
      '<critical-context>\nabc\n</critical-context>'
    );
    render(ContextPanel);
    await loaded(fs);
    expect(fs.callsOf('get_full_context')[0].args).toEqual({ sessionId: null });

    const names = [...document.querySelectorAll('.entry .name')].map((n) => n.textContent);
    expect(names).toEqual(['push', 'nas', 'current']);
    expect(screen.getByText('nas.local / /srv')).toBeTruthy();
    expect(screen.getByText('Velmora')).toBeTruthy();
    const p1 = screen.getByText('P1');
    expect(p1.classList.contains('critical')).toBe(true);
    expect(screen.getByText('P10').classList.contains('critical')).toBe(false);
    // 43 characters of preview: ceil(43 / 4) = 11
    expect(screen.getByText('~11 Token')).toBeTruthy();

    await fireEvent.click(screen.getByText('👁️ Vorschau'));
    expect(document.querySelector('pre')?.textContent).toBe('<critical-context>\nabc\n</critical-context>');
    expect(screen.getByText('📝 Liste')).toBeTruthy();
  });

  it('draws a context of megabytes bounded, its whole reachable: the list and the preview a part at a time', async () => {
    const rows: Row[] = Array.from({ length: 450 }, (_, i) => [`rule:r${String(i).padStart(3, '0')}`, `Regel ${i} `.repeat(700), 2]);
    const preview = rows.map((r) => `${r[0]}: ${r[1]}\n`).join('');
    const { fs } = backEnd(rows, preview);
    render(ContextPanel);
    await loaded(fs);
    expect(document.querySelectorAll('.entry')).toHaveLength(200);
    expect(document.querySelector('.entry .value')!.textContent!.length).toBe(103);
    await fireEvent.click(screen.getByText('Weitere anzeigen (noch 250 Einträge)'));
    await fireEvent.click(screen.getByText('Weitere anzeigen (noch 50 Einträge)'));
    expect(document.querySelectorAll('.entry')).toHaveLength(450);
    expect(screen.queryByText(/Weitere anzeigen/)).toBeNull();

    await fireEvent.click(screen.getByText('👁️ Vorschau'));
    const drawn = () => [...document.querySelectorAll('.preview pre')].map((p) => p.textContent).join('');
    expect(drawn().length).toBeLessThanOrEqual(64 * 1024);
    expect(preview.startsWith(drawn())).toBe(true);
    for (let i = 0; i < 100 && document.querySelector('.preview .more'); i++) await fireEvent.click(document.querySelector('.preview .more')!);
    expect(drawn()).toBe(preview);
  });

  it('shows the empty states', async () => {
    const { fs } = backEnd();
    render(ContextPanel);
    await loaded(fs);
    expect(
      screen.getByText('Noch keine Einträge. Füge kritische Informationen hinzu, die Rirova immer kennen soll.')
    ).toBeTruthy();
    expect(screen.getByText('~0 Token')).toBeTruthy();
    await fireEvent.click(screen.getByText('👁️ Vorschau'));
    expect(screen.getByText('(Kein Context konfiguriert)')).toBeTruthy();
  });

  it('saves a rule from the dialog, closes it and loads again', async () => {
    const { fs, state } = backEnd();
    render(ContextPanel);
    await loaded(fs);

    await fireEvent.click(screen.getByText('+ Eintrag hinzufügen'));
    const save = screen.getByText('💾 Speichern') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await fireEvent.input(screen.getByPlaceholderText('z.B. keine-force-push'), { target: { value: 'tests' } });
    const value = document.querySelector('textarea') as HTMLTextAreaElement;
    await fireEvent.input(value, { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    await fireEvent.input(value, { target: { value: 'Immer Tests laufen lassen' } });
    const selects = document.querySelectorAll('select');
    await fireEvent.change(selects[1], { target: { value: '1' } });
    state.preview = '<critical-context>\n**Kritische Regeln:**\n- Immer Tests laufen lassen\n</critical-context>';
    await fireEvent.click(save);

    await loaded(fs, 2);
    expect(fs.callsOf('set_sticky_context')[0].args).toEqual({
      key: 'rule:tests',
      value: 'Immer Tests laufen lassen',
      priority: 1
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Immer Tests laufen lassen')).toBeTruthy();
    expect(screen.getByText('P1')).toBeTruthy();

    // The form was reset: the next dialog starts empty with priority "Hoch".
    await fireEvent.click(screen.getByText('+ Eintrag hinzufügen'));
    expect((document.querySelector('textarea') as HTMLTextAreaElement).value).toBe('');
    expect((document.querySelectorAll('select')[1] as HTMLSelectElement).value).toBe('2');
  });

  it('keeps the dialog open when saving fails, and keeps the form when closed', async () => {
    const { fs, state } = backEnd();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(ContextPanel);
    await loaded(fs);

    await fireEvent.click(screen.getByText('+ Eintrag hinzufügen'));
    await fireEvent.change(document.querySelector('select') as HTMLSelectElement, { target: { value: 'user_info' } });
    expect(screen.queryByPlaceholderText('z.B. keine-force-push')).toBeNull();
    await fireEvent.input(document.querySelector('textarea') as HTMLTextAreaElement, { target: { value: 'Mara' } });
    state.failSet = true;
    await fireEvent.click(screen.getByText('💾 Speichern'));
    await waitFor(() => expect(errors).toHaveBeenCalledWith('Fehler beim Speichern:', 'disk I/O error'));
    expect(screen.getByRole('dialog')).toBeTruthy();

    await fireEvent.click(screen.getByRole('dialog')); // a click inside does not close
    expect(screen.getByRole('dialog')).toBeTruthy();
    await fireEvent.click(screen.getByTestId('context-dialog-overlay'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByText('+ Eintrag hinzufügen'));
    expect((document.querySelector('textarea') as HTMLTextAreaElement).value).toBe('Mara');
  });

  it('deletes without asking and loads again; a failed load keeps what is shown', async () => {
    const { fs, state } = backEnd([
      ['user_info', 'Mara', 1],
      ['rule:a', 'Regel', 2]
    ]);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(ContextPanel);
    await loaded(fs);

    await fireEvent.click(document.querySelectorAll('.delete')[0]);
    await loaded(fs, 2);
    expect(fs.callsOf('remove_sticky_context')[0].args).toEqual({ key: 'user_info' });
    expect(screen.queryByText('Mara')).toBeNull();

    state.failList = true;
    await fireEvent.click(screen.getByText('🔄 Aktualisieren'));
    await loaded(fs, 3);
    expect(errors).toHaveBeenCalledWith('Fehler beim Laden:', 'database is locked');
    expect(screen.getByText('Regel')).toBeTruthy();
    expect(fs.callsOf('get_full_context').length).toBe(2); // skipped after the failed list
  });
});
