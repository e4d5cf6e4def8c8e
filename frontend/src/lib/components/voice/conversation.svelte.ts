// The hands-free conversation: listen, end the take after a silence, transcribe, post and send it, wait for
// the agent to finish, read the answer aloud (speaking over it interrupts), and listen again.
import { get } from 'svelte/store';
import { invoke, listen } from '$lib/api';
import { addMessage, messages } from '$lib/stores/app.svelte';
import { hourMinute } from '$lib/format/numbers';
import {
  appendLog,
  pickRecorderType,
  recordingFormat,
  rmsLevel,
  toSpeechText,
  type ConversationEntry
} from '$lib/format/speech';
import { blobToBase64, browserMedia, errorMessage, stopStream, type MediaEnv } from './media';

export type VoiceState = 'idle' | 'listening' | 'transcribing' | 'waiting' | 'speaking';

export interface VoiceStatus {
  whisper_available: boolean;
  piper_available: boolean;
  whisper_model: string;
  piper_model: string;
  openai_available: boolean;
}

export const SILENCE_THRESHOLD = 0.03;
export const BARGE_IN_LEVEL = 3 * SILENCE_THRESHOLD;
export const SILENCE_DURATION_MS = 1800;
export const MIN_TAKE_MS = 500;
export const MIN_TAKE_BYTES = 1000;
export const ANSWER_WAIT_MS = 120_000;
const FFT_SIZE = 2048;
const SLICE_MS = 100;
const ERROR_SHOWN_MS = 5000;
// WebKitGTK records no WebM; audio/mp4 is what it offers
const RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/mp4'];
const NO_MICROPHONE =
  'Kein Mikrofon gefunden. Unter Linux braucht WebKitGTK dafür PipeWire oder PulseAudio mit gst-plugin-pipewire.';

export class VoiceConversation {
  voiceState = $state<VoiceState>('idle');
  active = $state(false);
  status = $state<VoiceStatus | null>(null);
  error = $state('');
  level = $state(0);
  log = $state<ConversationEntry[]>([]);

  #env: MediaEnv = browserMedia;
  // counts conversations, so a take still in flight from an ended one never drives the next
  #generation = 0;
  #stream: MediaStream | null = null;
  #context: AudioContext | null = null;
  #analyser: AnalyserNode | null = null;
  #samples: Float32Array<ArrayBuffer> | null = null;
  #recorder: MediaRecorder | null = null;
  #takeStart = 0;
  #silenceStart = 0;
  #frame: number | null = null;
  #audio: HTMLAudioElement | null = null;
  #endSpeaking: (() => void) | null = null;
  // The interrupt button may be pressed while the answer's speech is still being made: then it is not played.
  #interrupted = false;
  #errorTimer: ReturnType<typeof setTimeout> | undefined;

  get ready(): boolean {
    return !!this.status?.whisper_available && !!this.status?.piper_available;
  }

  async checkAvailability(): Promise<void> {
    try {
      const s = await invoke<VoiceStatus>('check_voice_availability');
      this.status = s;
      if (!s.whisper_available) this.error = `Whisper nicht verfügbar. Modell: ${s.whisper_model}`;
      else if (!s.piper_available) this.error = `Piper-TTS nicht verfügbar. Modell: ${s.piper_model}`;
    } catch (e) {
      console.warn('Voice-Status Fehler:', e);
      this.error = `Voice-System nicht verfügbar: ${e}`;
    }
  }

  async start(): Promise<void> {
    if (this.active) return;
    this.active = true;
    const generation = ++this.#generation;
    this.error = '';
    this.log = [];
    console.log('🎙️ Gespräch gestartet');
    try {
      await this.#openMicrophone();
    } catch (e) {
      if (generation !== this.#generation) return;
      this.error = `Mikrofon-Fehler: ${errorMessage(e)}`;
      this.active = false;
      this.#releaseMicrophone();
      return;
    }
    // ended while the microphone was being opened
    if (generation !== this.#generation) {
      this.#releaseMicrophone();
      return;
    }
    this.#startListening();
  }

  end(): void {
    this.active = false;
    this.#generation++;
    this.#stopPlayback();
    this.#stopRecording();
    this.#releaseMicrophone();
    this.voiceState = 'idle';
    console.log('🎙️ Gespräch beendet');
  }

  /** The interrupt button: ends the speaking step as a barge-in does, also before playback has begun. */
  interrupt(): void {
    this.#interrupted = true;
    this.#stopPlayback();
  }

  destroy(): void {
    if (this.active) this.end();
    clearTimeout(this.#errorTimer);
  }

  #running(generation: number): boolean {
    return this.active && generation === this.#generation;
  }

  async #openMicrophone(): Promise<void> {
    const media = this.#env.mediaDevices();
    if (!media || typeof media.getUserMedia !== 'function') throw new Error(NO_MICROPHONE);
    let stream: MediaStream;
    try {
      stream = await media.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 } });
    } catch {
      try {
        stream = await media.getUserMedia({ audio: true });
      } catch {
        const device = (await media.enumerateDevices()).find((d) => d.kind === 'audioinput');
        if (!device) throw new Error(NO_MICROPHONE);
        stream = await media.getUserMedia({ audio: { deviceId: { exact: device.deviceId } } });
      }
    }
    this.#stream = stream;
    const context = this.#env.createAudioContext();
    this.#context = context;
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = FFT_SIZE;
    source.connect(analyser);
    this.#analyser = analyser;
    this.#samples = new Float32Array(FFT_SIZE);
  }

  #releaseMicrophone(): void {
    stopStream(this.#stream);
    this.#stream = null;
    void this.#context?.close().catch(() => {});
    this.#context = null;
    this.#analyser = null;
    this.#cancelFrame();
  }

  #measure(): number {
    this.#analyser!.getFloatTimeDomainData(this.#samples!);
    this.level = rmsLevel(this.#samples!);
    return this.level;
  }

  #cancelFrame(): void {
    if (this.#frame !== null) this.#env.cancelFrame(this.#frame);
    this.#frame = null;
  }

  #startListening(): void {
    const stream = this.#stream;
    if (!this.active || !stream) return;
    const generation = this.#generation;
    this.voiceState = 'listening';
    const chunks: Blob[] = [];
    this.#silenceStart = 0;
    this.#takeStart = this.#env.now();

    const type = pickRecorderType(RECORDER_TYPES, (t) => this.#env.isTypeSupported(t));
    let recorder: MediaRecorder;
    try {
      try {
        recorder = this.#env.createRecorder(stream, type);
      } catch {
        recorder = this.#env.createRecorder(stream, undefined);
      }
    } catch (e) {
      // without a recorder there is nothing to listen with
      console.error('Aufnahme nicht möglich:', e);
      this.end();
      this.error = `Aufnahme nicht möglich: ${errorMessage(e)}`;
      return;
    }
    recorder.ondataavailable = (e) => {
      if (e.data.size > 0) chunks.push(e.data);
    };
    recorder.onstop = () => {
      if (chunks.length > 0 && this.#running(generation)) {
        void this.#processTake(new Blob(chunks, { type: recorder.mimeType || type || 'audio/webm' }), generation);
      }
    };
    this.#recorder = recorder;
    recorder.start(SLICE_MS);
    this.#watchSilence();
  }

  #watchSilence(): void {
    if (!this.#analyser || this.voiceState !== 'listening') return;
    const level = this.#measure();
    const now = this.#env.now();
    if (level < SILENCE_THRESHOLD) {
      if (this.#silenceStart === 0) this.#silenceStart = now;
      if (now - this.#silenceStart > SILENCE_DURATION_MS && now - this.#takeStart > MIN_TAKE_MS) {
        this.#stopRecording();
        return;
      }
    } else {
      this.#silenceStart = 0;
    }
    this.#frame = this.#env.requestFrame(() => this.#watchSilence());
  }

  #stopRecording(): void {
    this.#cancelFrame();
    if (this.#recorder && this.#recorder.state !== 'inactive') this.#recorder.stop();
  }

  async #processTake(take: Blob, generation: number): Promise<void> {
    if (!this.#running(generation)) return;
    this.voiceState = 'transcribing';
    if (take.size < MIN_TAKE_BYTES) {
      console.log('⏭️ Aufnahme zu kurz, übersprungen');
      this.#startListening();
      return;
    }
    try {
      const audioBase64 = await blobToBase64(take);
      const reply = await invoke<string>('transcribe_audio', { audioBase64, format: recordingFormat(take.type) });
      const transcript = reply.trim();
      if (transcript.length < 2) {
        console.log('⏭️ Leere Transkription, weiter zuhören');
        if (this.#running(generation)) this.#startListening();
        return;
      }
      this.#addLog('user', transcript);
      addMessage('user', transcript);
      if (this.#running(generation)) this.voiceState = 'waiting';
      const answer = await this.#sendAndWait(transcript);
      if (answer && this.#running(generation)) {
        this.#addLog('assistant', answer);
        this.voiceState = 'speaking';
        await this.#speak(toSpeechText(answer), generation);
      }
    } catch (e) {
      console.error('Verarbeitung fehlgeschlagen:', e);
      this.#showError(`Fehler: ${e}`);
    }
    if (this.#running(generation)) this.#startListening();
  }

  /**
   * Sends the transcript and waits for the agent to finish. The answer is the newest assistant text that
   * appeared after the send: an older answer is never taken for this one.
   */
  async #sendAndWait(transcript: string): Promise<string | null> {
    let stopped!: (arrived: boolean) => void;
    const finished = new Promise<boolean>((r) => (stopped = r));
    // listening before sending, so an answer faster than the reply is not missed
    const unlisten = await listen('all-stopped', () => stopped(true));
    const timer = setTimeout(() => stopped(false), ANSWER_WAIT_MS);
    try {
      const before = new Set(get(messages).map((m) => m.id));
      await invoke('send_message', { message: transcript });
      if (!(await finished)) return null;
      const list = get(messages);
      for (let i = list.length - 1; i >= 0; i--) {
        const m = list[i];
        if (m.role === 'assistant' && !before.has(m.id) && m.content.trim()) return m.content.trim();
      }
      return null;
    } finally {
      clearTimeout(timer);
      unlisten();
    }
  }

  async #speak(text: string, generation: number): Promise<void> {
    if (!text || !this.#running(generation)) return;
    this.#interrupted = false;
    let wav: string;
    try {
      wav = await invoke<string>('text_to_speech', { text, voice: null });
    } catch (e) {
      console.error('TTS fehlgeschlagen:', e);
      return;
    }
    if (!this.#running(generation) || this.#interrupted) return;
    this.#stopPlayback();
    const audio = this.#env.createAudio(`data:audio/wav;base64,${wav}`);
    this.#audio = audio;
    await new Promise<void>((resolve) => {
      this.#endSpeaking = resolve;
      audio.onended = () => this.#finishSpeaking(audio);
      audio.onerror = () => {
        console.error('TTS-Wiedergabe fehlgeschlagen:', audio.error);
        this.#finishSpeaking(audio);
      };
      audio.play().catch((e) => {
        console.error('Audio-Play fehlgeschlagen:', e);
        this.#finishSpeaking(audio);
      });
      this.#watchBargeIn();
    });
  }

  #finishSpeaking(audio: HTMLAudioElement): void {
    if (this.#audio !== audio) return;
    this.#audio = null;
    this.#cancelFrame();
    const done = this.#endSpeaking;
    this.#endSpeaking = null;
    done?.();
  }

  #watchBargeIn(): void {
    if (!this.#analyser || this.voiceState !== 'speaking') return;
    const level = this.#measure();
    if (level > BARGE_IN_LEVEL) {
      console.log(`⚡ Unterbrochen! (RMS: ${level.toFixed(3)})`);
      this.#stopPlayback();
      return;
    }
    const audio = this.#audio;
    if (audio && !audio.paused && !audio.ended) this.#frame = this.#env.requestFrame(() => this.#watchBargeIn());
  }

  #stopPlayback(): void {
    const audio = this.#audio;
    if (!audio) return;
    audio.pause();
    audio.currentTime = 0;
    this.#finishSpeaking(audio);
  }

  #addLog(role: ConversationEntry['role'], text: string): void {
    this.log = appendLog(this.log, { role, text, time: hourMinute(new Date()) });
  }

  #showError(text: string): void {
    this.error = text;
    clearTimeout(this.#errorTimer);
    this.#errorTimer = setTimeout(() => {
      if (this.error === text) this.error = '';
    }, ERROR_SHOWN_MS);
  }
}
