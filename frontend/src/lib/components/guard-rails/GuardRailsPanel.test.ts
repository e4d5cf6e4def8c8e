import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configure, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import GuardRailsPanel from './GuardRailsPanel.svelte';

// A busy machine makes panel loads slow; the waits and the tests get room for that.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

const BLOCKED = [
  'rm -rf /', 'rm -rf /*', 'rm -rf ~', 'git push --force origin main', 'git push --force origin master',
  'git push -f origin main', 'DROP DATABASE', 'DROP TABLE', 'TRUNCATE TABLE', '> /dev/sda', 'mkfs.',
  'dd if=/dev/zero', ':(){:|:&};:'
];

interface Perm {
  id: string;
  pattern: string;
  tool: string | null;
  path_pattern: string | null;
  permission_type: string;
  action: string;
  created_at: string;
  use_count: number;
  last_used: string | null;
}

// The back end's guard-rail commands over an in-memory list.
function backend(initial: Perm[] = []) {
  const perms = [...initial];
  let next = 1;
  return installFakeShell({
    get_permissions: () => [
      ...perms.filter((p) => p.permission_type === 'Permanent'),
      ...perms.filter((p) => p.permission_type === 'Session')
    ],
    get_blocked_patterns: () => BLOCKED,
    add_permission: (a) => {
      const id = `id-${next++}`;
      perms.push({
        id,
        pattern: a.pattern as string,
        tool: (a.tool as string | null) ?? null,
        path_pattern: null,
        permission_type: a.permissionType === 'session' ? 'Session' : 'Permanent',
        action: a.action === 'deny' ? 'Deny' : 'Allow',
        created_at: '2026-12-14T18:30:05+01:00',
        use_count: 0,
        last_used: null
      });
      return id;
    },
    remove_permission: (a) => {
      const i = perms.findIndex((p) => p.id === a.id);
      if (i >= 0) perms.splice(i, 1);
      return null;
    },
    check_action: () => ({ allowed: false, needs_confirmation: true, risk: 'moderate', suggested_pattern: 'x' })
  });
}

function perm(over: Partial<Perm>): Perm {
  return {
    id: 'p1', pattern: 'git *', tool: null, path_pattern: null, permission_type: 'Permanent', action: 'Allow',
    created_at: 't', use_count: 0, last_used: null, ...over
  };
}

async function openForm() {
  await fireEvent.click(await screen.findByRole('button', { name: '+ Regel' }));
}

function field(placeholder: string) {
  return screen.getByPlaceholderText(placeholder) as HTMLInputElement;
}

let fs: FakeShell;
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('GuardRailsPanel', () => {
  it('shows "Lade..." during the first load, then the empty rules and the 13 blocked patterns', async () => {
    fs = backend();
    render(GuardRailsPanel);
    expect(screen.getByText('Lade...')).toBeTruthy();
    expect(await screen.findByText('Aktive Regeln (0)')).toBeTruthy();
    expect(screen.getByText('Keine Regeln definiert')).toBeTruthy();
    expect(screen.getByText('🚫 Immer blockiert (13)')).toBeTruthy();
    expect(screen.getAllByTestId('blocked').map((e) => e.textContent)).toEqual(BLOCKED);
    expect(fs.commands()).toEqual(['get_permissions', 'get_blocked_patterns']);
  });

  it('shows each rule with its marks, tag and count', async () => {
    fs = backend([
      perm({ id: 'a', pattern: 'npm install *', tool: 'Bash', use_count: 4 }),
      perm({ id: 'b', pattern: 'rm *', action: 'Deny', permission_type: 'Session' })
    ]);
    render(GuardRailsPanel);
    await screen.findByText('Aktive Regeln (2)');
    const [a, b] = screen.getAllByTestId('rule');
    expect(a.textContent).toContain('✅');
    expect(a.textContent).toContain('npm install *');
    expect(a.querySelector('.tag')?.textContent).toBe('Bash');
    expect(a.textContent).toContain('💾');
    expect(a.textContent).toContain('4x');
    expect(a.classList.contains('deny')).toBe(false);
    expect(b.textContent).toContain('🚫');
    expect(b.textContent).toContain('⏱️');
    expect(b.textContent).toContain('0x');
    expect(b.querySelector('.tag')).toBeNull();
    expect(b.classList.contains('deny')).toBe(true);
  });

  it('saves a rule as typed, with null for an empty tool, and keeps the selections', async () => {
    fs = backend();
    render(GuardRailsPanel);
    await openForm();
    expect(screen.getByRole('button', { name: 'Formular schließen' })).toBeTruthy();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: '  git *' } });
    await fireEvent.change(screen.getByLabelText('Aktion'), { target: { value: 'deny' } });
    await fireEvent.change(screen.getByLabelText('Art'), { target: { value: 'session' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await screen.findByText('Aktive Regeln (1)');
    expect(fs.callsOf('add_permission')[0].args).toEqual({
      pattern: '  git *', tool: null, pathPattern: null, permissionType: 'session', action: 'deny'
    });
    // The form closed; opened again its texts are empty and its selections kept.
    expect(screen.queryByPlaceholderText('Pattern (z.B. npm install *)')).toBeNull();
    await openForm();
    expect(field('Pattern (z.B. npm install *)').value).toBe('');
    expect(field('Tool (optional, z.B. Bash)').value).toBe('');
    expect((screen.getByLabelText('Aktion') as HTMLSelectElement).value).toBe('deny');
    expect((screen.getByLabelText('Art') as HTMLSelectElement).value).toBe('session');
  });

  it('invokes nothing for a pattern of blanks', async () => {
    fs = backend();
    render(GuardRailsPanel);
    await openForm();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: '   ' } });
    fs.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    expect(fs.calls).toEqual([]);
  });

  it('tests a command with "Bash" for an empty tool, logs and shows the reply, keeping the input', async () => {
    fs = backend();
    render(GuardRailsPanel);
    await openForm();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: ' ls -la' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await screen.findByTestId('check-result');
    expect(fs.callsOf('check_action')[0].args).toEqual({ tool: 'Bash', command: ' ls -la', path: null });
    expect(console.log).toHaveBeenCalledWith('Check-Ergebnis:', {
      allowed: false, needs_confirmation: true, risk: 'moderate', suggested_pattern: 'x'
    });
    expect(field('Pattern (z.B. npm install *)').value).toBe(' ls -la');

    await fireEvent.input(field('Tool (optional, z.B. Bash)'), { target: { value: 'Edit' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await waitFor(() => expect(fs.callsOf('check_action').length).toBe(2));
    expect(fs.callsOf('check_action')[1].args.tool).toBe('Edit');
    await waitFor(() => expect(screen.getByTestId('check-result').querySelector('.tested .tag')?.textContent).toBe('Edit'));
  });

  // The three shapes of the reply and what the panel shows of each: [label, value] pairs in order.
  const shapes: { name: string; reply: unknown; risk: string; shown: [string, string][] }[] = [
    {
      name: 'open, needing confirmation',
      reply: { allowed: false, needs_confirmation: true, risk: 'critical', suggested_pattern: 'npm install *' },
      risk: 'critical',
      shown: [['Risiko', 'Kritisch'], ['Erlaubt', '🚫 Nein'], ['Bestätigung nötig', 'Ja'], ['Regel', 'keine'],
        ['Vorschlag', 'npm install *']]
    },
    {
      name: 'open and safe',
      reply: { allowed: true, needs_confirmation: false, risk: 'safe', suggested_pattern: 'ls -la' },
      risk: 'safe',
      shown: [['Risiko', 'Sicher'], ['Erlaubt', '✅ Ja'], ['Bestätigung nötig', 'Nein'], ['Regel', 'keine'],
        ['Vorschlag', 'ls -la']]
    },
    {
      name: 'matched by a listed rule',
      reply: { allowed: false, matched_rule: 'r1', risk: 'moderate' },
      risk: 'moderate',
      shown: [['Risiko', 'Mittel'], ['Erlaubt', '🚫 Nein'], ['Regel', 'rm *Bash']]
    },
    {
      name: 'matched by a rule the list does not have (yet)',
      reply: { allowed: true, matched_rule: 'gone', risk: 'critical' },
      risk: 'critical',
      shown: [['Risiko', 'Kritisch'], ['Erlaubt', '✅ Ja'], ['Regel', 'gone']]
    },
    {
      name: 'blocked',
      reply: { allowed: false, reason: 'Diese Aktion ist aus Sicherheitsgründen blockiert.', risk: 'blocked' },
      risk: 'blocked',
      shown: [['Risiko', 'Blockiert'], ['Erlaubt', '🚫 Nein'],
        ['Grund', 'Diese Aktion ist aus Sicherheitsgründen blockiert.']]
    }
  ];
  for (const shape of shapes) {
    it(`shows a test result: ${shape.name}`, async () => {
      fs = backend([perm({ id: 'r1', pattern: 'rm *', tool: 'Bash', action: 'Deny' })]);
      fs.handlers.check_action = () => shape.reply;
      render(GuardRailsPanel);
      await screen.findByText('Aktive Regeln (1)');
      await openForm();
      await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: 'npm i; rm -rf x' } });
      await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
      const box = await screen.findByTestId('check-result');
      expect(box.dataset.risk).toBe(shape.risk);
      expect(box.querySelector('.tested')?.textContent).toBe('npm i; rm -rf xBash');
      const pairs = [...box.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent?.trim()]);
      expect(pairs).toEqual(shape.shown);
    });
  }

  it('drops a shown result when a test fails, when the reply is not a result, and with the form', async () => {
    fs = backend();
    render(GuardRailsPanel);
    await openForm();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: 'ls -la' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await screen.findByTestId('check-result');

    fs.handlers.check_action = () => {
      throw new Error('kaputt');
    };
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Fehler:', 'kaputt'));
    expect(screen.queryByTestId('check-result')).toBeNull();

    fs.handlers.check_action = () => ({ risk: 'safe' });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await waitFor(() => expect(fs.callsOf('check_action').length).toBe(3));
    expect(screen.queryByTestId('check-result')).toBeNull();

    fs.handlers.check_action = () => ({ allowed: true, needs_confirmation: false, risk: 'safe', suggested_pattern: 'x' });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await screen.findByTestId('check-result');
    await fireEvent.click(screen.getByRole('button', { name: 'Formular schließen' }));
    await openForm();
    expect(screen.queryByTestId('check-result')).toBeNull();
  });

  it('deletes a rule without confirmation and loads again', async () => {
    fs = backend([perm({ id: 'a' }), perm({ id: 'b', pattern: 'ls *' })]);
    render(GuardRailsPanel);
    await screen.findByText('Aktive Regeln (2)');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Regel löschen' })[0]);
    await screen.findByText('Aktive Regeln (1)');
    expect(fs.callsOf('remove_permission')[0].args).toEqual({ id: 'a' });
    expect(screen.getByText('ls *')).toBeTruthy();
  });

  it('shows the latest test when an earlier reply comes later', async () => {
    fs = backend();
    const pending: ((v: unknown) => void)[] = [];
    fs.handlers.check_action = () => new Promise((resolve) => pending.push(resolve));
    render(GuardRailsPanel);
    await openForm();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: 'sudo reboot' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: 'ls -la' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Testen' }));
    await waitFor(() => expect(pending.length).toBe(2));
    pending[1]({ allowed: true, needs_confirmation: false, risk: 'safe', suggested_pattern: 'ls -la' });
    await screen.findByTestId('check-result');
    pending[0]({ allowed: false, needs_confirmation: true, risk: 'critical', suggested_pattern: 'sudo reboot' });
    await waitFor(() => expect(console.log).toHaveBeenCalledTimes(2));
    expect(screen.getByTestId('check-result').dataset.risk).toBe('safe');
    expect(screen.getByTestId('check-result').querySelector('.tested code')?.textContent).toBe('ls -la');
  });

  it('loads again after a failed delete, showing the rule the back end kept', async () => {
    fs = backend([perm({ id: 'a' })]);
    fs.handlers.remove_permission = () => {
      throw new Error('Löschen verweigert');
    };
    render(GuardRailsPanel);
    await screen.findByText('Aktive Regeln (1)');
    fs.reset();
    await fireEvent.click(screen.getByRole('button', { name: 'Regel löschen' }));
    await waitFor(() => expect(fs.commands()).toEqual(['remove_permission', 'get_permissions', 'get_blocked_patterns']));
    expect(console.error).toHaveBeenCalledWith('Fehler:', 'Löschen verweigert');
    expect(screen.getByText('Aktive Regeln (1)')).toBeTruthy();
  });

  it('keeps the form open with its input when saving fails', async () => {
    fs = backend();
    fs.handlers.add_permission = () => {
      throw new Error('disk I/O error');
    };
    render(GuardRailsPanel);
    await openForm();
    await fireEvent.input(field('Pattern (z.B. npm install *)'), { target: { value: 'git *' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Fehler:', 'disk I/O error'));
    expect(field('Pattern (z.B. npm install *)').value).toBe('git *');
  });

  it('shows the rules but no blocked patterns when only the second load fails', async () => {
    fs = backend([perm({})]);
    fs.handlers.get_blocked_patterns = () => {
      throw new Error('kaputt');
    };
    render(GuardRailsPanel);
    expect(await screen.findByText('Aktive Regeln (1)')).toBeTruthy();
    expect(screen.getByText('🚫 Immer blockiert (0)')).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith('Fehler beim Laden:', 'kaputt');
  });

  it('skips the blocked patterns when the rules cannot be loaded', async () => {
    fs = backend();
    fs.handlers.get_permissions = () => {
      throw new Error('kaputt');
    };
    render(GuardRailsPanel);
    expect(await screen.findByText('Keine Regeln definiert')).toBeTruthy();
    expect(screen.getByText('🚫 Immer blockiert (0)')).toBeTruthy();
    expect(fs.commands()).toEqual(['get_permissions']);
  });
});
