// Pure pieces of dictation and the voice conversation: loudness, recording formats, the text to speak.

/** Dictation's level, 0 to 100: the mean of the analyser's frequency magnitudes (0 to 255) × 1.5. */
export function frequencyLevel(bins: ArrayLike<number>): number {
  if (bins.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i];
  return Math.min(100, (sum / bins.length) * 1.5);
}

/** The voice loop's level: the RMS of one window of samples between -1 and 1. */
export function rmsLevel(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

/** The input with a transcript appended after a blank; a blank transcript changes nothing. */
export function appendTranscript(input: string, transcript: string): string {
  if (!transcript.trim()) return input;
  return `${input} ${transcript}`.trim();
}

/**
 * The first of the wanted recorder types the webview can record, or none (its own default then).
 * WebKitGTK records audio/mp4 but not WebM, so each caller lists mp4 after its first choice.
 */
export function pickRecorderType(wanted: string[], isTypeSupported: (t: string) => boolean): string | undefined {
  for (const t of wanted) {
    try {
      if (isTypeSupported(t)) return t;
    } catch {
      // a webview that cannot answer supports nothing we could name
    }
  }
  return undefined;
}

/** The file extension transcribe_audio gets for a recorder's type ("audio/mp4;codecs=mp4a" → "mp4"). */
export function recordingFormat(mimeType: string | undefined): string {
  const sub = (mimeType ?? '').split(';')[0].trim().toLowerCase().split('/')[1] ?? '';
  if (sub === 'x-wav' || sub === 'wave') return 'wav';
  // ffmpeg goes by the content; the name only has to be a plain extension
  return /^[a-z0-9]+$/.test(sub) ? sub : 'webm';
}

export const SPEECH_TEXT_MAX = 600;

/** An agent's answer as it is read aloud: no code, no Markdown marks, no links, at most about 600 characters. */
export function toSpeechText(answer: string): string {
  let t = answer
    .replace(/```[\s\S]*?```/g, '')
    .replace(/`[^`]+`/g, '')
    .replace(/[*_~#]+/g, '')
    .replace(/https?:\/\/\S+/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (t.length > SPEECH_TEXT_MAX) {
    const stop = t.lastIndexOf('.', SPEECH_TEXT_MAX);
    t = stop > 200 ? t.slice(0, stop + 1) : `${t.slice(0, SPEECH_TEXT_MAX)}…`;
  }
  return t;
}

export interface ConversationEntry {
  role: 'user' | 'assistant';
  text: string;
  time: string;
}

export const CONVERSATION_LOG_SIZE = 6;

export function appendLog(log: ConversationEntry[], entry: ConversationEntry): ConversationEntry[] {
  return [...log, entry].slice(-CONVERSATION_LOG_SIZE);
}

export function shortLogText(text: string): string {
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
}
