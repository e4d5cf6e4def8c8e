// Pure parts of the presentation page: the slide record as it arrives, the typing pace, the counter.

export interface Slide {
  type: string;
  content: string;
  title?: string;
  language?: string;
}

export const WELCOME_SLIDE: Slide = {
  type: 'text',
  title: 'Willkommen',
  content: '🎓 Schulungsmodus bereit.\n\nRirova schickt dir hier Mindmaps, Flowcharts und animierten Code.'
};

export const MIN_WPM = 60;
export const MAX_WPM = 400;
export const DEFAULT_WPM = 180;

/** Milliseconds per typed character: a word counts as five characters. */
export function charDelayMs(wpm: number): number {
  return 60000 / (wpm * 5);
}

/** "{position} / {count}"; an empty deck shows "0 / 0". */
export function counterText(index: number, length: number): string {
  return length === 0 ? '0 / 0' : `${index + 1} / ${length}`;
}

/**
 * Reads an event payload as a slide. The back end always sends {type, content, language?, title?}; the
 * agent bridge may forward an event of the same name with anything in it, which is dropped.
 */
export function toSlide(payload: unknown): Slide | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.content !== 'string') return null;
  const slide: Slide = { type: typeof p.type === 'string' ? p.type : 'text', content: p.content };
  if (typeof p.title === 'string') slide.title = p.title;
  if (typeof p.language === 'string') slide.language = p.language;
  return slide;
}
