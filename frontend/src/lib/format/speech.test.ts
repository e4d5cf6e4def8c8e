import { describe, expect, it } from 'vitest';
import {
  appendLog,
  appendTranscript,
  frequencyLevel,
  pickRecorderType,
  recordingFormat,
  rmsLevel,
  shortLogText,
  toSpeechText,
  type ConversationEntry
} from './speech';

describe('toSpeechText', () => {
  const sentence = (n: number) => 'x'.repeat(n - 1) + '.';
  it.each([
    ['code blocks go, across lines', 'Vorher ```js\nconst a = 1;\n``` nachher', 'Vorher nachher'],
    ['an answer of only a code block is empty', '```\nls -la\n```', ''],
    ['inline code goes', 'Nutze `npm ci` jetzt', 'Nutze jetzt'],
    ['Markdown marks go', '## Titel **fett** _kursiv_ ~~weg~~', 'Titel fett kursiv weg'],
    ['links go up to the next blank', 'Siehe https://example.org/a?b=c und http://x.y', 'Siehe und'],
    ['white space collapses', '  a \n\n\t b  ', 'a b'],
    ['600 characters are spoken whole', 'a'.repeat(600), 'a'.repeat(600)]
  ])('%s', (_name, input, expected) => {
    expect(toSpeechText(input)).toBe(expected);
  });

  it('cuts a long text after its last full stop at or before position 600 when that lies past 200', () => {
    const text = sentence(451) + 'b'.repeat(449);
    expect(text.length).toBe(900);
    expect(toSpeechText(text)).toBe(sentence(451));
    // a stop at exactly position 600 still counts
    expect(toSpeechText(sentence(601) + 'c'.repeat(50))).toBe(sentence(601));
  });

  it.each([
    ['the only stop lies at 150', sentence(151) + 'b'.repeat(749)],
    ['there is no stop', 'b'.repeat(900)],
    ['the last stop before 600 lies at exactly 200', sentence(201) + 'b'.repeat(699)]
  ])('otherwise takes the first 600 characters and "…" (%s)', (_name, text) => {
    expect(toSpeechText(text)).toBe(text.slice(0, 600) + '…');
  });
});

describe('levels', () => {
  it('dictation level: mean magnitude × 1.5, at most 100', () => {
    expect(frequencyLevel(new Uint8Array(128).fill(10))).toBe(15);
    expect(frequencyLevel(new Uint8Array(128).fill(9))).toBeCloseTo(13.5);
    expect(frequencyLevel(new Uint8Array(128).fill(255))).toBe(100);
    expect(frequencyLevel(new Uint8Array(0))).toBe(0);
  });
  it('voice level: RMS of the window', () => {
    expect(rmsLevel(Float32Array.from([0.5, -0.5, 0.5, -0.5]))).toBeCloseTo(0.5);
    expect(rmsLevel(Float32Array.from([1, 0, 0, 0]))).toBeCloseTo(0.5);
    expect(rmsLevel(new Float32Array(0))).toBe(0);
  });
});

describe('recording formats', () => {
  it.each([
    ['audio/mp4;codecs=mp4a.40.2', 'mp4'],
    ['audio/webm;codecs=opus', 'webm'],
    ['audio/ogg', 'ogg'],
    ['audio/x-wav', 'wav'],
    ['', 'webm'],
    [undefined, 'webm'],
    ['audio/../../etc', 'webm']
  ])('%s → %s', (type, format) => {
    expect(recordingFormat(type)).toBe(format);
  });

  it('takes the first type the webview can record, or none', () => {
    const webkit = (t: string) => t === 'audio/mp4';
    expect(pickRecorderType(['audio/webm', 'audio/mp4'], webkit)).toBe('audio/mp4');
    expect(pickRecorderType(['audio/webm', 'audio/mp4'], () => true)).toBe('audio/webm');
    expect(pickRecorderType(['audio/webm'], webkit)).toBeUndefined();
    expect(
      pickRecorderType(['audio/webm'], () => {
        throw new Error('kaputt');
      })
    ).toBeUndefined();
  });
});

describe('transcripts and the conversation log', () => {
  it.each([
    ['', 'Hallo', 'Hallo'],
    ['Bitte ', 'prüfen', 'Bitte  prüfen'],
    ['  alt', '  neu  ', 'alt   neu'],
    ['unverändert', '   ', 'unverändert']
  ])('%j + %j → %j', (input, transcript, expected) => {
    expect(appendTranscript(input, transcript)).toBe(expected);
  });

  it('keeps the last six entries and shows 120 characters', () => {
    let log: ConversationEntry[] = [];
    for (let i = 0; i < 8; i++) log = appendLog(log, { role: i % 2 ? 'assistant' : 'user', text: `t${i}`, time: '14:05' });
    expect(log.map((e) => e.text)).toEqual(['t2', 't3', 't4', 't5', 't6', 't7']);
    expect(shortLogText('a'.repeat(200))).toBe('a'.repeat(120) + '…');
    expect(shortLogText('a'.repeat(120))).toBe('a'.repeat(120));
  });
});
