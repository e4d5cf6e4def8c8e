// Rendered answers load nothing from other hosts (a request to any host could carry data out of the
// conversation): an image from elsewhere is shown as a link to it, and attributes and styles that would
// fetch something are dropped. Dropped images arrive as data: URLs and stay images.

const LOCAL_IMAGE = /^\s*(data:image\/|blob:)/i;
const WEB_LINK = /^\s*https?:\/\//i;
// Attributes that make an element fetch something (besides an image's src).
const FETCHING_ATTRIBUTES = ['srcset', 'background', 'poster', 'lowsrc', 'dynsrc', 'longdesc', 'ping'];
// A style that could name a URL: url(), image-set(), @import, or CSS escapes that could hide them.
const FETCHING_STYLE = /url|image|@import|\\/i;

/** Elements that only fetch media; they are removed with their content. */
export const FETCHING_TAGS = ['audio', 'video', 'source', 'track', 'picture', 'image', 'feimage', 'use'];

/** For DOMPurify's afterSanitizeAttributes hook: strips what would load from elsewhere. */
export function dropFetchingAttributes(node: Element): void {
  for (const a of FETCHING_ATTRIBUTES) if (node.hasAttribute(a)) node.removeAttribute(a);
  const style = node.getAttribute('style');
  if (style !== null && FETCHING_STYLE.test(style)) node.removeAttribute('style');
  if (node.tagName !== 'IMG' && node.hasAttribute('src')) node.removeAttribute('src');
}

/** Replaces every image below root whose source is not a data: or blob: URL by a link to that source. */
export function linkRemoteImages(root: ParentNode): void {
  root.querySelectorAll('img').forEach((img) => {
    const src = img.getAttribute('src') ?? '';
    if (LOCAL_IMAGE.test(src)) return;
    const doc = img.ownerDocument;
    const label = `🖼️ ${img.getAttribute('alt') || src || 'Bild'}`;
    if (WEB_LINK.test(src)) {
      const a = doc.createElement('a');
      a.className = 'remote-image-link';
      a.href = src.trim();
      a.title = src.trim();
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = label;
      img.replaceWith(a);
    } else {
      img.replaceWith(doc.createTextNode(label));
    }
  });
}
