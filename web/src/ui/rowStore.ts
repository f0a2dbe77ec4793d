// The rows of a query result as the page keeps them. A million rows held as
// cell objects are millions of objects that every garbage collection walks on
// the page's thread, for longer than a frame. Here a page's rows are kept as
// one string with typed arrays of where each cell's value starts and ends and
// of each cell's kind. A page answer's text is read straight into that form
// (its values stay where they are in the text); rows that arrive as objects
// are packed the same way. Cell objects are made again only for the cells
// asked for (drawn, copied, sorted).
import type {Cell} from '../api/api';

/** What the grid reads rows through: a store, or a sorted view over one. */
export interface RowSource {
  readonly length: number;
  cell(row: number, column: number): Cell|undefined;
}

// A cell's kind together with the flag that goes with it, so that the flag needs no storage of its
// own.
const NULL = 0;
const TEXT = 1;
const TEXT_CUT = 2;
const JSON_TEXT = 3;
const JSON_CUT = 4;
const NUMBER = 5;
const FALSE = 6;
const TRUE = 7;
const ZONED = 8;
const LOCAL = 9;
// Anything else (binary heads, unsupported types, a shape not seen before) is kept as it came.
const OTHER = 10;
// A value whose text had escapes: its read form is kept aside.
const DECODED = -1;

/** The kinds of sort key: compared as numbers, as booleans, last as NULL, or as text (0). */
export const KEY_NUMBER = 1;
export const KEY_BOOL = 2;
export const KEY_NULL = 3;

/**
 * The number a value's text reads as, as Number() reads it; plain integers are read without a
 * string made for them.
 */
function numberIn(text: string, start: number, end: number): number {
  let i = start;
  const negative = text.charCodeAt(i) === 45; /* - */
  if (negative) i++;
  // Up to 15 digits the value is exact in a double.
  if (i === end || end - i > 15) return Number(text.slice(start, end));
  let v = 0;
  for (; i < end; i++) {
    const d = text.charCodeAt(i) - 48;
    if (d < 0 || d > 9) return Number(text.slice(start, end));
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

/** One page of rows, row after row. */
class Block {
  constructor(
      readonly rows: number,
      readonly columns: number,
      readonly kinds: Uint8Array,
      /** Where each cell's value starts in `text` (or DECODED), and where it ends. */
      readonly starts: Int32Array,
      readonly ends: Int32Array,
      readonly text: string,
      /** Cells kept whole and values read from escapes, by the cell's index in the block. */
      readonly others: Map<number, Cell|string>|null,
  ) {}

  /** Fills the sort keys of one column's cells from `into` on (see RowStore.sortKeys). */
  sortKeys(column: number, kinds: Uint8Array, values: Float64Array, into: number) {
    for (let r = 0; r < this.rows; r++) {
      const at = r * this.columns + column;
      const kind = column < this.columns ? this.kinds[at] : -1;
      const to = into + r;
      if (kind === NULL)
        kinds[to] = KEY_NULL;
      else if (kind === TRUE || kind === FALSE) {
        kinds[to] = KEY_BOOL;
        values[to] = kind === TRUE ? 1 : 0;
      } else if (kind === NUMBER) {
        kinds[to] = KEY_NUMBER;
        const start = this.starts[at];
        values[to] = start === DECODED ? Number(this.others!.get(at)) :
                                         numberIn(this.text, start, this.ends[at]);
      } else if (kind === OTHER || kind === -1) {
        const c = this.cell(r, column);
        if (!c || c.kind === 'null')
          kinds[to] = KEY_NULL;
        else if (c.kind === 'number' || c.kind === 'bool') {
          kinds[to] = c.kind === 'number' ? KEY_NUMBER : KEY_BOOL;
          values[to] = Number(c.value);
        }
      }
    }
  }

  cell(row: number, column: number): Cell|undefined {
    if (column < 0 || column >= this.columns) return undefined;
    const at = row * this.columns + column;
    const kind = this.kinds[at];
    switch (kind) {
      case NULL:
        return {kind: 'null'};
      case FALSE:
      case TRUE:
        return {kind: 'bool', value: kind === TRUE};
      case OTHER:
        return this.others!.get(at) as Cell;
    }
    const start = this.starts[at];
    const value = start === DECODED ? (this.others!.get(at) as string) :
                                      this.text.slice(start, this.ends[at]);
    switch (kind) {
      case TEXT:
        return {kind: 'text', value};
      case TEXT_CUT:
        return {kind: 'text', value, truncated: true};
      case JSON_TEXT:
        return {kind: 'json', value};
      case JSON_CUT:
        return {kind: 'json', value, truncated: true};
      case NUMBER:
        return {kind: 'number', value};
      default:
        return {kind: 'temporal', value, zoned: kind === ZONED};
    }
  }
}

/** Packs rows that arrived as objects. Null when the rows are not all of one width. */
function packRows(rows: Cell[][]): Block|null {
  const columns = rows[0].length;
  const cells = rows.length * columns;
  for (const r of rows)
    if (r.length !== columns) return null;
  const kinds = new Uint8Array(cells);
  const starts = new Int32Array(cells);
  const ends = new Int32Array(cells);
  const parts: string[] = [];
  let others: Map<number, Cell|string>|null = null;
  let end = 0;
  let at = 0;
  for (const row of rows) {
    for (let c = 0; c < columns; c++, at++) {
      const cell = row[c] as (Cell & {
                     value?: unknown;
                     truncated?: unknown;
                     zoned?: unknown
                   }) | undefined;
      const v = cell?.value;
      let kind = OTHER;
      switch (cell?.kind) {
        case 'null':
          kind = NULL;
          break;
        case 'text':
          if (typeof v === 'string')
            kind = cell.truncated === undefined ? TEXT : cell.truncated === true ? TEXT_CUT : OTHER;
          break;
        case 'json':
          if (typeof v === 'string')
            kind = cell.truncated === undefined ? JSON_TEXT :
                cell.truncated === true         ? JSON_CUT :
                                                  OTHER;
          break;
        case 'number':
          if (typeof v === 'string') kind = NUMBER;
          break;
        case 'bool':
          if (typeof v === 'boolean') kind = v ? TRUE : FALSE;
          break;
        case 'temporal':
          if (typeof v === 'string')
            kind = cell.zoned === true ? ZONED : cell.zoned === false ? LOCAL : OTHER;
          break;
      }
      starts[at] = end;
      if (kind === OTHER)
        (others ??= new Map()).set(at, cell as Cell);
      else if (typeof v === 'string') {
        parts.push(v);
        end += v.length;
      }
      kinds[at] = kind;
      ends[at] = end;
    }
  }
  return new Block(rows.length, columns, kinds, starts, ends, parts.join(''), others);
}

const Q = 34;  // "
const BACKSLASH = 92;
const HEAD = '{"rows":[';
const CELL = '{"kind":"';

/**
 * Reads a page answer's text as the back end writes it, compact, every cell
 * with its keys in their usual order. What the reader does not know (another
 * shape of cell, spaces between tokens) it leaves to JSON.parse: a cell it does
 * not know is parsed alone, anything else makes it give up (null).
 */
function readAnswer(text: string): {block: Block|null; tail: string}|null {
  if (!text.startsWith(HEAD)) return null;
  let p = HEAD.length;
  if (text.charCodeAt(p) === 93 /* ] */) return {block: null, tail: text.slice(p + 1)};
  // Cells are at least `{"kind":"null"}` and a comma apart.
  const room = (text.length >> 4) + 1;
  const kinds = new Uint8Array(room);
  const starts = new Int32Array(room);
  const ends = new Int32Array(room);
  let others: Map<number, Cell|string>|null = null;
  let columns = -1;
  let rows = 0;
  let at = 0;
  // The next backslash at or after the reading position: a value that ends before it has no
  // escapes.
  let slash = -1;
  // Cell `at`'s string value, whose text starts at `from` (after its opening quote): its place
  // in the answer, or its decoded text when it holds escapes. The index after its closing quote,
  // or -1 when it does not end.
  const readString = (from: number): number => {
    if (slash < from) slash = nextSlash(text, from);
    let q = text.indexOf('"', from);
    if (q < 0) return -1;
    if (q < slash) {
      starts[at] = from;
      ends[at] = q;
    } else {
      q = stringEnd(text, q);
      if (q < 0) return -1;
      starts[at] = DECODED;
      (others ??= new Map()).set(at, JSON.parse(text.slice(from - 1, q + 1)) as string);
    }
    return q + 1;
  };
  for (;;) {
    if (text.charCodeAt(p) !== 91 /* [ */) return null;
    p++;
    let width = 0;
    for (;;) {
      if (at === room) return null;
      const cellStart = p;
      let kind = OTHER;
      if (text.startsWith(CELL, p)) {
        p += CELL.length;
        const k = text.charCodeAt(p);
        if (k === 110 /* n */ && text.startsWith('null"}', p)) {
          kind = NULL;
          p += 6;
        } else if (k === 110 && text.startsWith('number","value":"', p)) {
          p += 17;
          p = readString(p);
          if (p < 0) return null;
          if (text.charCodeAt(p) === 125 /* } */) {
            kind = NUMBER;
            p++;
          }
        } else if (
            (k === 116 /* t */ && text.startsWith('text","value":"', p)) ||
            (k === 106 /* j */ && text.startsWith('json","value":"', p))) {
          p += 15;
          p = readString(p);
          if (p < 0) return null;
          if (text.charCodeAt(p) === 125) {
            kind = k === 116 ? TEXT : JSON_TEXT;
            p++;
          } else if (text.startsWith(',"truncated":true}', p)) {
            kind = k === 116 ? TEXT_CUT : JSON_CUT;
            p += 18;
          }
        } else if (k === 116 && text.startsWith('temporal","value":"', p)) {
          p += 19;
          p = readString(p);
          if (p < 0) return null;
          if (text.startsWith(',"zoned":true}', p)) {
            kind = ZONED;
            p += 14;
          } else if (text.startsWith(',"zoned":false}', p)) {
            kind = LOCAL;
            p += 15;
          }
        } else if (k === 98 /* b */ && text.startsWith('bool","value":', p)) {
          p += 14;
          if (text.startsWith('true}', p)) {
            kind = TRUE;
            p += 5;
          } else if (text.startsWith('false}', p)) {
            kind = FALSE;
            p += 6;
          }
        }
      }
      if (kind === OTHER) {
        // A cell of another shape: parsed on its own, from its opening brace.
        const end = skipValue(text, cellStart);
        if (end < 0) return null;
        (others ??= new Map()).set(at, JSON.parse(text.slice(cellStart, end)) as Cell);
        p = end;
      }
      kinds[at++] = kind;
      width++;
      const next = text.charCodeAt(p++);
      if (next === 93 /* ] */) break;
      if (next !== 44 /* , */) return null;
    }
    if (columns < 0)
      columns = width;
    else if (width !== columns)
      return null;
    rows++;
    const next = text.charCodeAt(p++);
    if (next === 93) break;
    if (next !== 44) return null;
  }
  const block = new Block(
      rows, columns, kinds.slice(0, at), starts.slice(0, at), ends.slice(0, at), text, others);
  return {block, tail: text.slice(p)};
}

/** Where the next backslash is at or after `p` (past the end when there is none). */
function nextSlash(text: string, p: number): number {
  const at = text.indexOf('\\', p);
  return at < 0 ? text.length : at;
}

/**
 * The quote that ends a string, from the first quote after its start: the first that no backslash
 * escapes.
 */
function stringEnd(text: string, q: number): number {
  while (q >= 0) {
    let b = q - 1;
    while (text.charCodeAt(b) === BACKSLASH) b--;
    if ((q - 1 - b) % 2 === 0) return q;
    q = text.indexOf('"', q + 1);
  }
  return -1;
}

/** The index after the JSON value that starts at `p`, or -1 when it does not end. */
function skipValue(text: string, p: number): number {
  let depth = 0;
  for (let i = p; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === Q) {
      for (i++; i < text.length; i++) {
        const d = text.charCodeAt(i);
        if (d === BACKSLASH)
          i++;
        else if (d === Q)
          break;
      }
      if (i >= text.length) return -1;
      if (depth === 0) return i + 1;
    } else if (c === 123 /* { */ || c === 91 /* [ */)
      depth++;
    else if (c === 125 /* } */ || c === 93 /* ] */) {
      if (--depth <= 0) return depth < 0 ? -1 : i + 1;
    } else if (depth === 0 && (c === 44 || c === 58))
      return -1;
  }
  return -1;
}

/**
 * The rows of one result. A store does not change: `concat` gives a new one
 * that shares the pages of both, so appending a page costs that page alone.
 */
export class RowStore implements RowSource {
  /** The first row of each block, and the row after the last. */
  private readonly starts: number[];
  // The block of the last row asked for: rows are mostly read in runs.
  private last = 0;

  private constructor(private readonly blocks: (Block|Cell[][])[]) {
    this.starts = [0];
    for (const b of blocks)
      this.starts.push(
          this.starts[this.starts.length - 1] + (b instanceof Block ? b.rows : b.length));
  }

  static readonly empty = new RowStore([]);

  /** Packs rows that arrived as objects. */
  static from(rows: Cell[][]): RowStore {
    if (!rows.length) return RowStore.empty;
    // Rows of uneven width (never sent, but not to be lost) are kept as they came.
    return new RowStore([packRows(rows) ?? rows]);
  }

  /**
   * A page answer's rows and its other members, from its text: read directly
   * when it has the form the back end writes, else through JSON.parse.
   * Throws as JSON.parse does on a text that is not JSON.
   */
  static fromAnswer<T extends {rows: Cell[][]}>(text: string): Omit<T, 'rows'>&{rows: RowStore} {
    const read = readAnswer(text);
    if (read) {
      const rest =
          JSON.parse(read.tail.startsWith(',') ? `{${read.tail.slice(1)}` : `{${read.tail}`) as
          Omit<T, 'rows'>;
      return {...rest, rows: read.block ? new RowStore([read.block]) : RowStore.empty};
    }
    const page = JSON.parse(text) as T;
    return {...page, rows: RowStore.from(page.rows)};
  }

  get length(): number {
    return this.starts[this.starts.length - 1];
  }

  concat(more: RowStore): RowStore {
    if (more.length === 0) return this;
    if (this.length === 0) return more;
    return new RowStore(this.blocks.concat(more.blocks));
  }

  /**
   * The sort keys of one column, read without a cell object for each cell:
   * per row KEY_NUMBER, KEY_BOOL, KEY_NULL or 0 (compared as text) and, for a
   * number or boolean, the value it reads as (Number() of the cell's value).
   */
  sortKeys(column: number): {kinds: Uint8Array; values: Float64Array} {
    const kinds = new Uint8Array(this.length);
    const values = new Float64Array(this.length);
    this.blocks.forEach((b, i) => {
      if (b instanceof Block)
        b.sortKeys(column, kinds, values, this.starts[i]);
      else {
        b.forEach((row, r) => {
          const c = row[column];
          const to = this.starts[i] + r;
          if (!c || c.kind === 'null')
            kinds[to] = KEY_NULL;
          else if (c.kind === 'number' || c.kind === 'bool') {
            kinds[to] = c.kind === 'number' ? KEY_NUMBER : KEY_BOOL;
            values[to] = Number(c.value);
          }
        });
      }
    });
    return {kinds, values};
  }

  cell(row: number, column: number): Cell|undefined {
    if (!(row >= 0 && row < this.length)) return undefined;
    let b = this.last;
    if (!(row >= this.starts[b] && row < this.starts[b + 1])) {
      let lo = 0;
      let hi = this.blocks.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (this.starts[mid] <= row)
          lo = mid;
        else
          hi = mid - 1;
      }
      b = lo;
      this.last = b;
    }
    const block = this.blocks[b];
    const r = row - this.starts[b];
    return block instanceof Block ? block.cell(r, column) : block[r][column];
  }
}

/** The rows of a source in another order: row `i` of the view is row `order[i]` of the source. */
export function reordered(source: RowSource, order: ArrayLike<number>): RowSource {
  return {
    length: order.length,
    cell: (row, column) =>
        (row >= 0 && row < order.length ? source.cell(order[row], column) : undefined)
  };
}
