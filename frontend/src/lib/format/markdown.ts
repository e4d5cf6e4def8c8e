// Markdown of the agent's answers: thinking folding, code blocks, sanitising.
import DOMPurify from 'dompurify';
import { Marked, type Tokens, type TokensList } from 'marked';
import { dropFetchingAttributes, FETCHING_TAGS, linkRemoteImages } from './remote-content';

const escapeText = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s: string) => escapeText(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');

export function codeBlockRenderer({ text, lang }: Tokens.Code): string {
  const l = (lang ?? '').trim();
  return (
    `<div class="code-block-wrapper" data-lang="${escapeAttr(l)}">` +
    `<pre><code class="language-${escapeAttr(l)}">${escapeText(text)}</code></pre></div>`
  );
}

const thinkingBlock = (inner: string) =>
  `<div class="thinking-inline"><span class="thinking-label">💭</span><span class="thinking-text">${inner}</span></div>`;

const LEGACY_THINKING =
  /<details class="thinking-block">[^\n]*?<div class="thinking-content">([\s\S]*?)<\/div><\/details>/g;

const OPENER =
  '(?:Lass mich|Let me|Ich (?:schaue|prüfe|analysiere|untersuche|überleg|werde)|OK,? (?:lass|ich)|Gut,? (?:lass|ich)|Hmm|Also(?: |, )|Zunächst|Zuerst|Schauen wir|Jetzt (?:schaue|prüfe|check))';
const AFTER = '(?:# |## |### |\\*\\*|Die |Das |Hier |Zusammen|Fertig|Erledigt|Done|✅|---)';
// An opening line, then as few whole lines as needed until an empty line and a line that starts the answer.
const MONOLOGUE = new RegExp(`^(${OPENER}[^\\n]*\\n(?:[^\\n]*\\n)*?)(?=\\n${AFTER})`, 'm');

export function foldThinking(text: string): string {
  if (text.includes('<div class="thinking-inline">')) return text;
  if (text.includes('<details class="thinking-block">')) {
    return text.replace(LEGACY_THINKING, (_m, inner: string) => thinkingBlock(inner));
  }
  const m = MONOLOGUE.exec(text);
  if (!m) return text;
  const mono = m[1];
  let breaks = 0;
  for (const c of mono) if (c === '\n') breaks++;
  if (breaks < 5) return text;
  const before = text.slice(0, m.index);
  const rest = text.slice(m.index + mono.length);
  return `${before}${thinkingBlock(escapeText(mono.trim()))}\n\n${rest.trim()}`;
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
      if (node.tagName !== 'INPUT') return;
      const checked = node.hasAttribute('checked');
      for (const name of node.getAttributeNames()) node.removeAttribute(name);
      node.setAttribute('type', 'checkbox');
      node.setAttribute('disabled', '');
      if (checked) node.setAttribute('checked', '');
    });
    // links open outside the app (see openRenderedLink), never in the app window
    purify.addHook('afterSanitizeAttributes', (node) => {
      dropFetchingAttributes(node);
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }
  return purify;
}

export function sanitizeHtml(html: string): string {
  // Text without markup stays as it is (what the sanitiser itself does with it).
  if (!html.includes('<')) return html;
  const body = purifier().sanitize(html) as unknown as HTMLElement;
  linkRemoteImages(body);
  return body.innerHTML;
}

// Switching between sessions draws the same answers again; their HTML only depends on the text.
const CACHE_LIMIT = 4000;
const rendered = new Map<string, string>();

/** The top-level blocks marked reads in a (folded) text; throws what marked throws. */
export function markdownTokens(folded: string): TokensList {
  return marked.lexer(folded);
}

/** Markdown (already folded) to HTML, not yet sanitised; throws what marked throws. */
export function markdownHtml(folded: string): string {
  return marked.parse(folded, { async: false }) as string;
}

/** Keeps the HTML of a text that was rendered piece by piece (a streamed answer), so it is not parsed again. */
export function rememberRendered(text: string, safe: string): void {
  if (rendered.size >= CACHE_LIMIT) rendered.delete(rendered.keys().next().value as string);
  rendered.set(text, safe);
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

export function renderMessageHtml(text: string): string {
  const hit = rendered.get(text);
  if (hit !== undefined) return hit;
  const safe = convertMarkdown(text);
  rememberRendered(text, safe);
  return safe;
}

export function isLongMessage(text: string, role: string): boolean {
  const lines = text.split('\n').length;
  return role === 'user' ? lines > 10 : lines > 25;
}

/** The first n lines of a text and a mark that more follows. */
export function collapsedText(text: string, n: number): string {
  return text.split('\n').slice(0, n).join('\n') + '\n...';
}

const OPENABLE = /^(https?:|mailto:|tel:)/i;

/** Link clicks in rendered answers: never navigate the app window; hand web links to the system. */
export function openRenderedLink(event: MouseEvent, open: (url: string) => Promise<void>): void {
  const target = event.target as Element | null;
  const a = target?.closest?.('a[href]') as HTMLAnchorElement | null;
  if (!a) return;
  event.preventDefault();
  const href = a.getAttribute('href') ?? '';
  if (OPENABLE.test(href)) {
    // handled here: the shell's own page-wide link opener must not open it a second time
    event.stopPropagation();
    open(href).catch((e) => console.error('Link konnte nicht geöffnet werden:', e));
  }
}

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
