// Runs in the page (the body of a WebDriver script): looks for what a user would see as unfinished at the
// present window size, and returns a list of findings (empty when all is well):
//   cut       text cut by an element that hides its overflow, where neither it nor an ancestor has a title
//   sideways  an element that scrolls sideways although it is not meant to
//   outside   an element that sticks out of the window (after the clipping of its ancestors)
//   box       a character drawn as the missing-glyph box of its font
//   colour    a character meant as text (no emoji presentation asked for) drawn as a colour emoji
// arguments[0]: CSS selectors of the elements that may scroll sideways (tab strips, code).
const allowSideways = arguments[0] || [];
const findings = [];
const seen = new Set();
const report = (kind, el, detail) => {
  const what = describe(el);
  const key = `${kind}|${what}|${detail}`;
  if (seen.has(key)) return;
  seen.add(key);
  findings.push({ kind, element: what, detail });
};

function describe(el) {
  if (!el || el.nodeType !== 1) return String(el);
  const parts = [];
  for (let n = el; n && n.nodeType === 1 && parts.length < 4; n = n.parentElement) {
    let p = n.tagName.toLowerCase();
    const cls = [...n.classList].filter((c) => !c.startsWith('svelte-')).slice(0, 2);
    if (cls.length) p += '.' + cls.join('.');
    parts.unshift(p);
  }
  const text = (el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return `${parts.join(' > ')}${text ? ` "${text}"` : ''}`;
}

const styleOf = new Map();
const cs = (el) => {
  let s = styleOf.get(el);
  if (!s) {
    s = getComputedStyle(el);
    styleOf.set(el, s);
  }
  return s;
};

const rectOf = new Map();
const rect = (el) => {
  let r = rectOf.get(el);
  if (!r) {
    r = el.getBoundingClientRect();
    rectOf.set(el, r);
  }
  return r;
};

function shown(el) {
  const s = cs(el);
  if (s.display === 'none' || s.visibility === 'hidden') return false;
  const r = rect(el);
  return r.width > 0 && r.height > 0;
}

const clips = (s) => s.overflowX !== 'visible';
const scrolls = (s) => s.overflowX === 'auto' || s.overflowX === 'scroll';
const FORM = new Set(['INPUT', 'TEXTAREA', 'SELECT', 'OPTION']);

const elements = [...document.body.querySelectorAll('*')].filter(
  (el) => !(el instanceof SVGElement && el.tagName.toLowerCase() !== 'svg') && shown(el),
);

// 1. Cut text and sideways scrolling.
for (const el of elements) {
  if (FORM.has(el.tagName) || el.tagName === 'svg' || el.tagName === 'CANVAS' || el.tagName === 'IMG') continue;
  const s = cs(el);
  if (s.display === 'inline') continue;
  if (el.scrollWidth <= el.clientWidth + 1) continue;
  if (scrolls(s)) {
    if (!allowSideways.some((sel) => el.matches(sel))) report('sideways', el, `${el.scrollWidth} > ${el.clientWidth} px`);
  } else if (clips(s)) {
    const titled = el.closest('[title]');
    if (!titled || !titled.getAttribute('title').trim()) report('cut', el, `${el.scrollWidth} > ${el.clientWidth} px`);
  }
}

// 2. Sticking out of the window: the part of the element that its ancestors do not clip away.
for (const el of elements) {
  const r = rect(el);
  let left = r.left;
  let right = r.right;
  let inside = false;
  for (let n = el; n && n !== document.body; n = n.parentElement) {
    if (cs(n).position === 'fixed') break;
    const parent = n.parentElement;
    if (!parent) break;
    if (clips(cs(parent))) {
      const pr = rect(parent);
      left = Math.max(left, pr.left);
      right = Math.min(right, pr.right);
      if (allowSideways.some((sel) => parent.matches(sel))) inside = true;
    }
  }
  if (inside || right - left <= 0) continue;
  if (left < -1 || right > innerWidth + 1) report('outside', el, `${Math.round(left)}..${Math.round(right)} von 0..${innerWidth}`);
}

// 3. Glyphs: every character the page shows, drawn in the font of the element that shows it, against what
// the same font draws for a code point that no font has.
const canvas = document.createElement('canvas');
canvas.width = 64;
canvas.height = 64;
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const MISSING = '\u{10FFFD}';
// What a font draws does not change while the page lives: the verdicts are kept for the next run.
const glyphVerdicts = (window.__layoutAuditGlyphs ??= new Map());
const drawn = new Map();
function draw(text, font) {
  const key = `${font}|${text}`;
  let d = drawn.get(key);
  if (d) return d;
  ctx.clearRect(0, 0, 64, 64);
  ctx.font = font;
  ctx.textBaseline = 'middle';
  ctx.fillStyle = '#00ff00';
  ctx.fillText(text, 8, 32);
  const px = ctx.getImageData(0, 0, 64, 64).data;
  let ink = 0;
  let coloured = 0;
  let hash = 0;
  for (let i = 0; i < px.length; i += 4) {
    const [r, g, b, a] = [px[i], px[i + 1], px[i + 2], px[i + 3]];
    hash = (hash * 31 + r * 7 + g * 13 + b * 17 + a) | 0;
    if (a < 64) continue;
    ink++;
    // a text glyph only carries the fill colour; an emoji brings colours of its own
    if (r > 60 || b > 60) coloured++;
  }
  d = { hash, ink, coloured, width: ctx.measureText(text).width };
  drawn.set(key, d);
  return d;
}

const textPresentation = /\p{Emoji}/u;
const emojiPresentation = /\p{Emoji_Presentation}/u;
const segmenter = new Intl.Segmenter('de', { granularity: 'grapheme' });
function checkText(text, el) {
  const s = cs(el);
  const font = `${s.fontStyle} ${s.fontWeight} 32px ${s.fontFamily}`;
  for (const { segment } of segmenter.segment(text)) {
    if (!segment.trim()) continue;
    const key = `${font}|${segment}`;
    let verdict = glyphVerdicts.get(key);
    if (!verdict) {
      verdict = judge(segment, font);
      glyphVerdicts.set(key, verdict);
    }
    for (const v of verdict) report(v.kind, el, v.detail);
  }
}

// The faults of one character (a grapheme cluster) in one font.
function judge(segment, font) {
  const verdict = [];
  const cps = [...segment];
  const missing = draw(MISSING, font);
  for (const c of cps) {
    if (/[\u200d\ufe0e\ufe0f\u20e3]/u.test(c) || /\p{M}/u.test(c)) continue;
    const d = draw(c, font);
    if (d.ink > 0 && d.hash === missing.hash && d.width === missing.width) {
      verdict.push({ kind: 'box', detail: `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} ${c}` });
    }
  }
  // A character that is emoji only when asked for (⏹, ⏸, ▶ ...) keeps the text colour unless U+FE0F follows.
  const first = cps[0];
  if (first.codePointAt(0) > 0x7f && textPresentation.test(first) && !emojiPresentation.test(first) && !segment.includes('\ufe0f')) {
    const d = draw(segment, font);
    if (d.coloured > d.ink / 4) {
      verdict.push({ kind: 'colour', detail: `U+${first.codePointAt(0).toString(16).toUpperCase()} ${segment}` });
    }
  }
  return verdict;
}

const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let t = walker.nextNode(); t; t = walker.nextNode()) {
  const el = t.parentElement;
  if (!el || !t.nodeValue.trim() || el.closest('script,style,svg')) continue;
  if (!shown(el)) continue;
  checkText(t.nodeValue, el);
}
for (const el of elements) {
  if (el.placeholder && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')) checkText(el.placeholder, el);
  if (el.tagName === 'SELECT' && el.selectedOptions[0]) checkText(el.selectedOptions[0].textContent, el);
}
return findings;
