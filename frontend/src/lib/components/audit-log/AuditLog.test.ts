import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { configure, cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { installFakeShell, removeFakeShell } from '$lib/api/fake-shell';
import AuditLog from './AuditLog.svelte';

// A busy machine makes panel loads slow; the waits and the tests get room for that.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 20_000 });

function entry(over: Record<string, unknown>) {
  return {
    id: 'i', timestamp: new Date().toISOString(), category: 'Setting', action: 'Update', item_id: 'x',
    item_name: 'Eintrag', old_value: null, new_value: null, reason: null, auto_corrected: false, session_id: null,
    ...over
  };
}

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('AuditLog', () => {
  it('loads the 50 newest entries once and shows "Keine Einträge" for an empty log under every filter', async () => {
    const fs = installFakeShell({ get_audit_log: () => [] });
    render(AuditLog);
    expect(screen.getByText('Lade...')).toBeTruthy();
    expect(await screen.findByText('Keine Einträge')).toBeTruthy();
    expect(fs.calls).toEqual([{ cmd: 'get_audit_log', args: { limit: 50 } }]);
    for (const value of ['auto', 'guard_rail', 'setting']) {
      await fireEvent.change(screen.getByLabelText('Filter'), { target: { value } });
      expect(screen.getByText('Keine Einträge')).toBeTruthy();
    }
    expect(fs.calls.length).toBe(1);
  });

  it('draws icons, the badge, the change line and the reason, and filters in place', async () => {
    installFakeShell({
      get_audit_log: () => [
        entry({ category: 'GuardRail', action: 'Create', item_name: 'Regel git', new_value: { pattern: 'git *' } }),
        entry({ category: 'MCP', action: 'Disable', item_name: 'Server', auto_corrected: true,
                old_value: 'an', new_value: 'aus', reason: 'zu langsam' }),
        entry({ category: 'Setting', item_name: 'Modell', old_value: false, new_value: true, reason: '' })
      ]
    });
    render(AuditLog);
    await screen.findByText('Regel git');
    const [rule, mcp, setting] = screen.getAllByTestId('audit-entry');
    expect(rule.textContent).toContain('🛡️');
    expect(rule.textContent).toContain('➕');
    expect(rule.textContent).toContain('gerade eben');
    expect(rule.querySelector('.change')).toBeNull();
    expect(rule.classList.contains('auto')).toBe(false);
    expect(mcp.textContent).toContain('🔌');
    expect(mcp.textContent).toContain('❌');
    expect(mcp.textContent).toContain('⚡ Auto');
    expect(mcp.classList.contains('auto')).toBe(true);
    expect(mcp.querySelector('.old')?.textContent).toBe('an');
    expect(mcp.querySelector('.new')?.textContent).toBe('aus');
    expect(mcp.querySelector('.reason')?.textContent).toBe('💬 zu langsam');
    expect(setting.querySelector('.change')).toBeNull();
    expect(setting.querySelector('.reason')).toBeNull();

    const filter = screen.getByLabelText('Filter');
    await fireEvent.change(filter, { target: { value: 'guard_rail' } });
    expect(screen.getAllByTestId('audit-entry').map((e) => e.querySelector('.name')?.textContent)).toEqual(['Regel git']);
    await fireEvent.change(filter, { target: { value: 'auto' } });
    expect(screen.getAllByTestId('audit-entry').map((e) => e.querySelector('.name')?.textContent)).toEqual(['Server']);
    await fireEvent.change(filter, { target: { value: 'all' } });
    expect(screen.getAllByTestId('audit-entry').length).toBe(3);
    expect(screen.getByRole('button', { name: '📤 Export' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Alle anzeigen' })).toBeTruthy();
  });

  it('logs a failed load and shows "Keine Einträge"', async () => {
    installFakeShell({
      get_audit_log: () => {
        throw new Error('database is locked');
      }
    });
    render(AuditLog);
    expect(await screen.findByText('Keine Einträge')).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith('Fehler beim Laden des Audit-Logs:', 'database is locked');
  });
});
