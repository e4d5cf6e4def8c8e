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
    // three entries are the whole log: there is nothing more to show
    expect(screen.queryByRole('button', { name: 'Alle anzeigen' })).toBeNull();
  });

  it('exports what the filter shows as a JSON file', async () => {
    installFakeShell({
      get_audit_log: () => [
        entry({ category: 'GuardRail', action: 'Create', item_name: 'Regel git', new_value: { pattern: 'git *' } }),
        entry({ category: 'Hook', action: 'Disable', item_name: 'Lint', auto_corrected: true, reason: 'zu langsam' })
      ]
    });
    const files: { name: string; type: string }[] = [];
    let blob: Blob | undefined;
    (URL as unknown as { createObjectURL: unknown }).createObjectURL = vi.fn((b: Blob) => ((blob = b), 'blob:audit'));
    (URL as unknown as { revokeObjectURL: unknown }).revokeObjectURL = vi.fn();
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      files.push({ name: this.download, type: blob!.type });
    });
    render(AuditLog);
    await screen.findByText('Regel git');
    await fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'auto' } });
    await fireEvent.click(screen.getByRole('button', { name: '📤 Export' }));
    expect(files.map((f) => [f.name, f.type])).toEqual([['audit-log.json', 'application/json']]);
    const exported = JSON.parse(await blob!.text());
    expect(exported.filter).toBe('auto');
    expect(exported.entries).toEqual([
      expect.objectContaining({ category: 'Hook', action: 'Disable', item_name: 'Lint', auto_corrected: true, reason: 'zu langsam' })
    ]);

    // nothing shown, nothing to export
    await fireEvent.change(screen.getByLabelText('Filter'), { target: { value: 'skill' } });
    expect((screen.getByRole('button', { name: '📤 Export' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('"Alle anzeigen" loads the whole log by its count and is gone afterwards', async () => {
    const log = Array.from({ length: 70 }, (_, i) => entry({ item_name: `Eintrag ${i}` }));
    const fs = installFakeShell({
      get_audit_log: (a) => log.slice(0, a.limit as number),
      get_audit_stats: () => ({ total: 70, auto_corrected: 0, today: 70 })
    });
    render(AuditLog);
    await screen.findByText('Eintrag 0');
    expect(screen.getAllByTestId('audit-entry')).toHaveLength(50);
    await fireEvent.click(screen.getByRole('button', { name: 'Alle anzeigen' }));
    await vi.waitFor(() => expect(screen.getAllByTestId('audit-entry')).toHaveLength(70));
    expect(fs.calls).toEqual([
      { cmd: 'get_audit_log', args: { limit: 50 } },
      { cmd: 'get_audit_stats', args: {} },
      { cmd: 'get_audit_log', args: { limit: 70 } }
    ]);
    expect(screen.queryByRole('button', { name: 'Alle anzeigen' })).toBeNull();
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
