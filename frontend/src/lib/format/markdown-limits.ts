// The bounds of an answer's drawing, in one place: where the converter cuts long things into parts, and what
// the drawing puts into the page at once. Measured in this WebKit: beyond them its layout grows faster than
// the text.

/** Runs without white space at least this long may break at any character. */
export const LONG_RUN = 1024;
/** A list of more items is drawn as consecutive lists of so many items that number on. */
export const LIST_PART = 200;
/** Lines of a long code block laid out together, each part only once it comes into view. */
export const CODE_PART_LINES = 500;
/** A paragraph of more than twice this many characters is drawn as consecutive paragraphs of about so many. */
export const PARAGRAPH_PART = 4096;
/** A table of more cells is drawn as consecutive tables of at most so many cells, or TABLE_PART_ROWS rows. */
export const TABLE_PART_CELLS = 1200;
export const TABLE_PART_ROWS = 2;

/** A line longer than this makes a message long, and is shown up to here while it streams. */
export const LONG_LINE = 16384;
/** A collapsed message shows each of its first lines up to this length. */
export const COLLAPSED_LINE = 2048;
/** Texts at least this long, shown in whole, are converted in parts, each in a task of its own. */
export const PARTED_LENGTH = 64 * 1024;

// The classes of the parts: the first part ends in "-more", later ones begin with "-rest" (a middle one has
// both); the drawing joins them without a gap.
export const PARAGRAPH_MORE = 'para-more';
export const PARAGRAPH_REST = 'para-rest';
export const LIST_MORE = 'list-more';
export const LIST_REST = 'list-rest';
/** The element that holds a long table's parts, one after the other (the drawing fills it part by part). */
export const TABLE_PARTS = 'table-parts';
/** A part of a long table: a table of some of its rows, laid out once it comes into view. */
export const TABLE_PART = 'table-part';
/** A part after the first, which the drawing puts into the parts' element before it. */
export const TABLE_REST = 'table-rest';

// What the drawing puts into the page at once, counted in elements: an ordinary answer in one go, the
// rest of a long one part by part as the frames come, each part as large as the last frame's time allows.
export const FIRST_PART = 1500;
export const MIN_PART = 100;
export const MAX_PART = 20000;
export const SHORT_FRAME_MS = 30;
export const LONG_FRAME_MS = 60;
/** A part of a long paragraph costs as many elements in layout, whatever few it has. */
export const PARAGRAPH_WEIGHT = 256;
