// The webview's media pieces that dictation and the voice conversation use, in one place: every one is
// looked up when it is used, so tests can stand in for them (see fake-media.ts).

export interface MediaEnv {
  mediaDevices(): MediaDevices | undefined;
  createAudioContext(): AudioContext;
  isTypeSupported(type: string): boolean;
  createRecorder(stream: MediaStream, mimeType: string | undefined): MediaRecorder;
  createAudio(src: string): HTMLAudioElement;
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  now(): number;
}

export const browserMedia: MediaEnv = {
  mediaDevices: () => (typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined),
  createAudioContext: () => new AudioContext(),
  isTypeSupported: (t) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(t),
  createRecorder: (stream, mimeType) => new MediaRecorder(stream, mimeType ? { mimeType } : undefined),
  createAudio: (src) => new Audio(src),
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
  now: () => Date.now()
};

export const MIC_TIMEOUT_MS = 5000;

/** A microphone request that gives up after 5 s; a stream that still arrives later is stopped at once. */
export function getUserMediaWithTimeout(
  media: MediaDevices,
  constraints: MediaStreamConstraints,
  ms = MIC_TIMEOUT_MS
): Promise<MediaStream> {
  return new Promise((resolve, reject) => {
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      reject(new Error(`getUserMedia Timeout nach ${ms}ms — GStreamer-Pipeline hängt`));
    }, ms);
    media.getUserMedia(constraints).then(
      (stream) => {
        if (timedOut) {
          stopStream(stream);
          return;
        }
        clearTimeout(timer);
        resolve(stream);
      },
      (e) => {
        if (timedOut) return;
        clearTimeout(timer);
        reject(e);
      }
    );
  });
}

export function stopStream(stream: MediaStream | null | undefined): void {
  for (const t of stream?.getTracks() ?? []) t.stop();
}

export function readDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/** A recording's bytes as standard Base64: the data URL's part after its first ",". */
export async function blobToBase64(blob: Blob): Promise<string> {
  const url = await readDataUrl(blob);
  return url.slice(url.indexOf(',') + 1);
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}
