// Markdown of the agent's answers: thinking folding, code blocks, sanitising.
import DOMPurify from 'dompurify';
import { Lexer, Marked, type MarkedOptions, type Token, type Tokens, type TokensList } from 'marked';
import { dropFetchingAttributes, FETCHING_TAGS, linkRemoteImages } from './remote-content';
import { markOutsideLink } from './links';
import { boundMarks } from './bounded-text';
import { CODE_PART_LINES, LIST_MORE, LIST_PART, LIST_REST, LONG_LINE, COLLAPSED_LINE, LONG_RUN, PARAGRAPH_MORE, PARAGRAPH_PART, PARAGRAPH_REST } from './markdown-limits';
import { splitLongTables } from './markdown-tables';

export { CODE_PART_LINES, COLLAPSED_LINE, LIST_PART, LONG_LINE, LONG_RUN } from './markdown-limits';

const escapeText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s: string) => escapeText(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');

// What the renderer makes (code blocks, the folded monologue, the text shown as it stands, the parts of long
// lists) keeps its classes through the sanitiser. HTML written in the answer itself loses its classes, its
// styles and the attributes that colour text: it can neither pass for the app's own markup (a code block with
// a copy button) nor hide text that a selection would copy along (font-size:0, a transparent colour, a place
// off the screen, the text's colour as its background). The renderer's elements carry this mark until the
// sanitiser has seen them; made anew for every page, it cannot stand in an answer.
const OWN_NAME = 'data-velmora-own';
const OWN_VALUE = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
/** The mark of the renderer's own elements, to put into their start tags. */
export const OWN = ` ${OWN_NAME}="${OWN_VALUE}"`;
const ANSWER_DROPPED = new Set(['class', 'style', 'color', 'bgcolor']);

// The lines of a long code block in parts of CODE_PART_LINES, each part with its line ends, the rest as it
// stands. The page lays out a part only once it comes into view, so a block of 100,000 lines costs its
// visible lines rather than all of them; its text (what the copy button takes) is the same.
function codeLines(text: string): string {
  let out = '';
  let from = 0;
  for (let at = 0, lines = 0; ; at++) {
    at = text.indexOf('\n', at);
    if (at < 0) break;
    if (++lines % CODE_PART_LINES === 0) {
      out += `<span class="code-part"${OWN}>${escapeText(text.slice(from, at + 1))}</span>`;
      from = at + 1;
    }
  }
  return out + escapeText(text.slice(from));
}

export function codeBlockRenderer({ text, lang }: Tokens.Code): string {
  const l = (lang ?? '').trim();
  return (
    `<div class="code-block-wrapper"${OWN} data-lang="${escapeAttr(l)}">` +
    `<pre><code class="language-${escapeAttr(l)}"${OWN}>${codeLines(text)}</code></pre></div>`
  );
}

const thinkingBlock = (inner: string) =>
  `<div class="thinking-inline"${OWN}><span class="thinking-label"${OWN}>💭</span><span class="thinking-text"${OWN}>${inner}</span></div>`;

const OPENER =
  '(?:Lass mich|Let me|Ich (?:schaue|prüfe|analysiere|untersuche|überleg|werde)|OK,? (?:lass|ich)|Gut,? (?:lass|ich)|Hmm|Also(?: |, )|Zunächst|Zuerst|Schauen wir|Jetzt (?:schaue|prüfe|check))';
const AFTER = '(?:# |## |### |\\*\\*|Die |Das |Hier |Zusammen|Fertig|Erledigt|Done|✅|---)';
const OPENS = new RegExp(OPENER, 'y');
const ANSWER_STARTS = new RegExp(AFTER, 'y');
const startsWith = (rule: RegExp, text: string, at: number) => {
  rule.lastIndex = at;
  return rule.test(text);
};

// The longest start of an answer that AFTER names ("Zusammen", "Erledigt"), with room to spare.
const AFTER_LOOK = 16;

/**
 * Where the monologue of a text lies (see monologueAt), for a text that grows (a streamed answer): each
 * call reads on from the lines whose outcome cannot change any more, so the answer is read once rather
 * than at every drawing.
 */
export class MonologueScan {
  #at = 0; // start of the first line whose outcome may still change
  #start = -1; // the opening line before #at, if any
  #searched = 0; // no line end lies in [#at, #searched)
  #found: { start: number; end: number } | null = null;

  find(text: string): { start: number; end: number } | null {
    if (this.#found) return this.#found;
    let start = this.#start;
    let final = true;
    for (let at = this.#at; at < text.length; ) {
      const nl = text.indexOf('\n', Math.max(at, this.#searched));
      if (nl < 0) {
        if (final) this.#searched = text.length;
        return null;
      }
      if (start < 0 && startsWith(OPENS, text, at)) start = at;
      if (start >= 0 && text.charCodeAt(nl + 1) === 10 && startsWith(ANSWER_STARTS, text, nl + 2)) {
        // a line that starts the answer stays one as the text grows
        this.#found = { start, end: nl + 1 };
        return this.#found;
      }
      // what follows this line may still be too short to start an answer
      final &&= nl + 2 + AFTER_LOOK < text.length;
      if (final) {
        this.#at = nl + 1;
        this.#start = start;
        this.#searched = nl + 1;
      }
      at = nl + 1;
    }
    return null;
  }
}

/**
 * Where a monologue lies in a text: from the first line that opens one to the first line after it that is
 * followed by an empty line and a line that starts the answer; null when there is none.
 */
export const monologueAt = (text: string) => new MonologueScan().find(text);

/** The older block form: each block on its line and its content up to the first closing after it. */
function foldLegacy(text: string): string {
  const OPEN = '<details class="thinking-block">';
  const CONTENT = '<div class="thinking-content">';
  const CLOSE = '</div></details>';
  // each search goes on from where the last one of its kind stopped, so the text is read once
  const found = { content: -1, close: -1, lineEnd: -1 };
  const next = (kind: keyof typeof found, needle: string, from: number) => {
    if (found[kind] < from) found[kind] = text.indexOf(needle, from);
    if (found[kind] < 0) found[kind] = Infinity;
    return found[kind];
  };
  let out = '';
  let done = 0;
  for (let at = text.indexOf(OPEN); at >= 0; ) {
    const content = next('content', CONTENT, at + OPEN.length);
    if (content === Infinity) break;
    if (next('lineEnd', '\n', at + OPEN.length) < content) {
      at = text.indexOf(OPEN, at + 1);
      continue;
    }
    const inner = content + CONTENT.length;
    const close = next('close', CLOSE, inner);
    if (close === Infinity) break;
    out += text.slice(done, at) + thinkingBlock(text.slice(inner, close));
    done = close + CLOSE.length;
    at = text.indexOf(OPEN, done);
  }
  return done ? out + text.slice(done) : text;
}

export function foldThinking(text: string): string {
  if (text.includes('<div class="thinking-inline">')) return text;
  if (text.includes('<details class="thinking-block">')) return foldLegacy(text);
  return foldMonologue(text, monologueAt(text));
}

/** The text with the monologue found in it folded (monologues of fewer than five line breaks stay). */
export function foldMonologue(text: string, at: { start: number; end: number } | null): string {
  if (!at) return text;
  const mono = text.slice(at.start, at.end);
  let breaks = 0;
  for (let i = mono.indexOf('\n'); i >= 0 && breaks < 5; i = mono.indexOf('\n', i + 1)) breaks++;
  if (breaks < 5) return text;
  return `${text.slice(0, at.start)}${thinkingBlock(escapeText(mono.trim()))}\n\n${text.slice(at.end).trim()}`;
}

// Two block rules are very slow in this WebKit (its regular expression engine runs them without compiling
// them: milliseconds for a short paragraph). They are tried at the start of every block; a quick look at
// what they need anyway skips them where they cannot match, and the result stays the library's own.
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const BLANK_LINE = /\n[ \t]*\n/;
const BLOCKQUOTE_START = /^ {0,3}>/;
const fastRules = {
  // a setext heading ends at its underline, which comes before the first blank line
  lheading(src: string) {
    const blank = BLANK_LINE.exec(src);
    return SETEXT_UNDERLINE.test(blank ? src.slice(0, blank.index + 1) : src) ? false : undefined;
  },
  blockquote(src: string) {
    return BLOCKQUOTE_START.test(src) ? false : undefined;
  }
};

// In this WebKit a rule that must match at the start of the text, but that its regular expression engine
// cannot compile (one with a look-behind, say), still tries every later position before it fails: time in
// proportion to the rest of the answer, at every token. The same rule made sticky fails at once.
class AtStart extends RegExp {
  override exec(s: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(s);
  }
}

/** Whether every top-level alternative of a pattern starts with ^. */
export function anchored(source: string): boolean {
  let depth = 0;
  let inClass = false;
  let altStart = true;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (altStart) {
      if (c !== '^') return false;
      altStart = false;
    }
    if (c === '\\') i++;
    else if (inClass) inClass = c !== ']';
    else if (c === '[') inClass = true;
    else if (c === '(') depth++;
    else if (c === ')') depth--;
    else if (c === '|' && depth === 0) altStart = true;
  }
  return !altStart;
}

// The library's rule groups are shared module objects: the sticky forms live in copies of our own.
const stickyGroups = new WeakMap<object, object>();
function stickyGroup<T extends object>(group: T): T {
  let copy = stickyGroups.get(group);
  if (!copy) {
    copy = Object.fromEntries(
      Object.entries(group).map(([name, rule]) => [
        name,
        // global, sticky and multi-line rules are used for what they find anywhere
        rule instanceof RegExp && !/[gmy]/.test(rule.flags) && anchored(rule.source) ? new AtStart(rule.source, rule.flags + 'y') : rule
      ])
    );
    stickyGroups.set(group, copy);
  }
  return copy as T;
}

// Bounds of one conversion: quotes and lists nest this deep, inline marks (links in links, emphasis in
// emphasis) this deep; what lies deeper is shown as text.
const MAX_BLOCK_DEPTH = 16;
const MAX_INLINE_DEPTH = 24;
// Inline text longer than this is read in windows: the library's rules look at the whole rest of their
// text at every mark, which costs the square of its length for text full of marks.
const WINDOW = 2048;
// A run without spaces is kept in one window (a long link or image address) unless it holds more
// emphasis or code marks than this.
const RUN_MARKS = 8;
// Inline marks a conversion reads before the rest of its text is shown as plain text: each becomes an
// element, and tens of thousands of them in one paragraph take the page seconds to lay out. Ordinary
// answers of the longest kind have a few thousand.
const MAX_INLINE_TOKENS = 16000;
// Blocks a conversion shows as such; the text after them is shown as it stands, in one block. Ordinary
// answers of the longest kind have a few hundred.
const MAX_BLOCKS = 5000;
// Time a conversion may take before the rest of its text is shown as plain text: ordinary text of the
// same length takes a fraction of it.
export const budgetMs = (length: number) => 150 + length / 512;

const isWhite = (c: number) => c === 32 || c === 10 || c === 9 || c === 13 || c === 12;
const isMark = (c: number) => c === 42 || c === 95 || c === 126 || c === 96;

// The rules' parts that find e-mail addresses look, at every character of a word, along the whole word
// for an "@": the square of the word's length. Without an "@" in the text they cannot match, and the
// rules without them find exactly what the full ones find.
const ADDRESS_PARTS = {
  text: [
    "[A-Za-z0-9.+-]+(?=@)|",
    "|(?=[a-zA-Z0-9.!#$%&'*+\\/=?_`{\\|}~-]+@)",
    "|[^a-zA-Z0-9.!#$%&'*+\\/=?_`{\\|}~-](?=[a-zA-Z0-9.!#$%&'*+\\/=?_`{\\|}~-]+@)"
  ],
  url: [
    '^(?:mailto:[A-Za-z0-9._+-]+@[a-zA-Z0-9-_]+(?:\\.[a-zA-Z0-9-_]*[a-zA-Z0-9])+(?![\\w-])|xmpp:[A-Za-z0-9._+-]+@[a-zA-Z0-9-_]+(?:\\.[a-zA-Z0-9-_]*[a-zA-Z0-9])+(?![\\w-])(?:\\/[A-Za-z0-9@.]+)?)|',
    '|^[A-Za-z0-9._+-]+(@)[a-zA-Z0-9-_]+(?:\\.[a-zA-Z0-9-_]*[a-zA-Z0-9])+(?![\\w-])'
  ]
};
const withoutAddressGroups = new WeakMap<object, object | null>();
/** The inline rules without their e-mail parts, or null when the library's rules are not the known ones. */
export function withoutAddresses<T extends Record<string, unknown>>(inline: T): T | null {
  if (withoutAddressGroups.has(inline)) return withoutAddressGroups.get(inline) as T | null;
  let copy: T | null = { ...inline };
  for (const [name, parts] of Object.entries(ADDRESS_PARTS)) {
    const rule = inline[name];
    if (!(rule instanceof RegExp)) copy = null;
    if (!copy) break;
    let source = rule.source;
    for (const part of parts) {
      if (!source.includes(part)) copy = null;
      source = source.replace(part, '');
    }
    if (copy) (copy as Record<string, unknown>)[name] = new AtStart(source, rule.flags);
  }
  withoutAddressGroups.set(inline, copy);
  return copy;
}

/** Where the inline window that starts at `at` ends. */
export function windowEnd(src: string, at: number): number {
  const limit = at + WINDOW;
  if (limit >= src.length) return src.length;
  let space = -1;
  for (let i = limit - 1; i > at + WINDOW / 2; i--) {
    const c = src.charCodeAt(i);
    // before the line end: a break is only read where text follows it
    if (c === 10) return i;
    if (space < 0 && isWhite(c)) space = i;
  }
  if (space >= 0) return space + 1;
  // the window ends in a long run: to its end, or where it is cut when it is full of marks
  let marks = 0;
  for (let i = limit; i < src.length; i++) {
    const c = src.charCodeAt(i);
    if (isWhite(c)) return i + 1;
    if (isMark(c) && ++marks > RUN_MARKS) return limit;
  }
  return src.length;
}

const FENCE = / {0,3}(`{3,}|~{3,})/y;

/**
 * The text with every line's quote markers past MAX_BLOCK_DEPTH escaped, so that they are read as text:
 * the library reads a quote again, level by level, for a line that continues it without markers, and
 * does so for every level it finds. Lines in fenced code stay as they are.
 */
export function capQuotes(text: string): string {
  let out = '';
  let done = 0;
  let fence = '';
  for (let at = 0; at < text.length; ) {
    let nl = text.indexOf('\n', at);
    if (nl < 0) nl = text.length;
    FENCE.lastIndex = at;
    const f = FENCE.exec(text);
    if (f && (!fence || (f[1][0] === fence[0] && f[1].length >= fence.length && !text.slice(at + f[0].length, nl).trim()))) {
      fence = fence ? '' : f[1];
    } else if (!fence) {
      let pos = at;
      let depth = 0;
      for (;;) {
        let spaces = 0;
        while (spaces < 3 && text.charCodeAt(pos + spaces) === 32) spaces++;
        if (text.charCodeAt(pos + spaces) !== 62) break;
        pos += spaces;
        if (++depth > MAX_BLOCK_DEPTH) {
          out += text.slice(done, pos) + '\\';
          done = pos;
          break;
        }
        pos++;
      }
    }
    at = nl + 1;
  }
  return done ? out + text.slice(done) : text;
}

/** The library's lexer with its rules made sticky and its depth, window and time bounded. */
export class BoundedLexer extends Lexer {
  #blockDepth = 0;
  #inlineDepth = 0;
  #deadline = Infinity;
  #inlineCount = 0;

  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  #rules: any;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  #noAddressRules: any;

  constructor(options?: MarkedOptions) {
    super(options);
    const rules = this.tokenizer.rules;
    const inline = stickyGroup(rules.inline);
    this.#rules = { other: stickyGroup(rules.other), block: stickyGroup(rules.block), inline };
    const plain = withoutAddresses(inline);
    this.#noAddressRules = plain ? { ...this.#rules, inline: plain } : this.#rules;
    this.tokenizer.rules = this.#rules;
  }

  static override lex(src: string, options?: MarkedOptions): TokensList {
    const lexer = new BoundedLexer(options);
    lexer.#deadline = performance.now() + budgetMs(src.length);
    return lexer.lex(capQuotes(src));
  }

  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  override blockTokens(src: string, tokens: any = [], lastParagraphClipped = false): any {
    if (this.#blockDepth >= MAX_BLOCK_DEPTH) return this.#asParagraph(src, tokens);
    this.#blockDepth++;
    try {
      const out = super.blockTokens(src, tokens, lastParagraphClipped);
      if (this.#blockDepth === 1 && out.length > MAX_BLOCKS) this.#asPlainRest(out);
      return out;
    } finally {
      this.#blockDepth--;
    }
  }

  // The blocks past MAX_BLOCKS become one block of their text as it stands (with its line ends), and
  // what they had queued for reading is dropped.
  #asPlainRest(tokens: Token[]): void {
    let blocks = 0;
    let cut = 0;
    while (cut < tokens.length && (tokens[cut].type === 'space' || ++blocks <= MAX_BLOCKS)) cut++;
    if (cut >= tokens.length) return;
    const rest = tokens.splice(cut);
    const dropped = new Set<Token[]>();
    marked.walkTokens(rest, (t) => {
      if ('tokens' in t && Array.isArray(t.tokens)) dropped.add(t.tokens);
    });
    this.inlineQueue = this.inlineQueue.filter((q) => !dropped.has(q.tokens));
    const raw = rest.map((t) => t.raw).join('');
    tokens.push({ type: 'html', block: true, pre: false, raw, text: `<p class="plain-rest"${OWN}>${escapeText(raw)}</p>` } as Tokens.HTML);
  }

  override inlineTokens(src: string, tokens: Token[] = []): Token[] {
    if (this.#inlineDepth >= MAX_INLINE_DEPTH) return asText(src, tokens);
    const outer = this.#inlineDepth === 0;
    this.#inlineDepth++;
    try {
      for (let at = 0; at < src.length; ) {
        if (this.#inlineCount > MAX_INLINE_TOKENS || performance.now() > this.#deadline) return asText(src.slice(at), tokens);
        let end = windowEnd(src, at);
        // every token takes a character at least: a window no longer than the tokens left cannot pass the bound
        // (text merged into the token before it adds none, so the window that is cut takes all that is left)
        const left = MAX_INLINE_TOKENS + 1 - this.#inlineCount;
        let last = false;
        if (end - at > left) {
          end = at + left;
          if (end - 1 > at && (src.charCodeAt(end - 1) & 0xfc00) === 0xd800) end--;
          last = true;
        }
        const piece = at === 0 && end === src.length ? src : src.slice(at, end);
        // what is read inside the window is part of it: its rules hold for all of it
        if (outer) this.tokenizer.rules = piece.includes('@') ? this.#rules : this.#noAddressRules;
        const before = tokens.length;
        super.inlineTokens(piece, tokens);
        this.#inlineCount = last ? MAX_INLINE_TOKENS + 1 : this.#inlineCount + tokens.length - before;
        at = end;
      }
      return tokens;
    } finally {
      this.#inlineDepth--;
      if (outer) this.tokenizer.rules = this.#rules;
    }
  }

  #asParagraph(src: string, tokens: Token[]): Token[] {
    let end = src.length;
    while (end > 0 && src.charCodeAt(end - 1) === 10) end--;
    const text = src.slice(0, end);
    // its lines as they are, without reading them again for marks: the library reads a quote again for each
    // line that continues it, and each reading would queue this text once more
    const lines: Token[] = [];
    text.split('\n').forEach((line, i) => {
      if (i) lines.push({ type: 'br', raw: '\n' } as Tokens.Br);
      asText(line, lines);
    });
    if (text.trim()) tokens.push({ type: 'paragraph', raw: src, text, tokens: lines } as Tokens.Paragraph);
    else if (src) tokens.push({ type: 'space', raw: src } as Tokens.Space);
    return tokens;
  }
}

function asText(src: string, tokens: Token[]): Token[] {
  if (src) tokens.push({ type: 'text', raw: src, text: src, escaped: false } as Tokens.Text);
  return tokens;
}

const marked = new Marked({ breaks: true, gfm: true, renderer: { code: codeBlockRenderer }, tokenizer: fastRules });

const SANITIZE_CONFIG = {
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'option', 'iframe', 'frame', 'frameset', 'object', 'embed', 'link', 'meta', 'base', ...FETCHING_TAGS],
  ADD_ATTR: ['target'],
  // The tree itself: remote images are turned into links in it before it is written out once.
  RETURN_DOM: true
};

let purify: ReturnType<typeof DOMPurify> | null = null;
function purifier() {
  if (!purify) {
    // An instance of its own with its settings read once: reading them at every call cost more than the
    // sanitising of a short answer.
    purify = DOMPurify(window);
    purify.setConfig(SANITIZE_CONFIG);
    // Of the form fields only the task-list check box stays, and only as a mark that cannot be changed.
    purify.addHook('uponSanitizeElement', (node, data) => {
      if (data.tagName !== 'input') return;
      const el = node as Element;
      if ((el.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') el.remove();
    });
    purify.addHook('afterSanitizeAttributes', (node) => {
      // most elements of a long answer have no attributes at all (list items, paragraphs): nothing to look at
      if (!node.hasAttributes?.()) return;
      if (node.tagName !== 'INPUT') return;
      const checked = node.hasAttribute('checked');
      for (const name of node.getAttributeNames()) node.removeAttribute(name);
      node.setAttribute('type', 'checkbox');
      node.setAttribute('disabled', '');
      if (checked) node.setAttribute('checked', '');
    });
    // classes and styles only on the renderer's own elements (see OWN)
    const own = new WeakSet<Node>();
    purify.addHook('beforeSanitizeAttributes', (node) => {
      if (!node.hasAttributes?.()) return;
      const mark = node.getAttribute(OWN_NAME);
      if (mark === null) return;
      node.removeAttribute(OWN_NAME);
      if (mark === OWN_VALUE) own.add(node);
    });
    purify.addHook('uponSanitizeAttribute', (node, data) => {
      if (ANSWER_DROPPED.has(data.attrName) && !own.has(node)) data.keepAttr = false;
    });
    // links open outside the app (see openRenderedLink), never in the app window
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (!node.hasAttributes?.()) return;
      dropFetchingAttributes(node);
      markOutsideLink(node);
    });
  }
  return purify;
}

// Runs without white space of LONG_RUN characters or more are marked so that they may break anywhere: laid
// out with the answer's "break where it must" rule, such a run costs the square of its length once its text
// is split into several nodes (as the HTML parser does past 64K characters).

/** The runs without white space of LONG_RUN characters or more in a text, as [start, end) pairs. */
export function longRuns(text: string, first = false): [number, number][] {
  const runs: [number, number][] = [];
  let start = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i < text.length && !isWhite(text.charCodeAt(i))) continue;
    if (i - start >= LONG_RUN) {
      runs.push([start, i]);
      if (first) break;
    }
    start = i + 1;
  }
  return runs;
}

const OUTSIDE_HTML = new Set(['http://www.w3.org/2000/svg', 'http://www.w3.org/1998/Math/MathML']);

const BLOCKS = new Set(['P', 'LI', 'TD', 'TH', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'PRE', 'DIV', 'DD', 'DT', 'SUMMARY']);
// The block an element lies in (null: the root), remembered along the way up: in a deep tree of inline
// elements each text node's way up would otherwise be walked again.
function blockFinder(root: HTMLElement) {
  const known = new Map<Element, HTMLElement | null>();
  return (node: Node): HTMLElement | null => {
    const path: Element[] = [];
    let found: HTMLElement | null = null;
    for (let el = node.parentElement; el && el !== root; el = el.parentElement) {
      const k = known.get(el);
      if (k !== undefined) {
        found = k;
        break;
      }
      if (BLOCKS.has(el.tagName)) {
        found = el as HTMLElement;
        break;
      }
      path.push(el);
    }
    for (const el of path) known.set(el, found);
    return found;
  };
}

/**
 * Marks the long runs of a sanitised tree: a run inside one text node gets a span of its own; a run across
 * several (a word of many marks: emphasis, links) marks the blocks it lies in.
 */
function markLongRuns(root: HTMLElement): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const single: [Text, [number, number][]][] = [];
  const blocks = new Set<HTMLElement>();
  const blockOf = blockFinder(root);
  // the run that reaches the end of the text read so far, and the nodes it lies in
  let run = 0;
  let runNodes: Text[] = [];
  for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
    const ns = n.parentElement?.namespaceURI ?? '';
    if (OUTSIDE_HTML.has(ns)) {
      run = 0;
      runNodes = [];
      continue;
    }
    const text = n.nodeValue ?? '';
    const runs = longRuns(text);
    if (runs.length) single.push([n, runs]);
    let i = 0;
    while (i < text.length && !isWhite(text.charCodeAt(i))) i++;
    if (i > 0) runNodes.push(n);
    run += i;
    if (i < text.length) {
      // the run that came into this node ends in it
      if (run >= LONG_RUN && runNodes.length > 1) for (const r of runNodes) blocks.add(blockOf(r) ?? root);
      let j = text.length;
      while (j > i && !isWhite(text.charCodeAt(j - 1))) j--;
      run = text.length - j;
      runNodes = run ? [n] : [];
    }
  }
  if (run >= LONG_RUN && runNodes.length > 1) for (const r of runNodes) blocks.add(blockOf(r) ?? root);
  blocks.delete(root);
  for (const b of blocks) b.classList.add('long-run');
  for (const [node, runs] of single) {
    const text = node.nodeValue ?? '';
    const frag = document.createDocumentFragment();
    let at = 0;
    for (const [start, end] of runs) {
      if (start > at) frag.appendChild(document.createTextNode(text.slice(at, start)));
      const span = document.createElement('span');
      span.className = 'long-run';
      span.textContent = text.slice(start, end);
      frag.appendChild(span);
      at = end;
    }
    if (at < text.length) frag.appendChild(document.createTextNode(text.slice(at)));
    node.replaceWith(frag);
  }
}

// A list of more than LIST_PART items is drawn as consecutive lists of so many items each, joined without a
// gap (the classes list-more and list-rest): this WebKit lays out one list of tens of thousands of items in
// time that grows with the square of their number, lists of a few hundred in linear time.

/** Splits every list of more than LIST_PART items into consecutive lists that number on where the last ended. */
export function splitLongLists(root: HTMLElement): void {
  for (const list of root.querySelectorAll('ul, ol')) {
    if (list.childElementCount <= LIST_PART) continue;
    const ordered = list.tagName === 'OL';
    const reversed = ordered && list.hasAttribute('reversed');
    const items = [...list.children].filter((c) => c.tagName === 'LI').length;
    const given = Number.parseInt(list.getAttribute('start') ?? '', 10);
    let ordinal = Number.isNaN(given) ? (reversed ? items : 1) : given;
    const nodes = [...list.childNodes];
    let part = list;
    let inPart = 0;
    for (const node of nodes) {
      if (node.nodeType === Node.ELEMENT_NODE && (node as Element).tagName === 'LI') {
        const value = Number.parseInt((node as Element).getAttribute('value') ?? '', 10);
        if (!Number.isNaN(value)) ordinal = value;
        if (inPart === LIST_PART) {
          const next = document.createElement(list.tagName.toLowerCase());
          for (const a of list.attributes) if (a.name !== 'start' && a.name !== 'id') next.setAttribute(a.name, a.value);
          next.classList.remove(LIST_MORE);
          next.classList.add(LIST_REST);
          if (ordered) next.setAttribute('start', String(ordinal));
          part.classList.add(LIST_MORE);
          // a reversed list counts down from its number of items, which the first part alone would not have
          if (part === list && reversed && Number.isNaN(given)) list.setAttribute('start', String(items));
          part.after(next);
          part = next;
          inPart = 0;
        }
        inPart++;
        ordinal += reversed ? -1 : 1;
      }
      if (part !== list) part.appendChild(node);
    }
  }
}

// Text with right-to-left runs is laid out by this WebKit in time that grows with the square of the length of
// its text node; the same text in nodes of a few hundred characters, each in a span that changes nothing
// else, in linear time. The paragraph, its lines and its runs' order stay as they are.
const BIDI_LONG = 1024;
const BIDI_PART = 256;
const RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u200F\u202B\u202E\u2067\u2068\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

/** Puts long text nodes with right-to-left text into spans of about BIDI_PART characters, cut after white space. */
export function splitBidiText(root: HTMLElement): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const long: Text[] = [];
  for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
    const text = n.nodeValue ?? '';
    if (text.length < BIDI_LONG || !RTL.test(text)) continue;
    const parent = n.parentElement;
    if (!parent || OUTSIDE_HTML.has(parent.namespaceURI ?? '') || parent.closest('pre')) continue;
    long.push(n);
  }
  for (const n of long) {
    const text = n.nodeValue ?? '';
    const frag = document.createDocumentFragment();
    for (let at = 0; at < text.length; ) {
      let end = Math.min(text.length, at + BIDI_PART);
      while (end < text.length && !isWhite(text.charCodeAt(end - 1))) end++;
      const span = document.createElement('span');
      span.textContent = text.slice(at, end);
      frag.appendChild(span);
      at = end;
    }
    n.replaceWith(frag);
  }
}

// One paragraph of many lines is laid out at once, and some text costs far more than words do: right-to-left
// runs (in time that grows faster than their length, in spans or not: 0.7 s for 256 KiB, 6 s for 1 MiB), runs
// that break anywhere, thousands of marks. A paragraph of more than twice PARAGRAPH_PART characters is drawn
// as consecutive paragraphs of about PARAGRAPH_PART characters joined without a gap (the classes para-more
// and para-rest), which the page lays out in linear time and puts in a few per frame. A part ends after a
// line break where one comes soon enough, so the lines stay as they were; otherwise after white space, or
// in a long run between two ASCII characters, and only the line there ends early. Text and marks stay.
// how far past PARAGRAPH_PART a part may grow while a line break or white space is looked for
const BREAK_LOOK = 1024;
const RUN_LOOK = 2048;
const plainChar = (c: number) => c > 32 && c < 127;

// The node after a node and all below it, inside `root`.
function following(n: Node, root: Node): Node | null {
  while (n !== root && !n.nextSibling) n = n.parentNode!;
  return n === root ? null : n.nextSibling;
}

// Moves a node below `p` and everything after it into `part`; the elements it lies in below `p` go along as
// copies holding what follows (an element whose first child it is goes whole).
function moveRest(p: Element, from: Node, part: Element): void {
  let start = from;
  while (start.parentNode !== p) {
    const parent = start.parentNode as Element;
    if (start === parent.firstChild) {
      start = parent;
      continue;
    }
    const copy = parent.cloneNode(false) as Element;
    for (let n: Node | null = start; n; ) {
      const next: Node | null = n.nextSibling;
      copy.appendChild(n);
      n = next;
    }
    parent.after(copy);
    start = copy;
  }
  const moved = document.createDocumentFragment();
  for (let n: Node | null = start; n; ) {
    const next: Node | null = n.nextSibling;
    moved.appendChild(n);
    n = next;
  }
  part.appendChild(moved);
}

/** Cuts every paragraph of more than twice PARAGRAPH_PART characters into such parts. */
export function cutLongParagraphs(root: HTMLElement): void {
  for (const p of root.querySelectorAll('p')) {
    const total = p.textContent?.length ?? 0;
    if (total <= 2 * PARAGRAPH_PART || p.closest('svg, math')) continue;
    // where the parts begin: a text node and the offset in it, or a line break element to begin after
    const cuts: [Node, number][] = [];
    let pos = 0; // characters before the node at hand
    let last = 0; // characters before the last cut
    let white: [Text, number, number] | null = null; // the first place after white space once a part is long enough
    let ended = false;
    const cut = (node: Node, offset: number, at: number) => {
      // none less than a quarter of a part before the end
      if (total - at < PARAGRAPH_PART / 4) return (ended = true), false;
      cuts.push([node, offset]);
      last = at;
      white = null;
      return true;
    };
    const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT, (n) =>
      OUTSIDE_HTML.has((n as Element).namespaceURI ?? '') ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT
    );
    for (let n = walker.nextNode(); n && !ended; n = walker.nextNode()) {
      if (n.nodeType === Node.ELEMENT_NODE) {
        if ((n as Element).tagName === 'BR' && pos - last >= PARAGRAPH_PART) cut(n, -1, pos);
        continue;
      }
      const text = (n as Text).data;
      for (let i = Math.max(0, last + PARAGRAPH_PART - pos); i < text.length && !ended; ) {
        const at = pos + i;
        const c = text.charCodeAt(i);
        const over = at - last - PARAGRAPH_PART;
        let done = false;
        if (c === 10) done = cut(n, i + 1, at + 1);
        else if (isWhite(c)) white ??= [n as Text, i + 1, at + 1];
        if (!done && over >= BREAK_LOOK && white) done = cut(white[0], white[1], white[2]);
        if (!done && over >= RUN_LOOK && !white && i > 0 && plainChar(c) && plainChar(text.charCodeAt(i - 1))) done = cut(n, i, at);
        i = done ? Math.max(i + 1, last + PARAGRAPH_PART - pos) : i + 1;
      }
      pos += text.length;
    }
    // from the end, so each cut moves only its own part (a range's extraction takes time that grows with
    // the paragraph's children for every part)
    let next: HTMLElement | null = null;
    for (let i = cuts.length - 1; i >= 0; i--) {
      const [node, offset] = cuts[i];
      const from =
        offset < 0 || offset >= (node as Text).length
          ? following(node, p)
          : offset === 0
            ? node
            : (node as Text).splitText(offset);
      if (!from) continue;
      const part = document.createElement('p');
      for (const a of p.attributes) if (a.name !== 'id') part.setAttribute(a.name, a.value);
      part.classList.add(PARAGRAPH_REST);
      if (next) part.classList.add(PARAGRAPH_MORE);
      moveRest(p, from, part);
      p.after(part);
      next = part;
    }
    if (next) p.classList.add(PARAGRAPH_MORE);
  }
}

export function sanitizeHtml(html: string): string {
  // a letter is drawn with a bounded number of marks (the text stays as it is)
  html = boundMarks(html);
  // Text without markup stays as it is (what the sanitiser itself does with it).
  if (!html.includes('<') && !longRuns(html, true).length) return html;
  const body = purifier().sanitize(html) as unknown as HTMLElement;
  linkRemoteImages(body);
  // a run of many marks has tags in it, so only the tree shows where runs are
  if (html.length >= LONG_RUN) markLongRuns(body);
  if (html.length >= BIDI_LONG) splitBidiText(body);
  if (html.length >= 2 * PARAGRAPH_PART) cutLongParagraphs(body);
  if (html.includes('<li')) splitLongLists(body);
  if (html.includes('<table')) splitLongTables(body);
  return body.innerHTML;
}

// Switching between sessions draws the same answers again; their HTML only depends on the text.
const CACHE_LIMIT = 4000;
// and so many characters of texts and HTML in all: a few long answers must not hold the page's memory
const CACHE_CHARS = 16 * 1024 * 1024;
const rendered = new Map<string, string>();
let cachedChars = 0;

/** The top-level blocks marked reads in a (folded) text; throws what marked throws. */
export function markdownTokens(folded: string): TokensList {
  return BoundedLexer.lex(folded, marked.defaults);
}

/** Blocks of a text read by markdownTokens to HTML, not yet sanitised; throws what marked throws. */
export function tokensHtml(tokens: Token[]): string {
  return marked.parser(tokens as TokensList);
}

/** Markdown (already folded) to HTML, not yet sanitised; throws what marked throws. */
export function markdownHtml(folded: string): string {
  return marked.parser(markdownTokens(folded));
}

/** Keeps the HTML of a text that was rendered piece by piece (a streamed answer), so it is not parsed again. */
export function rememberRendered(text: string, safe: string): void {
  const old = rendered.get(text);
  if (old !== undefined) {
    rendered.delete(text);
    cachedChars -= text.length + old.length;
  }
  cachedChars += text.length + safe.length;
  rendered.set(text, safe);
  // the oldest go first; the one just kept stays, however long it is
  while (rendered.size > 1 && (rendered.size > CACHE_LIMIT || cachedChars > CACHE_CHARS)) {
    const [k, v] = rendered.entries().next().value as [string, string];
    rendered.delete(k);
    cachedChars -= k.length + v.length;
  }
}

/** A text to sanitised HTML without the cache (a text that will not be shown again as it is). */
export function convertMarkdown(text: string): string {
  let html: string;
  try {
    html = markdownHtml(foldThinking(text));
  } catch {
    html = text;
  }
  return sanitizeHtml(html);
}

/** Whether the HTML of a text is kept (drawing it again costs no conversion). */
export const isRendered = (text: string) => rendered.has(text);

/** How much the cache of rendered texts holds. */
export const renderedCache = () => ({ entries: rendered.size, chars: cachedChars });

export function renderMessageHtml(text: string): string {
  const hit = rendered.get(text);
  if (hit !== undefined) return hit;
  const safe = convertMarkdown(text);
  rememberRendered(text, safe);
  return safe;
}

// A line longer than LONG_LINE makes a message long as well, and is shown up to there while it streams: one
// line of megabytes costs the page what thousands of lines cost. A collapsed message shows each of its first
// lines up to COLLAPSED_LINE characters: a few dozen lines of the window.

// where a line of text cut at `max` ends, a surrogate pair kept whole
function lineCut(text: string, start: number, end: number, max: number): number {
  if (end - start <= max) return end;
  const cut = start + max;
  return (text.charCodeAt(cut - 1) & 0xfc00) === 0xd800 ? cut - 1 : cut;
}

export function isLongMessage(text: string, role: string): boolean {
  const max = role === 'user' ? 10 : 25;
  for (let at = 0, lines = 1; ; lines++) {
    const nl = text.indexOf('\n', at);
    const end = nl < 0 ? text.length : nl;
    if (end - at > LONG_LINE || lines > max) return true;
    if (nl < 0) return false;
    at = nl + 1;
  }
}

/** The first n lines of a text, each up to COLLAPSED_LINE characters, and a mark that more follows. */
/**
 * Whether a text has a line of COLLAPSED_LINE characters or more. Shown, such a line fills the widest
 * message, so the message can be drawn at its full width without the page first measuring how wide all
 * its content would like to be (for one long paragraph full of marks that costs as much as laying it out).
 */
export function hasWideLine(text: string): boolean {
  for (let at = 0; ; ) {
    const nl = text.indexOf('\n', at);
    if ((nl < 0 ? text.length : nl) - at >= COLLAPSED_LINE) return true;
    if (nl < 0) return false;
    at = nl + 1;
  }
}

export function collapsedText(text: string, n: number): string {
  const lines: string[] = [];
  for (let at = 0; lines.length < n && at <= text.length; ) {
    let nl = text.indexOf('\n', at);
    if (nl < 0) nl = text.length;
    lines.push(text.slice(at, lineCut(text, at, nl, COLLAPSED_LINE)));
    at = nl + 1;
  }
  return lines.join('\n') + '\n...';
}

/**
 * A growing text as it is shown while it streams: up to its first line longer than LONG_LINE, cut there. Each
 * call reads on from the line the text ended in at the last one.
 */
export class LongLineScan {
  #at = 0; // start of the line the text ended in
  #cut = -1; // where the shown text ends, once a line was too long

  shown(text: string): string {
    if (text.length < this.#at) {
      this.#at = 0;
      this.#cut = -1;
    }
    while (this.#cut < 0) {
      const nl = text.indexOf('\n', this.#at);
      const end = nl < 0 ? text.length : nl;
      if (end - this.#at > LONG_LINE) this.#cut = lineCut(text, this.#at, end, LONG_LINE);
      else if (nl < 0) break;
      else this.#at = nl + 1;
    }
    return this.#cut < 0 ? text : text.slice(0, this.#cut) + '\n...';
  }
}

export { openRenderedLink } from './links';

/** Adds the language label and the copy button to every code block below the node, also to later ones. */
export function decorateCodeBlocks(node: HTMLElement): { destroy: () => void } {
  const decorateAll = (root: ParentNode) => {
    root.querySelectorAll<HTMLElement>('.code-block-wrapper:not([data-copy-added])').forEach(decorateOne);
  };
  const decorateOne = (wrapper: HTMLElement) => {
    {
      wrapper.setAttribute('data-copy-added', 'true');
      const lang = wrapper.getAttribute('data-lang') ?? '';
      const code = wrapper.querySelector('code')?.textContent ?? '';
      const header = document.createElement('div');
      header.className = 'code-header';
      if (lang) {
        const span = document.createElement('span');
        span.className = 'code-lang';
        span.textContent = lang;
        header.appendChild(span);
      }
      const btn = document.createElement('button');
      btn.className = 'copy-btn';
      btn.title = 'Code kopieren';
      btn.setAttribute('aria-label', 'Code kopieren');
      btn.textContent = '📋';
      btn.addEventListener('click', async () => {
        try {
          await navigator.clipboard.writeText(code);
          btn.innerHTML = '<span class="copied">✓</span>';
          setTimeout(() => {
            btn.textContent = '📋';
          }, 2000);
        } catch (e) {
          console.error('Kopieren fehlgeschlagen:', e);
        }
      });
      header.appendChild(btn);
      wrapper.insertBefore(header, wrapper.firstChild);
    }
  };
  decorateAll(node);
  // only what was added is looked at, so a long list costs nothing per streamed piece
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      r.addedNodes.forEach((n) => {
        if (!(n instanceof HTMLElement)) return;
        if (n.matches('.code-block-wrapper:not([data-copy-added])')) decorateOne(n);
        decorateAll(n);
      });
    }
  });
  observer.observe(node, { childList: true, subtree: true });
  return { destroy: () => observer.disconnect() };
}
