// Puts an answer's sanitised HTML blocks into its content element. Blocks already shown stay as they are;
// only the blocks after them and the open tail are inserted again, so a streaming answer costs a drawing of
// its last block rather than of the whole answer.
import type { MarkdownDoc } from '$lib/format/markdown-stream';

export function markdownBlocks(node: HTMLElement, doc: MarkdownDoc) {
  let shown: string[] = [];
  let shownNodes: ChildNode[][] = [];
  let tail = '';
  let tailNodes: ChildNode[] = [];

  const insert = (html: string): ChildNode[] => {
    const t = document.createElement('template');
    t.innerHTML = html;
    const nodes = [...t.content.childNodes];
    node.appendChild(t.content);
    return nodes;
  };

  function show(next: MarkdownDoc) {
    let same = 0;
    while (same < shown.length && same < next.blocks.length && shown[same] === next.blocks[same]) same++;
    if (same === shown.length && same === next.blocks.length && tail === next.tail) return;
    for (const nodes of shownNodes.splice(same)) for (const n of nodes) n.remove();
    shown = shown.slice(0, same);
    // the open tail that became a block as it stands (the end of a stream) stays where it is drawn
    let keep = tailNodes.length > 0 && next.blocks[same] === tail;
    if (!keep) for (const n of tailNodes) n.remove();
    for (const html of next.blocks.slice(same)) {
      shown.push(html);
      if (keep) {
        shownNodes.push(tailNodes);
        keep = false;
      } else shownNodes.push(insert(html));
    }
    tail = next.tail;
    tailNodes = tail ? insert(tail) : [];
  }

  show(doc);
  return { update: show };
}
