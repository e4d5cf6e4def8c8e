// A stand-in for the webview's microphone, analyser, recorder and playback, for component tests: the
// test decides what the microphone requests do, how loud the input is, which recorder types exist, and
// when recorded slices arrive.
import { vi } from 'vitest';

export class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

export class FakeStream {
  tracks = [new FakeTrack()];
  getTracks() {
    return this.tracks;
  }
}

type Request = (constraints: MediaStreamConstraints) => Promise<FakeStream>;

export interface FakeMedia {
  /** How each microphone request is answered, in order; when they run out every request is granted. */
  requests: Request[];
  constraints: MediaStreamConstraints[];
  devices: { kind: string; deviceId: string; label: string }[];
  streams: FakeStream[];
  supported: Set<string>;
  recorders: FakeRecorder[];
  audios: FakeAudio[];
  contexts: FakeAudioContext[];
  /** Frequency magnitude (0..255) in every bin, and the sample amplitude (-1..1) of the time-domain window. */
  bins: number;
  amplitude: number;
  /** Fails the next recorder construction(s) with this message. */
  recorderFailures: string[];
}

export const grant: Request = async () => new FakeStream();
export const refuse =
  (message: string): Request =>
  async () => {
    throw new Error(message);
  };
export const hang: Request = () => new Promise(() => {});

let media: FakeMedia;
let saved: Record<string, unknown> = {};

export class FakeAnalyser {
  fftSize = 2048;
  get frequencyBinCount() {
    return this.fftSize / 2;
  }
  getByteFrequencyData(a: Uint8Array) {
    a.fill(media.bins);
  }
  getFloatTimeDomainData(a: Float32Array) {
    a.fill(media.amplitude);
  }
}

export class FakeAudioContext {
  closed = false;
  constructor() {
    media.contexts.push(this);
  }
  createAnalyser() {
    return new FakeAnalyser();
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  async close() {
    this.closed = true;
  }
}

export class FakeRecorder {
  static isTypeSupported(t: string) {
    return media.supported.has(t);
  }
  state: 'inactive' | 'recording' = 'inactive';
  mimeType: string;
  slice = 0;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(
    public stream: FakeStream,
    options?: { mimeType?: string }
  ) {
    const failure = media.recorderFailures.shift();
    if (failure) throw new Error(failure);
    this.mimeType = options?.mimeType ?? 'audio/mp4';
    media.recorders.push(this);
  }
  start(slice: number) {
    this.slice = slice;
    this.state = 'recording';
  }
  /** One recorded slice of this many bytes. */
  deliver(bytes: number) {
    this.ondataavailable?.({ data: new Blob([new Uint8Array(bytes).fill(65)], { type: this.mimeType }) });
  }
  stop() {
    this.state = 'inactive';
    queueMicrotask(() => this.onstop?.());
  }
}

export class FakeAudio {
  paused = true;
  ended = false;
  currentTime = 0;
  error: unknown = null;
  onended: (() => void) | null = null;
  onerror: (() => void) | null = null;
  playRefusal: string | null = null;
  constructor(public src: string) {
    media.audios.push(this);
  }
  play() {
    if (this.playRefusal) return Promise.reject(new Error(this.playRefusal));
    this.paused = false;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
  /** Playback reaches its end. */
  finish() {
    this.paused = true;
    this.ended = true;
    this.onended?.();
  }
}

/** Installs the fakes as the webview's globals; requestAnimationFrame is left to the test's fake timers. */
export function installFakeMedia(): FakeMedia {
  media = {
    requests: [],
    constraints: [],
    devices: [{ kind: 'audioinput', deviceId: 'mic-1', label: 'Testmikrofon' }],
    streams: [],
    supported: new Set(['audio/mp4']),
    recorders: [],
    audios: [],
    contexts: [],
    bins: 0,
    amplitude: 0,
    recorderFailures: []
  };
  const mediaDevices = {
    getUserMedia: async (c: MediaStreamConstraints) => {
      media.constraints.push(c);
      const answer = media.requests.shift() ?? grant;
      const stream = await answer(c);
      media.streams.push(stream);
      return stream;
    },
    enumerateDevices: async () => media.devices
  };
  Object.defineProperty(navigator, 'mediaDevices', { value: mediaDevices, configurable: true });
  const g = globalThis as Record<string, unknown>;
  saved = { AudioContext: g.AudioContext, MediaRecorder: g.MediaRecorder, Audio: g.Audio };
  g.AudioContext = FakeAudioContext;
  g.MediaRecorder = FakeRecorder;
  g.Audio = FakeAudio;
  return media;
}

export function removeFakeMedia(): void {
  Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
  Object.assign(globalThis, saved);
}

/** One media test: fake timers that drive the frame clock too, the fake media, and a quiet console. */
export function startMediaTest(): FakeMedia {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  for (const level of ['log', 'debug', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  return installFakeMedia();
}

export function endMediaTest(): void {
  removeFakeMedia();
  vi.useRealTimers();
  vi.restoreAllMocks();
}
