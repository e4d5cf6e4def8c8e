import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { updateCheckManual, updateDialogOpen } from '$lib/stores/update.svelte';
import UpdateDialog from './UpdateDialog.svelte';

const CURRENT = '20260421-1055';
const available = {
  available: true,
  current_version: CURRENT,
  latest_version: '20260501-0900',
  release_notes: 'Neu:\n<b>schneller</b><script>alert(1)</script>',
  download_url: 'https://updates.example/api/packages/o/generic/velmora/latest/Velmora.AppImage',
  download_size: null,
  sha256: 'ab'.repeat(32),
  bundle_url: null,
  bundle_sha256: null
};
const upToDate = { ...available, available: false, latest_version: CURRENT, release_notes: null };
const failedReply = {
  ...available,
  available: false,
  latest_version: null,
  release_notes: 'Update-Check nicht möglich: Kein Update-Server konfiguriert',
  download_url: null,
  sha256: null
};

let fs: FakeShell;
const shell = (handlers: Record<string, Handler>) => (fs = installFakeShell(handlers));
const settle = async () => {
  await vi.advanceTimersByTimeAsync(0);
  await tick();
};
const title = () => document.querySelector('.update-dialog h3')?.textContent?.trim() ?? null;
const buttons = () => [...document.querySelectorAll('.update-dialog .modal-footer button')].map((b) => b.textContent?.trim());

beforeEach(() => {
  vi.useFakeTimers();
  updateDialogOpen.set(false);
  updateCheckManual.set(false);
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('update dialog', () => {
  it('checks silently 3 s after mount and opens only when an update is available', async () => {
    shell({ check_for_update: () => upToDate });
    render(UpdateDialog);
    await vi.advanceTimersByTimeAsync(2999);
    expect(fs.commands()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fs.commands()).toEqual(['check_for_update']);
    expect(title()).toBeNull();
    cleanup();

    shell({ check_for_update: () => available });
    render(UpdateDialog);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(title()).toBe('Update verfuegbar');
    expect(screen.getByText(`v${CURRENT}`)).toBeTruthy();
    expect(screen.getByText('v20260501-0900')).toBeTruthy();
    expect(document.querySelector('.notes-text')?.innerHTML).toBe('Neu:<br><b>schneller</b>');
    expect(buttons()).toEqual(['Spaeter', 'Jetzt aktualisieren']);
  });

  it('a silent failure shows nothing; a manual one shows the failure, also for a failed-check reply', async () => {
    shell({ check_for_update: () => failedReply });
    render(UpdateDialog);
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(title()).toBeNull();
    expect(console.debug).toHaveBeenCalledWith('Auto-Update-Check fehlgeschlagen:', failedReply.release_notes);

    updateCheckManual.set(true);
    await settle();
    expect(get(updateCheckManual)).toBe(false);
    expect(title()).toBe('Update-Check fehlgeschlagen');
    // what happened, as a sentence
    expect(document.querySelector('.update-error')?.textContent).toBe('Es ist kein Update-Server eingerichtet.');
    expect(buttons()).toEqual(['Schliessen']);
    await fireEvent.click(screen.getByText('Schliessen'));
    expect(get(updateDialogOpen)).toBe(false);

    fs.handlers.check_for_update = () => Promise.reject('Manifest-JSON-Fehler: missing field `sha256`');
    updateCheckManual.set(true);
    await settle();
    expect(title()).toBe('Update-Check fehlgeschlagen');
    expect(document.querySelector('.update-error')?.textContent).toBe(
      'Die Antwort des Update-Servers war nicht lesbar: missing field `sha256`'
    );

    fs.handlers.check_for_update = () => upToDate;
    updateCheckManual.set(true);
    await settle();
    expect(title()).toBe('Aktuell');
    expect(document.querySelector('.update-dialog .modal-body')?.textContent).toContain(
      `Du verwendest bereits die neueste Version: v${CURRENT}`
    );
    await fireEvent.click(screen.getByText('OK'));
    expect(title()).toBeNull();
  });

  it('downloads with progress, then installs the bundle and the build and stays in the preparing state', async () => {
    let finishDownload: (path: string) => void = () => {};
    shell({
      check_for_update: () => ({ ...available, bundle_url: 'https://u/b.tar.gz', bundle_sha256: 'cd' }),
      download_update: () => new Promise((r) => (finishDownload = r)),
      apply_bundle_update: () => null,
      apply_update: () => new Promise(() => {})
    });
    render(UpdateDialog);
    updateCheckManual.set(true);
    await settle();
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    await settle();
    expect(fs.callsOf('download_update')[0].args).toEqual({
      downloadUrl: available.download_url,
      expectedSha256: available.sha256
    });
    expect(buttons()).toEqual(['Wird heruntergeladen...']);
    fs.fire('update-progress', { downloaded: 1024, total: 4096, percent: 25 });
    await settle();
    expect(document.querySelector('.progress-text')?.textContent).toBe('1.0 KB / 4.0 KB (25%)');
    expect((document.querySelector('.progress-fill') as HTMLElement).style.width).toBe('25%');
    fs.fire('update-progress', { downloaded: 2048, total: 0, percent: 0 });
    await settle();
    expect(document.querySelector('.progress-text')?.textContent).toBe('2.0 KB geladen...');

    finishDownload('/cache/Velmora.AppImage');
    await settle();
    expect(document.querySelector('.progress-text')?.textContent).toBe('0 B geladen...');
    await vi.advanceTimersByTimeAsync(600);
    await settle();
    expect(title()).toBe('Update bereit');
    expect(buttons()).toEqual(['Spaeter', 'Jetzt installieren']);

    await fireEvent.click(screen.getByText('Jetzt installieren'));
    await settle();
    expect(fs.commands().slice(-2)).toEqual(['apply_bundle_update', 'apply_update']);
    expect(fs.callsOf('apply_bundle_update')[0].args).toEqual({ bundleUrl: 'https://u/b.tar.gz', expectedSha256: 'cd' });
    expect(fs.callsOf('apply_update')[0].args).toEqual({ updatePath: '/cache/Velmora.AppImage' });
    fs.fire('update-preparing', null);
    await settle();
    expect(title()).toBe('Update wird vorbereitet...');
    expect(document.querySelector('.close-btn')).toBeNull();
    expect(document.querySelector('.update-dialog .modal-footer')?.textContent?.trim()).toBe('Bitte nicht schliessen...');
    await fireEvent.click(document.querySelector('.update-overlay')!);
    expect(get(updateDialogOpen)).toBe(true);
  });

  it('a failed installation returns to the available state with the error; closing resets it', async () => {
    shell({
      check_for_update: () => available,
      download_update: () => '/cache/Velmora.AppImage',
      apply_update: () => Promise.reject('Update-Installation fehlgeschlagen (AppImage): x — Backup wiederhergestellt.')
    });
    render(UpdateDialog);
    updateCheckManual.set(true);
    await settle();
    await fireEvent.click(screen.getByText('Jetzt aktualisieren'));
    await vi.advanceTimersByTimeAsync(600);
    await settle();
    await fireEvent.click(screen.getByText('Jetzt installieren'));
    await settle();
    expect(fs.commands()).not.toContain('apply_bundle_update');
    expect(title()).toBe('Update verfuegbar');
    expect(document.querySelector('.update-error')?.textContent).toBe(
      'Update-Installation fehlgeschlagen (AppImage): x — Backup wiederhergestellt.'
    );
    // a click inside the box does not close; one on the background does, and resets the error
    await fireEvent.click(document.querySelector('.update-dialog')!);
    expect(get(updateDialogOpen)).toBe(true);
    await fireEvent.click(document.querySelector('.update-overlay')!);
    expect(get(updateDialogOpen)).toBe(false);
    updateDialogOpen.set(true);
    await settle();
    expect(document.querySelector('.update-error')).toBeNull();
    expect(buttons()).toEqual(['Spaeter', 'Jetzt aktualisieren']);
  });
});
