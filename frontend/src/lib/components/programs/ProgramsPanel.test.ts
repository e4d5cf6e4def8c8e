import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '$lib/api/fake-shell';
import ProgramsPanel from './ProgramsPanel.svelte';

const HINT = 'Playwright-Steuerung laeuft ueber den MCP-Server.';
const SCREENSHOT_ERROR =
  "Screenshot fehlgeschlagen. Installiere eines: scrot / imagemagick / ffmpeg.\nLetzter Fehler: 'ffmpeg' nicht installiert";

/** The back end as the programs panel meets it: an Xvfb record, a bus with names and an IDE connection. */
function programsBackend(opts: { ideConnectsAtOnce?: boolean } = {}) {
  const xvfb = { running: false, display_num: 1, pid: null as number | null, resolution: '1920x1080x24' };
  const ide = { connected: false, port: 7890, last_error: null as string | null };
  const fails: Record<string, string> = {};
  const guard = (cmd: string) => {
    if (fails[cmd]) throw new Error(fails[cmd]);
  };
  const shell: FakeShell = installFakeShell({
    xvfb_status: () => (guard('xvfb_status'), { ...xvfb }),
    xvfb_start: (a) => {
      guard('xvfb_start');
      Object.assign(xvfb, { running: true, display_num: (a.displayNum as number) ?? 1, pid: 4242 });
      xvfb.resolution = (a.resolution as string) ?? '1920x1080x24';
      return { ...xvfb };
    },
    xvfb_stop: () => (Object.assign(xvfb, { running: false, pid: null }), { ...xvfb }),
    xvfb_screenshot: () => (guard('xvfb_screenshot'), 'iVBORw0KGgo='),
    playwright_info: () => (guard('playwright_info'), { available: true, hint: HINT }),
    dbus_list_services: () => (guard('dbus_list_services'), ['org.freedesktop.DBus', 'org.velmora.Test']),
    ide_status: () => ({ ...ide }),
    ide_connect: (a) => {
      guard('ide_connect');
      ide.port = (a.port as number) ?? 7890;
      ide.connected = opts.ideConnectsAtOnce ?? true;
      return { ...ide };
    },
    ide_disconnect: () => ((ide.connected = false), null),
    ide_call: (a) => {
      guard('ide_call');
      if (a.command === 'ping') return 'pong';
      return { openFile: '/src/main.ts', cursorLine: 12 };
    }
  });
  return { shell, xvfb, ide, fails };
}

const section = (id: string) => fireEvent.click(document.querySelector(`button[data-section="${id}"]`)!);
const button = (name: string) => screen.getByRole('button', { name });
const banner = () => document.querySelector('.error-text')?.textContent ?? null;
const settle = () => vi.waitFor(() => expect(document.querySelector('[data-testid="ide-status"]')).toBeTruthy());

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('ProgramsPanel', () => {
  it('reads the Xvfb status and the hint at creation and opens on the IDE section', async () => {
    const { shell } = programsBackend();
    render(ProgramsPanel);
    await settle();
    expect([...document.querySelectorAll('.sections button')].map((b) => b.textContent!.trim())).toEqual([
      '🧩 VSCodium',
      '🎭 Playwright',
      '🔌 D-Bus',
      '🖥️ Xvfb'
    ]);
    expect(document.querySelector('.sections button.active')!.getAttribute('data-section')).toBe('ide');
    await vi.waitFor(() => expect(shell.commands().sort()).toEqual(['ide_status', 'playwright_info', 'xvfb_status']));
    expect(screen.getByText('⚠️ Nicht verbunden')).toBeTruthy();

    await section('playwright');
    expect(screen.getByText('Status: ✅ MCP-Server konfiguriert')).toBeTruthy();
    expect(screen.getByText(HINT)).toBeTruthy();
  });

  it('keeps the initial values when the first requests fail', async () => {
    const { fails } = programsBackend();
    fails.xvfb_status = 'kaputt';
    fails.playwright_info = 'kaputt';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(ProgramsPanel);
    await section('playwright');
    expect(screen.getByText('Status: ⚠️ Nicht verfügbar')).toBeTruthy();
    await section('xvfb');
    expect(screen.getByTestId('xvfb-status').textContent).toBe('⚠️ Nicht aktiv');
    expect(warn).toHaveBeenCalled();
    expect(banner()).toBeNull();
  });

  it('starts Xvfb with the fields, shows a screenshot, and stops again', async () => {
    const { shell } = programsBackend();
    render(ProgramsPanel);
    await section('xvfb');
    const [display, resolution] = [...document.querySelectorAll('.controls input')] as HTMLInputElement[];
    await fireEvent.input(display, { target: { value: '5' } });
    await fireEvent.input(resolution, { target: { value: '800x600x16' } });
    await fireEvent.click(button('Start'));
    await vi.waitFor(() => expect(screen.getByTestId('xvfb-status').textContent).toBe('✅ Läuft auf :5 (PID 4242)'));
    expect(shell.callsOf('xvfb_start')[0].args).toEqual({ displayNum: 5, resolution: '800x600x16' });
    expect(display.disabled && resolution.disabled).toBe(true);
    // the hint names the display that runs
    expect(document.querySelector('.body code')!.textContent).toBe('DISPLAY=:5 firefox');

    await fireEvent.click(button('📸 Screenshot'));
    const img = await vi.waitFor(() => screen.getByAltText('Xvfb Screenshot') as HTMLImageElement);
    expect(img.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(shell.callsOf('xvfb_screenshot')[0].args).toEqual({ displayNum: 5 });

    await fireEvent.click(button('Stopp'));
    await vi.waitFor(() => expect(screen.getByTestId('xvfb-status').textContent).toBe('⚠️ Nicht aktiv'));
    expect(screen.queryByAltText('Xvfb Screenshot')).toBeNull();
    expect(button('Start')).toBeTruthy();
  });

  it('sends no display number when the field is empty', async () => {
    const { shell } = programsBackend();
    render(ProgramsPanel);
    await section('xvfb');
    const display = document.querySelector('.controls input[type="number"]') as HTMLInputElement;
    await fireEvent.input(display, { target: { value: '' } });
    await fireEvent.click(button('Start'));
    await vi.waitFor(() => expect(shell.callsOf('xvfb_start')).toHaveLength(1));
    expect(shell.callsOf('xvfb_start')[0].args).toEqual({ resolution: '1920x1080x24' });
    await vi.waitFor(() => expect(display.value).toBe('1'));
  });

  it('shows a failure in the banner, copies it, and closes it', async () => {
    const { fails } = programsBackend();
    fails.xvfb_screenshot = SCREENSHOT_ERROR;
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(ProgramsPanel);
    await section('xvfb');
    await fireEvent.click(button('Start'));
    await fireEvent.click(await vi.waitFor(() => button('📸 Screenshot')));
    await vi.waitFor(() => expect(banner()).toBe(SCREENSHOT_ERROR));
    expect(screen.getByText('⚠️ Fehler')).toBeTruthy();

    // The banner stays above the other sections.
    await section('dbus');
    expect(banner()).toBe(SCREENSHOT_ERROR);
    await fireEvent.click(screen.getByTitle('In Zwischenablage kopieren'));
    await vi.waitFor(() => expect(writeText).toHaveBeenCalledWith(SCREENSHOT_ERROR));
    await fireEvent.click(screen.getByTitle('Schließen'));
    expect(banner()).toBeNull();
  });

  it('a start that works after a failed one clears the old error', async () => {
    const { fails } = programsBackend();
    fails.xvfb_start = 'Display :1 ist belegt';
    render(ProgramsPanel);
    await section('xvfb');
    await fireEvent.click(button('Start'));
    await vi.waitFor(() => expect(banner()).toBe('Display :1 ist belegt'));
    delete fails.xvfb_start;
    await fireEvent.click(button('Start'));
    await vi.waitFor(() => expect(screen.getByTestId('xvfb-status').textContent).toBe('✅ Läuft auf :1 (PID 4242)'));
    expect(banner()).toBeNull();
  });

  it('lists the D-Bus services and empties the list on a failure', async () => {
    const { shell, fails } = programsBackend();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const list = shell.handlers.dbus_list_services;
    shell.handlers.dbus_list_services = async (a) => (await gate, list(a));
    render(ProgramsPanel);
    await section('dbus');
    expect(screen.getByText('Noch keine Services geladen.')).toBeTruthy();
    await fireEvent.click(button('Services laden'));
    expect((button('Lade...') as HTMLButtonElement).disabled).toBe(true);
    release();
    await vi.waitFor(() =>
      expect([...document.querySelectorAll('.services .service')].map((l) => l.textContent)).toEqual([
        'org.freedesktop.DBus',
        'org.velmora.Test'
      ])
    );
    expect(shell.callsOf('dbus_list_services')[0].args).toEqual({ session: true });

    fails.dbus_list_services = 'Failed to open connection to "session" message bus';
    await fireEvent.click(button('Services laden'));
    await vi.waitFor(() => expect(screen.getByText('Noch keine Services geladen.')).toBeTruthy());
    expect(banner()).toBe('Failed to open connection to "session" message bus');
    expect((button('Services laden') as HTMLButtonElement).disabled).toBe(false);
  });
});

/** The panel on fake timers, after "Verbinden" has been answered. */
async function connectedOnFakeTimers(opts: { ideConnectsAtOnce?: boolean } = {}) {
  vi.useFakeTimers();
  const backend = programsBackend(opts);
  render(ProgramsPanel);
  await vi.advanceTimersByTimeAsync(0);
  await fireEvent.click(button('Verbinden'));
  await vi.advanceTimersByTimeAsync(0);
  return backend;
}

describe('IdePanel in the programs panel', () => {
  it('connects, shows the editor state, polls every 2 s and stops on disconnect', async () => {
    const { shell } = await connectedOnFakeTimers();
    expect(shell.callsOf('ide_connect')[0].args).toEqual({ port: 7890 });
    expect(screen.getByText('✅ Verbunden auf Port 7890')).toBeTruthy();
    expect([...screen.getByTestId('ide-editor').children].map((c) => c.textContent)).toEqual([
      'Aktive Datei:',
      '/src/main.ts',
      'Zeile:',
      '12'
    ]);
    expect((document.querySelector('.ide-panel input') as HTMLInputElement).disabled).toBe(true);
    const polls = () => shell.callsOf('ide_call').filter((c) => (c.args as { command: string }).command === 'getStatus');
    expect(polls()).toHaveLength(1);
    expect(polls()[0].args).toEqual({ command: 'getStatus', args: {} });
    await vi.advanceTimersByTimeAsync(4000);
    expect(polls()).toHaveLength(3);

    await fireEvent.click(button('Trennen'));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.commands().slice(-2)).toEqual(['ide_disconnect', 'ide_status']);
    expect(screen.getByText('⚠️ Nicht verbunden')).toBeTruthy();
    expect(screen.queryByTestId('ide-editor')).toBeNull();
    await vi.advanceTimersByTimeAsync(6000);
    expect(polls()).toHaveLength(3);
  });

  it('stops polling when another section is shown and resumes from the status on return', async () => {
    const { shell } = await connectedOnFakeTimers();
    await section('dbus');
    const calls = shell.callsOf('ide_call').length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(shell.callsOf('ide_call')).toHaveLength(calls);

    await section('ide');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.commands().filter((c) => c === 'ide_status')).toHaveLength(2);
    expect(shell.callsOf('ide_call')).toHaveLength(calls + 1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(shell.callsOf('ide_call')).toHaveLength(calls + 2);
  });

  it('asks again only when the previous request has settled: one request waits on an extension that does not answer', async () => {
    const { shell } = await connectedOnFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const polls = () => shell.callsOf('ide_call').filter((c) => (c.args as { command: string }).command === 'getStatus');
    expect(polls()).toHaveLength(1);
    shell.handlers.ide_call = () => new Promise(() => {});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toHaveLength(2);
  });

  it('shows the connection as gone when the extension has gone, and stops asking', async () => {
    const { shell, ide, fails } = await connectedOnFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(screen.getByTestId('ide-editor')).toBeTruthy();
    ide.connected = false;
    fails.ide_call = 'IDE nicht verbunden';
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.getByText('⚠️ Nicht verbunden')).toBeTruthy();
    expect(screen.queryByTestId('ide-editor')).toBeNull();
    expect((document.querySelector('.ide-panel input') as HTMLInputElement).disabled).toBe(false);
    const calls = shell.callsOf('ide_call').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.callsOf('ide_call')).toHaveLength(calls);
  });

  it('reports a slow connection as not connected and does not poll', async () => {
    const { shell } = await connectedOnFakeTimers({ ideConnectsAtOnce: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(screen.getByText('⚠️ Nicht verbunden')).toBeTruthy();
    expect(shell.callsOf('ide_call')).toHaveLength(0);
  });

  it('shows a failed connect under the status and pings with an alert', async () => {
    const { fails } = programsBackend();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    render(ProgramsPanel);
    await settle();
    fails.ide_connect = 'poisoned lock: another task failed inside';
    await fireEvent.click(button('Verbinden'));
    await vi.waitFor(() =>
      expect(screen.getByTestId('ide-error').textContent).toBe('poisoned lock: another task failed inside')
    );

    delete fails.ide_connect;
    await fireEvent.click(button('Verbinden'));
    await fireEvent.click(await vi.waitFor(() => button('Ping-Test')));
    await vi.waitFor(() => expect(alert).toHaveBeenCalledWith('Pong: "pong"'));
    fails.ide_call = 'IDE-Timeout (10s)';
    await fireEvent.click(button('Ping-Test'));
    await vi.waitFor(() => expect(alert).toHaveBeenLastCalledWith('Fehler: IDE-Timeout (10s)'));
  });
});
