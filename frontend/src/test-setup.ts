// jsdom lacks a few browser pieces the components use.
if (typeof window !== 'undefined') {
  if (!window.matchMedia) {
    window.matchMedia = ((q: string) => ({
      matches: false,
      media: q,
      onchange: null,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
      dispatchEvent: () => false
    })) as unknown as typeof window.matchMedia;
  }
  if (!Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = function () {};
  if (!(window as unknown as { ResizeObserver?: unknown }).ResizeObserver) {
    // jsdom lays nothing out: an element is taken to change its size whenever its content changes, and the
    // callback comes in the next frame (after the browser's layout), as a real observer's would
    type Callback = (entries: { target: Element }[], observer: unknown) => void;
    (window as unknown as { ResizeObserver: unknown }).ResizeObserver = class {
      #targets = new Set<Element>();
      #queued = false;
      #changes = new MutationObserver(() => this.#queue());
      constructor(private callback: Callback) {}
      #queue() {
        if (this.#queued) return;
        this.#queued = true;
        requestAnimationFrame(() => {
          this.#queued = false;
          if (this.#targets.size > 0) this.callback([...this.#targets].map((target) => ({ target })), this);
        });
      }
      observe(el: Element) {
        this.#targets.add(el);
        this.#changes.observe(el, { childList: true, subtree: true, characterData: true });
        this.#queue();
      }
      unobserve(el: Element) {
        this.#targets.delete(el);
      }
      disconnect() {
        this.#targets.clear();
        this.#changes.disconnect();
      }
    };
  }
}
