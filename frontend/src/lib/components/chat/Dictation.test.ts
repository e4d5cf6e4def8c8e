// Dictation and file drop as the chat panel offers them, with the webview's media pieces stood in for.
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { clearChatState, currentInput, currentSessionId, messages } from '$lib/stores/app.svelte';
import { resetWiringState } from '$lib/stores/wiring.svelte';
import {
  endMediaTest,
  FakeStream,
  hang,
  refuse,
  removeFakeMedia,
  startMediaTest,
  type FakeMedia
} from '$lib/components/voice/fake-media';
import ChatPanel from './ChatPanel.svelte';

let fs: FakeShell;
let media: FakeMedia;
function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    get_slash_commands: () => [],
    check_voice_availability: () => ({ whisper_available: true, whisper_model: '/modelle/ggml-base.bin' }),
    transcribe_audio: () => 'Hallo Welt',
    ...extra
  });
}

const micButton = () => document.querySelector('.mic-button') as HTMLButtonElement;
const textarea = () => document.querySelector('.chat-input textarea') as HTMLTextAreaElement;
const status = () => document.querySelector('.live-transcript')?.textContent?.trim() ?? null;
const notices = () => get(messages).filter((m) => m.role === 'system').map((m) => m.content);
const wait = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  clearChatState();
  resetWiringState();
  currentSessionId.set(null);
  currentInput.set('');
  media = startMediaTest();
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  endMediaTest();
});

describe('dictation', () => {
  it('without whisper-cli or its model says why and which settings fix it, and does not record', async () => {
    shell({ check_voice_availability: () => ({ whisper_available: false, whisper_model: 'Nicht gefunden' }) });
    render(ChatPanel);
    await fireEvent.click(micButton());
    await wait(0);
    expect(media.recorders).toHaveLength(0);
    expect(micButton().title).toBe('Spracheingabe starten');
    expect(textarea().disabled).toBe(false);
    const [notice] = notices();
    expect(notice).toContain('Whisper nicht verfügbar. Modell: Nicht gefunden');
    expect(notice).toContain('WHISPER_CPP_PATH');
    expect(notice).toContain('WHISPER_MODEL');
  });

  it('records as mp4, stops itself after more than 1.5 s of silence and appends the transcript', async () => {
    shell();
    currentInput.set('Vorher');
    render(ChatPanel);
    await fireEvent.click(micButton());
    await wait(0);
    expect(micButton().title).toBe('Aufnahme stoppen');
    expect(textarea().disabled).toBe(true);
    expect((document.querySelector('.send-button') as HTMLButtonElement).disabled).toBe(true);
    const [recorder] = media.recorders;
    expect(recorder.mimeType).toBe('audio/mp4');
    expect(recorder.slice).toBe(100);

    // silence before the first slice does not count
    await wait(3000);
    expect(recorder.state).toBe('recording');
    recorder.deliver(600);
    media.bins = 20; // speech: level 30
    await wait(1000);
    media.bins = 9; // level 13.5: silence
    await wait(1400);
    expect(recorder.state).toBe('recording');
    await wait(200);
    expect(recorder.state).toBe('inactive');
    expect(micButton().title).toBe('Spracheingabe starten');
    await vi.waitFor(() => expect(get(currentInput)).toBe('Vorher Hallo Welt'));

    const [call] = fs.callsOf('transcribe_audio');
    expect(call.args).toEqual({ audioBase64: btoa('A'.repeat(600)), format: 'mp4' });
    expect(get(currentInput)).toBe('Vorher Hallo Welt');
    expect(status()).toBeNull();
    expect(media.streams[0].tracks[0].stopped).toBe(true);
    expect(media.contexts[0].closed).toBe(true);
  });

  it('asks the first audio input after a request that hangs for 5 s, and drops the late stream', async () => {
    shell();
    let late!: (s: FakeStream) => void;
    const lateStream = new FakeStream();
    media.requests = [() => new Promise((r) => (late = r))];
    render(ChatPanel);
    await fireEvent.click(micButton());
    await wait(4900);
    expect(media.constraints).toHaveLength(1);
    await wait(200);
    expect(console.warn).toHaveBeenCalledWith(
      'getUserMedia({audio:true}) fehlgeschlagen, versuche Fallback:',
      new Error('getUserMedia Timeout nach 5000ms — GStreamer-Pipeline hängt')
    );
    expect(media.constraints[1]).toEqual({ audio: { deviceId: { exact: 'mic-1' } } });
    expect(micButton().title).toBe('Aufnahme stoppen');
    late(lateStream);
    await wait(0);
    expect(lateStream.tracks[0].stopped).toBe(true);
    await fireEvent.click(micButton());
    expect(micButton().title).toBe('Spracheingabe starten');
  });

  it('reports a microphone that cannot be had, and a webview without media interface', async () => {
    shell();
    media.requests = [refuse('NotAllowedError: verweigert'), hang];
    media.devices = [];
    render(ChatPanel);
    await fireEvent.click(micButton());
    await wait(5100);
    expect(media.constraints[1]).toEqual({ audio: {} });
    expect(notices()).toEqual([
      '⚠️ Mikrofon-Zugriff fehlgeschlagen: Mikrofon-Zugriff fehlgeschlagen. Mögliche Ursachen:\n' +
        '• GStreamer-Plugins fehlen (gst-plugin-pipewire)\n• PipeWire läuft nicht\n' +
        '• App wurde nicht über den Nix-Wrapper gestartet\nOriginal: NotAllowedError: verweigert'
    ]);
    expect(micButton().title).toBe('Spracheingabe starten');

    removeFakeMedia();
    clearChatState();
    await fireEvent.click(micButton());
    await wait(0);
    expect(notices()).toEqual([
      '⚠️ Mikrofon-Zugriff fehlgeschlagen: MediaDevices API nicht verfügbar — WebKitGTK braucht GStreamer + PipeWire'
    ]);
  });

  it('shows a failed transcription for 3 s and leaves the input; a blank one changes nothing', async () => {
    let answer: () => unknown = () => {
      throw 'whisper-cli Fehler: kaputt';
    };
    shell({ transcribe_audio: () => answer() });
    currentInput.set('bleibt');
    render(ChatPanel);
    for (const expected of ['Fehler: whisper-cli Fehler: kaputt', null]) {
      await fireEvent.click(micButton());
      await wait(0);
      media.recorders.at(-1)!.deliver(300);
      await fireEvent.click(micButton());
      await vi.waitFor(() => expect(status()).toBe(expected === null ? null : `🎤 ${expected}`));
      expect(get(currentInput)).toBe('bleibt');
      await wait(3000);
      expect(status()).toBeNull();
      answer = () => '   ';
    }
  });

  it('stops a running recording when the panel goes, and still transcribes it', async () => {
    shell();
    const view = render(ChatPanel);
    await fireEvent.click(micButton());
    await wait(0);
    media.recorders[0].deliver(100);
    view.unmount();
    expect(media.recorders[0].state).toBe('inactive');
    await vi.waitFor(() => expect(get(currentInput)).toBe('Hallo Welt'));
    expect(fs.callsOf('transcribe_audio')).toHaveLength(1);
  });
});

describe('file drop', () => {
  const panel = () => document.querySelector('.chat-panel') as HTMLElement;
  const overlay = () => document.querySelector('.drop-overlay');

  it('shows the overlay while files hover, through enter and leave on child elements', async () => {
    shell();
    render(ChatPanel);
    const files = { types: ['Files'], files: [] };
    await fireEvent.dragEnter(panel(), { dataTransfer: files });
    expect(overlay()?.textContent).toContain('Dateien hier ablegen');
    expect(panel().classList.contains('drag-over')).toBe(true);
    await fireEvent.dragEnter(textarea(), { dataTransfer: files });
    await fireEvent.dragLeave(panel(), { dataTransfer: files });
    expect(overlay()).not.toBeNull();
    await fireEvent.dragLeave(panel(), { dataTransfer: files });
    expect(overlay()).toBeNull();
    // dragged text is no file
    await fireEvent.dragEnter(panel(), { dataTransfer: { types: ['text/plain'] } });
    expect(overlay()).toBeNull();
  });

  it('turns dropped files into one request in the input and focuses it', async () => {
    vi.useRealTimers();
    shell();
    currentInput.set('wird ersetzt');
    render(ChatPanel);
    const files = [
      new File(['print("hi")'], 'main.PY', { type: 'text/x-python' }),
      new File([new Uint8Array(600_000)], 'gross.log', { type: 'text/plain' }),
      new File([new Uint8Array([137, 80, 78, 71])], 'bild.png', { type: 'image/png' })
    ];
    await fireEvent.dragEnter(panel(), { dataTransfer: { types: ['Files'], files } });
    await fireEvent.drop(panel(), { dataTransfer: { types: ['Files'], files } });
    await vi.waitFor(() => expect(get(currentInput)).toMatch(/^Ich habe dir 3 Dateien/));
    expect(get(currentInput)).toBe(
      'Ich habe dir 3 Dateien in den Chat gezogen. Analysiere bitte:\n\n' +
        '📎 **main.PY** (11 B)\n```python\nprint("hi")\n```\n\n---\n\n' +
        '📎 **gross.log** (585.9 KB) — Datei zu groß für direkten Chat (max 500KB). Bitte über Dateipfad referenzieren.\n\n---\n\n' +
        '📎 **bild.png** (4 B, image/png)\n\n![bild.png](data:image/png;base64,iVBORw==)'
    );
    expect(document.activeElement).toBe(textarea());
    expect(overlay()).toBeNull();
    expect(fs.commands()).not.toContain('send_message');
  });
});
