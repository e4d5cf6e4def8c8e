// Dictation in the chat input: records the microphone, stops by itself after a pause in speech, has the
// recording transcribed by the back end and appends the transcript to the input. Nothing is sent.
import { invoke } from '$lib/api';
import { addMessage, currentInput } from '$lib/stores/app.svelte';
import { appendTranscript, frequencyLevel, pickRecorderType, recordingFormat } from '$lib/format/speech';
import {
  blobToBase64,
  browserMedia,
  errorMessage,
  getUserMediaWithTimeout,
  stopStream,
  type MediaEnv
} from '$lib/components/voice/media';

const FFT_SIZE = 256;
const SILENCE_LEVEL = 15;
const SILENCE_MS = 1500;
const SLICE_MS = 100;
const ERROR_SHOWN_MS = 3000;
// WebKitGTK records no WebM; audio/mp4 is what it offers
const RECORDER_TYPES = ['audio/webm', 'audio/mp4'];

const NO_MEDIA = 'MediaDevices API nicht verfügbar — WebKitGTK braucht GStreamer + PipeWire';

function micFailure(original: unknown): Error {
  return new Error(
    [
      'Mikrofon-Zugriff fehlgeschlagen. Mögliche Ursachen:',
      '• GStreamer-Plugins fehlen (gst-plugin-pipewire)',
      '• PipeWire läuft nicht',
      '• App wurde nicht über den Nix-Wrapper gestartet',
      `Original: ${errorMessage(original)}`
    ].join('\n')
  );
}

interface VoiceStatus {
  whisper_available: boolean;
  whisper_model: string;
}

/** Why dictation cannot work here, with the settings that fix it; null when it can (or nobody can tell). */
async function whisperMissing(): Promise<string | null> {
  let v: VoiceStatus;
  try {
    v = await invoke<VoiceStatus>('check_voice_availability');
  } catch (e) {
    console.warn('Voice-Status Fehler:', e);
    return null;
  }
  if (v.whisper_available) return null;
  return [
    `⚠️ Diktat nicht möglich: Whisper nicht verfügbar. Modell: ${v.whisper_model}`,
    'Einstellungen: WHISPER_CPP_PATH (das Programm, sonst „whisper-cli“) und WHISPER_MODEL (die Modelldatei)'
  ].join('\n');
}

export class Dictation {
  recording = $state(false);
  level = $state(0);
  status = $state('');

  #env: MediaEnv = browserMedia;
  #context: AudioContext | null = null;
  #analyser: AnalyserNode | null = null;
  #recorder: MediaRecorder | null = null;
  #chunks: Blob[] = [];
  #silenceStart: number | null = null;
  #frame: number | null = null;
  #statusTimer: ReturnType<typeof setTimeout> | undefined;

  toggle(): Promise<void> {
    if (this.recording) {
      this.stop();
      return Promise.resolve();
    }
    return this.start();
  }

  async start(): Promise<void> {
    // without its program or model nothing could come of the recording: say why before the user speaks
    const missing = await whisperMissing();
    if (missing) {
      addMessage('system', missing);
      return;
    }
    let stream: MediaStream | null = null;
    try {
      stream = await this.#openMicrophone();
      const context = this.#env.createAudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      context.createMediaStreamSource(stream).connect(analyser);
      this.#context = context;
      this.#analyser = analyser;

      const type = pickRecorderType(RECORDER_TYPES, (t) => this.#env.isTypeSupported(t));
      const recorder = this.#env.createRecorder(stream, type);
      const chunks: Blob[] = [];
      this.#chunks = chunks;
      const taken = stream;
      recorder.ondataavailable = (e) => {
        if (e.data.size > 0) chunks.push(e.data);
      };
      recorder.onstop = async () => {
        // the format actually recorded goes to the back end, whatever was asked for
        const blobType = recorder.mimeType || type || 'audio/webm';
        const blob = new Blob(chunks, { type: blobType });
        await this.#transcribe(blob, recordingFormat(blobType));
        stopStream(taken);
      };
      this.#recorder = recorder;
      recorder.start(SLICE_MS);
      this.recording = true;
      this.status = '';
      this.#silenceStart = null;
      console.log('🎤 Aufnahme gestartet (VAD aktiv)');
      this.#watchLevel();
    } catch (e) {
      console.error('Mikrofon-Zugriff fehlgeschlagen:', e);
      addMessage('system', `⚠️ Mikrofon-Zugriff fehlgeschlagen: ${errorMessage(e)}`);
      // a microphone obtained before the failure is released again
      if (!this.recording) {
        stopStream(stream);
        this.#releaseAudio();
      }
    }
  }

  stop(): void {
    if (this.#recorder && this.#recorder.state !== 'inactive') this.#recorder.stop();
    this.#releaseAudio();
    this.recording = false;
    this.level = 0;
    console.log('🎤 Aufnahme gestoppt');
  }

  /** The chat panel goes away: a running recording ends (and is still transcribed). */
  destroy(): void {
    if (this.recording) this.stop();
    clearTimeout(this.#statusTimer);
  }

  async #openMicrophone(): Promise<MediaStream> {
    const media = this.#env.mediaDevices();
    if (!media || typeof media.getUserMedia !== 'function') throw new Error(NO_MEDIA);
    try {
      return await getUserMediaWithTimeout(media, { audio: true });
    } catch (first) {
      console.warn('getUserMedia({audio:true}) fehlgeschlagen, versuche Fallback:', first);
      try {
        const devices = await media.enumerateDevices();
        const device = devices.find((d) => d.kind === 'audioinput');
        if (device) {
          console.log('Audio-Device gefunden:', device.label || device.deviceId);
          return await getUserMediaWithTimeout(media, { audio: { deviceId: { exact: device.deviceId } } });
        }
        return await getUserMediaWithTimeout(media, { audio: {} });
      } catch {
        throw micFailure(first);
      }
    }
  }

  #watchLevel(): void {
    const analyser = this.#analyser;
    if (!analyser || !this.recording) return;
    const bins = new Uint8Array(analyser.frequencyBinCount);
    analyser.getByteFrequencyData(bins);
    this.level = frequencyLevel(bins);
    // the silence rule waits for the first slice, so a slow start is not taken for a pause
    if (this.#chunks.length > 0) {
      if (this.level < SILENCE_LEVEL) {
        const now = this.#env.now();
        this.#silenceStart ??= now;
        if (now - this.#silenceStart > SILENCE_MS) {
          console.log('🔇 VAD: Stille erkannt, stoppe Aufnahme');
          this.stop();
          return;
        }
      } else {
        this.#silenceStart = null;
      }
    }
    this.#frame = this.#env.requestFrame(() => this.#watchLevel());
  }

  #releaseAudio(): void {
    if (this.#frame !== null) this.#env.cancelFrame(this.#frame);
    this.#frame = null;
    void this.#context?.close().catch(() => {});
    this.#context = null;
    this.#analyser = null;
  }

  async #transcribe(blob: Blob, format: string): Promise<void> {
    this.status = 'Transkribiere...';
    try {
      const audioBase64 = await blobToBase64(blob);
      const reply = await invoke<string>('transcribe_audio', { audioBase64, format });
      if (reply.trim()) {
        currentInput.update((v) => appendTranscript(v, reply));
        console.log('📝 Transkript:', reply);
      }
      this.status = '';
    } catch (e) {
      console.error('Transkription fehlgeschlagen:', e);
      this.status = `Fehler: ${e}`;
      clearTimeout(this.#statusTimer);
      this.#statusTimer = setTimeout(() => (this.status = ''), ERROR_SHOWN_MS);
    }
  }
}
