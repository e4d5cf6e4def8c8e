// Puts an answer's sanitised HTML blocks into its content element. Blocks already shown stay as they are;
// only the blocks after them and the open tail are inserted again, so a streaming answer costs a drawing of
// its last block rather than of the whole answer.
//
// What is made of many elements (thousands of list items, code blocks, folded sections) is put in in parts,
// one part per frame, so that its layout and painting do not hold the page: the first part at once, the
// rest as the frames come, each part as large as the last frame's time allows. A long table's parts stand in
// one element, which is put in first and filled part by part. While parts are waiting (or the document says
// that more are being converted), the element carries data-drawing.
import type { MarkdownDoc } from '$lib/format/markdown-stream';
import {
  FIRST_PART,
  LONG_FRAME_MS,
  MAX_PART,
  MIN_PART,
  PARAGRAPH_MORE,
  PARAGRAPH_REST,
  PARAGRAPH_WEIGHT,
  SHORT_FRAME_MS,
  TABLE_PARTS,
  TABLE_REST
} from '$lib/format/markdown-limits';

/** The elements a node stands for in layout: itself and everything below it. */
export function weight(n: ChildNode): number {
  if (n.nodeType !== Node.ELEMENT_NODE) return 1;
  const e = n as Element;
  if (e.classList.contains(PARAGRAPH_MORE) || e.classList.contains(PARAGRAPH_REST)) return PARAGRAPH_WEIGHT;
  return 1 + e.getElementsByTagName('*').length;
}

export function markdownBlocks(node: HTMLElement, doc: MarkdownDoc) {
  let shown: string[] = [];
  let shownNodes: ChildNode[][] = [];
  let tail = '';
  let tailNodes: ChildNode[] = [];
  // nodes not put in yet, in order, with their weights and the element they go into (none: the answer's own
  // element); everything inserted later queues behind them
  let waiting: [ChildNode, number, Element | null][] = [];
  let frame = 0;
  let part = FIRST_PART;
  let lastFrame = 0;
  let more = false;
  // what the drawing under way may still put in at once; its first node goes in whatever it weighs
  let budget = 0;
  let none = true;
  // the element of the long table drawn last, while only its parts follow it
  let holder: Element | null = null;

  const drawWaiting = (now: number) => {
    frame = 0;
    const took = now - lastFrame;
    part = took < SHORT_FRAME_MS ? Math.min(MAX_PART, part * 2) : took > LONG_FRAME_MS ? Math.max(MIN_PART, part / 2) : part;
    let budget = part;
    let i = 0;
    const frag = document.createDocumentFragment();
    while (i < waiting.length && (i === 0 || budget >= waiting[i][1])) {
      const [n, w, into] = waiting[i++];
      budget -= w;
      (into ?? frag).appendChild(n);
    }
    node.appendChild(frag);
    waiting = waiting.slice(i);
    schedule();
  };
  const schedule = () => {
    if (!waiting.length) {
      if (more) node.setAttribute('data-drawing', '');
      else node.removeAttribute('data-drawing');
      return;
    }
    node.setAttribute('data-drawing', '');
    if (!frame) {
      lastFrame = performance.now();
      frame = requestAnimationFrame(drawWaiting);
    }
  };

  const insert = (html: string): ChildNode[] => {
    const t = document.createElement('template');
    t.innerHTML = html;
    const nodes = [...t.content.childNodes];
    // the later parts of a long table go into the element that holds its first part (also one drawn before)
    const items: [ChildNode, number, Element | null][] = [];
    for (const n of nodes) {
      const el = n.nodeType === Node.ELEMENT_NODE ? (n as Element) : null;
      const rest = !!el?.classList.contains(TABLE_REST) && holder !== null;
      items.push([n, weight(n), rest ? holder : null]);
      if (el) holder = el.classList.contains(TABLE_PARTS) ? el : rest ? holder : null;
    }
    let now = 0;
    for (const [n, w, into] of items) {
      if (!waiting.length && (none || w <= budget)) {
        none = false;
        budget -= w;
        now++;
        if (into) into.appendChild(n);
      } else waiting.push([n, w, into]);
    }
    const frag = document.createDocumentFragment();
    for (const [n, , into] of items.slice(0, now)) if (!into) frag.appendChild(n);
    node.appendChild(frag);
    if (now < items.length && !frame) part = FIRST_PART;
    return nodes;
  };

  const remove = (nodes: ChildNode[]) => {
    if (holder && nodes.includes(holder)) holder = null;
    if (waiting.length) {
      const gone = new Set<Node>(nodes);
      waiting = waiting.filter(([n, , into]) => !gone.has(n) && !(into && gone.has(into)));
    }
    for (const n of nodes) n.remove();
  };

  function show(next: MarkdownDoc) {
    more = !!next.more;
    budget = FIRST_PART;
    none = true;
    let same = 0;
    while (same < shown.length && same < next.blocks.length && shown[same] === next.blocks[same]) same++;
    if (same === shown.length && same === next.blocks.length && tail === next.tail) return schedule();
    for (const nodes of shownNodes.splice(same)) remove(nodes);
    shown = shown.slice(0, same);
    // the open tail that became a block as it stands (the end of a stream) stays where it is drawn
    let keep = tailNodes.length > 0 && next.blocks[same] === tail;
    if (!keep) remove(tailNodes);
    for (const html of next.blocks.slice(same)) {
      shown.push(html);
      if (keep) {
        shownNodes.push(tailNodes);
        keep = false;
      } else shownNodes.push(insert(html));
    }
    tail = next.tail;
    tailNodes = tail ? insert(tail) : [];
    schedule();
  }

  show(doc);
  return {
    update: show,
    destroy() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      waiting = [];
    }
  };
}
