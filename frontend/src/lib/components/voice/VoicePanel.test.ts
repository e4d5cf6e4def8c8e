// The voice conversation loop with the webview's media pieces stood in for: the test sets the loudness,
// hands the recorder its slices and ends playback.
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell, type Handler } from '$lib/api/fake-shell';
import { clearChatState, isProcessing, messages, uuid } from '$lib/stores/app.svelte';
import { endMediaTest, refuse, startMediaTest, type FakeMedia } from './fake-media';
import VoicePanel from './VoicePanel.svelte';

const READY = {
  whisper_available: true,
  piper_available: true,
  whisper_model: '/opt/models/ggml-base.bin',
  piper_model: '/opt/models/de_DE-velmar-high.onnx',
  openai_available: false
};

let fs: FakeShell;
let media: FakeMedia;
/** The agent behind send_message: answers with this text (none: no text at all), then stops. */
let agentAnswer: string | null;

function shell(extra: Record<string, Handler> = {}) {
  fs = installFakeShell({
    check_voice_availability: () => READY,
    transcribe_audio: () => ' Wie spät ist es? ',
    send_message: () => {
      setTimeout(() => {
        if (agentAnswer !== null) {
          const m = { id: uuid(), role: 'assistant' as const, content: agentAnswer, timestamp: new Date() };
          messages.update((l) => [...l, m]);
        }
        fs.fire('all-stopped', {});
      }, 300);
      return 'Nachricht gesendet. Antwort folgt über Events.';
    },
    text_to_speech: () => 'UklGRg==',
    ...extra
  });
}

const wait = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const stateLabel = () => document.querySelector('.state-label')?.textContent ?? null;
const logView = () =>
  [...document.querySelectorAll('.log-entry')].map(
    (e) => `${e.querySelector('.log-role')!.textContent} ${e.querySelector('.log-text')!.textContent}`
  );
const button = () => document.querySelector('.conversation-btn') as HTMLButtonElement;

async function startConversation() {
  render(VoicePanel);
  await vi.waitFor(() => expect(button()).not.toBeNull());
  await fireEvent.click(button());
  await wait(0);
  expect(stateLabel()).toBe('Höre zu…');
}

/** Speaks for a second (slices of 2000 bytes), then stays silent until the take ends. */
async function speakTake(bytes = 2000) {
  const recorder = media.recorders.at(-1)!;
  media.amplitude = 0.1;
  for (let i = 0; i < 10; i++) {
    recorder.deliver(bytes / 10);
    await wait(100);
  }
  media.amplitude = 0.01;
  await wait(1900);
  return recorder;
}

beforeEach(() => {
  clearChatState();
  isProcessing.set(false);
  agentAnswer = 'Es ist **kurz** nach drei. ```code``` Mehr unter https://example.org';
  media = startMediaTest();
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  endMediaTest();
});

describe('availability', () => {
  it('shows both badges and the start button when both programs are there', async () => {
    shell();
    render(VoicePanel);
    await vi.waitFor(() => expect(screen.getByText('🎙️ Gespräch starten')).toBeTruthy());
    const badges = [...document.querySelectorAll('.badge')].map((b) => `${b.textContent} ${b.className.includes('ok')}`);
    expect(badges).toEqual(['Whisper ✓ true', 'Piper ✓ true']);
    expect(document.querySelector('.error-box')).toBeNull();
  });

  it('names the missing model, the speech-to-text one first', async () => {
    shell({ check_voice_availability: () => ({ ...READY, whisper_available: false, piper_available: false, whisper_model: 'Nicht gefunden' }) });
    render(VoicePanel);
    await vi.waitFor(() => expect(document.querySelector('.error-box')).not.toBeNull());
    expect(document.querySelector('.error-box')!.textContent).toBe('⚠️ Whisper nicht verfügbar. Modell: Nicht gefunden');
    expect(document.querySelector('.setup-hint')!.textContent).toContain('⚠️ Whisper-Modell nicht gefunden');
    expect(document.querySelector('.setup-hint')!.textContent).toContain('de_DE-velmar-high.onnx');
    expect(button()).toBeNull();
  });

  it('keeps loading when the check fails', async () => {
    shell({
      check_voice_availability: () => {
        throw 'kaputt';
      }
    });
    render(VoicePanel);
    await vi.waitFor(() => expect(document.querySelector('.error-box')?.textContent).toBe('⚠️ Voice-System nicht verfügbar: kaputt'));
    expect(screen.getByText('Voice-System wird geladen...')).toBeTruthy();
  });

  it('cannot start while the agent works on a typed message', async () => {
    shell();
    isProcessing.set(true);
    render(VoicePanel);
    await vi.waitFor(() => expect(button()).not.toBeNull());
    expect(button().disabled).toBe(true);
  });
});

describe('one turn', () => {
  it('listens, transcribes, posts and sends, waits for all-stopped, speaks the answer, listens again', async () => {
    shell();
    await startConversation();
    expect(media.constraints[0]).toEqual({ audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 } });
    // webm is not recordable here, mp4 is
    expect(media.recorders[0].mimeType).toBe('audio/mp4');
    const recorder = await speakTake();
    expect(recorder.state).toBe('inactive');
    await vi.waitFor(() => expect(fs.callsOf('send_message')).toHaveLength(1));
    expect(fs.callsOf('transcribe_audio')[0].args).toEqual({ audioBase64: btoa('A'.repeat(2000)), format: 'mp4' });
    expect(fs.callsOf('send_message')[0].args).toEqual({ message: 'Wie spät ist es?' });
    expect(get(messages).map((m) => [m.role, m.content])).toEqual([['user', 'Wie spät ist es?']]);
    expect(stateLabel()).toBe('Rirova denkt nach…');

    await vi.waitFor(() => expect(media.audios).toHaveLength(1));
    expect(fs.callsOf('text_to_speech')[0].args).toEqual({ text: 'Es ist kurz nach drei. Mehr unter', voice: null });
    expect(media.audios[0].src).toBe('data:audio/wav;base64,UklGRg==');
    expect(stateLabel()).toBe('Rirova spricht…');
    expect(document.querySelector('.interrupt-btn')).not.toBeNull();
    expect(logView()).toEqual(['Du: Wie spät ist es?', `Rirova: ${agentAnswer}`]);

    media.audios[0].finish();
    await wait(0);
    expect(stateLabel()).toBe('Höre zu…');
    expect(media.recorders).toHaveLength(2);
    expect(fs.listenerCount('all-stopped')).toBe(0);
  });

  it('never speaks an older answer again when a turn brings no text', async () => {
    shell();
    messages.set([{ id: 'old', role: 'assistant', content: 'Alte Antwort', timestamp: new Date() }]);
    agentAnswer = null;
    await startConversation();
    await speakTake();
    await vi.waitFor(() => expect(fs.callsOf('send_message')).toHaveLength(1));
    await wait(400);
    expect(stateLabel()).toBe('Höre zu…');
    expect(fs.callsOf('text_to_speech')).toHaveLength(0);
    expect(logView()).toEqual(['Du: Wie spät ist es?']);
  });

  it('is interrupted by speaking over the answer, and by the interrupt button', async () => {
    shell();
    await startConversation();
    await speakTake();
    await vi.waitFor(() => expect(media.audios).toHaveLength(1));
    media.amplitude = 0.1;
    await wait(20);
    expect(console.log).toHaveBeenCalledWith('⚡ Unterbrochen! (RMS: 0.100)');
    expect(media.audios[0].paused).toBe(true);
    expect(stateLabel()).toBe('Höre zu…');

    await speakTake();
    await vi.waitFor(() => expect(media.audios).toHaveLength(2));
    await fireEvent.click(document.querySelector('.interrupt-btn')!);
    expect(media.audios[1].paused).toBe(true);
    expect(stateLabel()).toBe('Höre zu…');
  });

  it('plays nothing when interrupted while the answer\'s speech is still being made', async () => {
    let speech!: (wav: string) => void;
    let calls = 0;
    shell({ text_to_speech: () => (++calls === 1 ? new Promise((r) => (speech = r)) : 'UklGRg==') });
    await startConversation();
    await speakTake();
    await vi.waitFor(() => expect(fs.callsOf('text_to_speech')).toHaveLength(1));
    expect(stateLabel()).toBe('Rirova spricht…');
    await fireEvent.click(document.querySelector('.interrupt-btn')!);
    speech('UklGRg==');
    await wait(0);
    expect(media.audios).toHaveLength(0);
    expect(stateLabel()).toBe('Höre zu…');

    // the next answer is spoken again
    await speakTake();
    await vi.waitFor(() => expect(media.audios).toHaveLength(1));
    expect(media.audios[0].paused).toBe(false);
  });

  it('skips short takes and transcripts without calling on', async () => {
    let transcript = 'x';
    shell({ transcribe_audio: () => transcript });
    await startConversation();
    await speakTake(900);
    expect(fs.callsOf('transcribe_audio')).toHaveLength(0);
    expect(console.log).toHaveBeenCalledWith('⏭️ Aufnahme zu kurz, übersprungen');
    expect(stateLabel()).toBe('Höre zu…');

    await speakTake();
    await vi.waitFor(() => expect(console.log).toHaveBeenCalledWith('⏭️ Leere Transkription, weiter zuhören'));
    expect(fs.callsOf('send_message')).toHaveLength(0);
    expect(stateLabel()).toBe('Höre zu…');
    transcript = 'ok';
  });

  it('keeps a take open through pauses of 1.8 s or less', async () => {
    shell();
    await startConversation();
    const recorder = media.recorders[0];
    for (let i = 0; i < 3; i++) {
      media.amplitude = 0.1;
      recorder.deliver(500);
      await wait(200);
      media.amplitude = 0;
      await wait(1700);
    }
    expect(recorder.state).toBe('recording');
  });

  it('shows a failed transcription for 5 s and listens again', async () => {
    shell({
      transcribe_audio: () => {
        throw 'whisper-cli Fehler: kaputt';
      }
    });
    await startConversation();
    await speakTake();
    await vi.waitFor(() => expect(document.querySelector('.error-box')?.textContent).toBe('⚠️ Fehler: whisper-cli Fehler: kaputt'));
    expect(stateLabel()).toBe('Höre zu…');
    await wait(5000);
    expect(document.querySelector('.error-box')).toBeNull();
  });
});

describe('ending', () => {
  it('ending during a transcription still sends that take but neither speaks nor listens again', async () => {
    let release!: (t: string) => void;
    shell({ transcribe_audio: () => new Promise((r) => (release = r)) });
    await startConversation();
    await speakTake();
    await vi.waitFor(() => expect(fs.callsOf('transcribe_audio')).toHaveLength(1));
    await fireEvent.click(button());
    expect(button().textContent).toContain('Gespräch starten');
    expect(media.streams[0].tracks[0].stopped).toBe(true);
    release('Noch gesendet');
    await vi.waitFor(() => expect(fs.callsOf('send_message')).toHaveLength(1));
    await wait(400);
    expect(fs.callsOf('text_to_speech')).toHaveLength(0);
    expect(media.recorders).toHaveLength(1);
    // the log stays until the next start
    expect(logView()).toEqual(['Du: Noch gesendet']);
  });

  it('releases the microphone when the panel goes', async () => {
    shell();
    await startConversation();
    cleanup();
    expect(media.streams[0].tracks[0].stopped).toBe(true);
    expect(media.contexts[0].closed).toBe(true);
    expect(media.recorders[0].state).toBe('inactive');
  });

  it('reports a microphone it cannot find', async () => {
    shell();
    media.requests = [refuse('a'), refuse('b')];
    media.devices = [];
    render(VoicePanel);
    await vi.waitFor(() => expect(button()).not.toBeNull());
    await fireEvent.click(button());
    await vi.waitFor(() => expect(document.querySelector('.error-box')).not.toBeNull());
    expect(document.querySelector('.error-box')!.textContent).toMatch(/^⚠️ Mikrofon-Fehler: Kein Mikrofon gefunden\. /);
    expect(button().textContent).toContain('Gespräch starten');
  });
});
