// The deck of the presentation window: the slides in arrival order, the one shown, the typing pace.
import { DEFAULT_WPM, WELCOME_SLIDE, counterText, type Slide } from '$lib/format/presentation';

export class Deck {
  // Replaced, never changed in place: slides are not made reactive member by member.
  slides = $state.raw<Slide[]>([WELCOME_SLIDE]);
  index = $state(0);
  wpm = $state(DEFAULT_WPM);
  paused = $state(false);

  get current(): Slide | null {
    return this.slides[this.index] ?? null;
  }
  get counter(): string {
    return counterText(this.index, this.slides.length);
  }
  get canPrev(): boolean {
    return this.index > 0;
  }
  get canNext(): boolean {
    return this.index < this.slides.length - 1;
  }

  /** A new slide goes to the end and is shown. */
  add(slide: Slide): void {
    this.slides = [...this.slides, slide];
    this.index = this.slides.length - 1;
  }
  clear(): void {
    this.slides = [];
    this.index = 0;
  }
  next(): void {
    if (this.canNext) this.index += 1;
  }
  prev(): void {
    if (this.canPrev) this.index -= 1;
  }
  togglePause(): void {
    this.paused = !this.paused;
  }

  /** The deck's keys; true when the key was one of them. */
  key(key: string): boolean {
    if (key === 'ArrowRight' || key === ' ') this.next();
    else if (key === 'ArrowLeft') this.prev();
    else if (key === 'p') this.togglePause();
    else return false;
    return true;
  }
}
