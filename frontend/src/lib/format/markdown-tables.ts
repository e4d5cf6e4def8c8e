// A long table is drawn in parts, as long lists are: this WebKit lays out one table of tens of thousands of
// cells in a second or more (at every opening of its session), consecutive tables of a thousand cells each
// only when they come into view. The parts stand one after the other in one element that scrolls sideways
// for all of them; each part is a table of its own with the same fixed column widths, so the columns line up
// across parts without the page first measuring every cell. The widths follow the longest text of each
// column in its first rows.
import { TABLE_PART, TABLE_PART_CELLS, TABLE_PART_ROWS, TABLE_PARTS, TABLE_REST } from './markdown-limits';
// column widths, in characters of the text
const NARROWEST = 3;
const WIDEST = 40;
// the rows whose texts set the widths
const SAMPLE_ROWS = 100;
// a cell's padding and border, in characters
const CELL_EXTRA = 2;
// the height a row is taken for until its part is laid out
const ROW_EM = 1.9;

/** The columns' widths in characters, from the header and the first rows of a table. */
export function columnWidths(rows: string[][]): number[] {
  const widths: number[] = [];
  for (const row of rows.slice(0, SAMPLE_ROWS + 1))
    row.forEach((text, c) => {
      widths[c] = Math.max(widths[c] ?? NARROWEST, Math.min(WIDEST, text.trim().length));
    });
  return widths.map((w) => w + CELL_EXTRA);
}

// The attributes of a part's element: as wide as its columns; a later part counts as its rows' height until
// it is laid out.
function partStyle(widths: number[], first: boolean, rows: number): string {
  const width = widths.reduce((a, w) => a + w, 0);
  return `width: ${width}ch;` + (first ? '' : ` contain-intrinsic-size: auto none auto ${(rows * ROW_EM).toFixed(1)}em;`);
}
const colgroup = (widths: number[]) => `<colgroup>${widths.map((w) => `<col style="width: ${w}ch">`).join('')}</colgroup>`;

/**
 * A part of a long table from the sanitised HTML of a table of its rows: the first part (with the header) in
 * the element that holds the parts, a later one (its header left out) on its own, to be put into that element.
 */
export function tablePartHtml(tableHtml: string, widths: number[], first: boolean, rows: number): string {
  let html = tableHtml.trim().replace(/^<table([^>]*)>/, (_m, attrs: string) => `<table${attrs}>${colgroup(widths)}`);
  if (!first) html = html.replace(/<thead>[\s\S]*?<\/thead>\s*/, '');
  const part = `<div class="${TABLE_PART}${first ? '' : ' ' + TABLE_REST}" style="${partStyle(widths, first, rows)}">${html}</div>`;
  return first ? `<div class="${TABLE_PARTS}">${part}</div>` : part;
}

/**
 * Cuts every table of more than TABLE_PART_CELLS cells into parts of whole rows, each of so many cells at
 * most (or TABLE_PART_ROWS rows): the first in the parts' element that takes the table's place, the others
 * after it (see tablePartHtml).
 */
export function splitLongTables(root: HTMLElement): void {
  for (const table of root.querySelectorAll('table')) {
    if (table.parentElement?.closest('table, svg, math')) continue;
    const rows = [...table.rows];
    let cells = 0;
    for (const r of rows) cells += r.cells.length;
    if (cells <= TABLE_PART_CELLS) continue;
    const head = table.tHead;
    const body = rows.filter((r) => r.parentElement !== head);
    const sample = [...(head ? [...head.rows] : []), ...body.slice(0, SAMPLE_ROWS)];
    const widths = columnWidths(sample.map((r) => [...r.cells].map((c) => c.textContent ?? '')));

    const parts: Element[] = [];
    const part = (first: boolean, partRows: HTMLTableRowElement[]) => {
      const box = document.createElement('div');
      box.className = first ? TABLE_PART : `${TABLE_PART} ${TABLE_REST}`;
      box.setAttribute('style', partStyle(widths, first, partRows.length));
      const t = document.createElement('table');
      for (const a of table.attributes) if (a.name !== 'id') t.setAttribute(a.name, a.value);
      t.innerHTML = colgroup(widths);
      if (first && head) t.appendChild(head);
      const tbody = document.createElement('tbody');
      for (const r of partRows) tbody.appendChild(r);
      t.appendChild(tbody);
      box.appendChild(t);
      if (!first) return parts.push(box);
      const holder = document.createElement('div');
      holder.className = TABLE_PARTS;
      holder.appendChild(box);
      parts.push(holder);
    };
    // the header counts in the first part
    let from = 0;
    let inPart = head ? [...head.rows].reduce((n, r) => n + r.cells.length, 0) : 0;
    let first = true;
    while (from < body.length || first) {
      let to = from;
      while (to < body.length && (to - from < TABLE_PART_ROWS || inPart + body[to].cells.length <= TABLE_PART_CELLS)) inPart += body[to++].cells.length;
      part(first, body.slice(from, to));
      first = false;
      from = to;
      inPart = 0;
    }
    table.replaceWith(...parts);
  }
}
