// The table grid's own logic, apart from React: the pending edits, the page
// window, filters, sorting, value checks and labels.
import { Cell, ColumnMeta, ObjectRef } from '../api/api';

export interface ColumnValue { column: string; value: string | null }
export type RowChange =
  | { op: 'insert'; values: ColumnValue[] }
  | { op: 'update'; key: ColumnValue[]; values: ColumnValue[]; original: ColumnValue[] }
  | { op: 'delete'; key: ColumnValue[]; original?: ColumnValue[] };

export interface TableColumn {
  name: string;
  data_type: string;
  nullable: boolean;
  default: string | null;
  primary_key: boolean;
  generated: boolean;
  identity: boolean;
  editable: boolean;
  numeric: boolean;
  comment: string | null;
  /** The values an enumerated type allows, where the server says (PostgreSQL's enums). */
  labels?: string[];
}
export interface TableIndex { name: string; definition: string; unique: boolean; primary: boolean; columns: string[]; size_bytes: number | null }
export interface TableConstraint { kind: 'primary_key' | 'foreign_key' | 'unique' | 'check' | 'exclusion'; name: string; definition: string }
export interface TableForeignKey {
  name: string; source: ObjectRef; columns: string[]; target: ObjectRef; target_columns: string[]; on_update: string | null; on_delete: string | null;
}
export interface TableStructure {
  object: ObjectRef;
  columns: TableColumn[];
  constraints: TableConstraint[];
  indexes: TableIndex[];
  row_identity: string[];
  full_row_key: string[];
  comment: string | null;
  row_estimate: number | null;
  foreign_keys: TableForeignKey[];
  size: { total_bytes: number; table_bytes: number; index_bytes: number } | null;
}
export interface TablePage { columns: ColumnMeta[]; rows: Cell[][]; offset: number; has_more: boolean; duration_ms: number }
export interface RowCount { count: number; exact: boolean }
export type ApplyAnswer =
  | { status: 'needs_confirmation'; request: import('../api/api').ConfirmationRequest }
  | { status: 'done'; value: { inserted: number; updated: number; deleted: number; duration_ms: number } };

/** True where a saved row's key cannot be changed in place: CQL stores a row by its key and refuses to set one. */
export function keyCellsFixed(flavor: string): boolean {
  return flavor === 'cql';
}

// ---------------------------------------------------------------- values

/** The text a cell stands for in an edit or a row key; null for SQL NULL. */
export function cellValue(c: Cell | undefined): string | null {
  if (!c || c.kind === 'null') return null;
  switch (c.kind) {
    case 'bool':
      return c.value ? 'true' : 'false';
    case 'binary':
      return `\\x${c.head_hex}`;
    case 'unsupported':
      return c.value;
    default:
      return c.value;
  }
}

/** A cell whose page value is cut short cannot stand for the whole value. */
export const isCut = (c: Cell | undefined) =>
  !!c && ((('truncated' in c) && !!c.truncated) || (c.kind === 'binary' && c.head_hex.length < c.length * 2));

export type ValueClass = 'number' | 'bool' | 'temporal' | 'json' | 'binary' | 'text';

/** What editor a column gets, from its type text (and the engine's numeric mark). */
export function valueClass(col: { data_type: string; numeric?: boolean }): ValueClass {
  const t = col.data_type.toLowerCase();
  if (/^(bool|boolean)\b/.test(t)) return 'bool';
  if (/\bjsonb?\b/.test(t)) return 'json';
  if (/^(bytea|blob|binary|varbinary|longblob|mediumblob|tinyblob|image)\b/.test(t)) return 'binary';
  if (/^(date|time|timestamp|datetime|timestamptz|timetz|smalldatetime|datetime2|datetimeoffset|interval)\b/.test(t)) return 'temporal';
  if (col.numeric || /^(int|integer|smallint|bigint|tinyint|mediumint|serial|bigserial|smallserial|real|float|double|decimal|numeric|number|money|int2|int4|int8|float4|float8)\b/.test(t)) return 'number';
  return 'text';
}

/** The native picker a date or time column can use, or none when its values do not fit one (zones, intervals). */
export type TemporalPicker = 'date' | 'datetime-local' | 'time' | null;

/**
 * How a cell of a column is edited on a double-click: the grid's text box for
 * text and numbers, a flip in place for booleans, the typed editor (a wide box
 * with a picker for dates and times, the labels for enums, the JSON editor),
 * or only the viewer for binary values.
 */
export type CellEditor =
  | { kind: 'text' }
  | { kind: 'toggle' }
  | { kind: 'temporal'; picker: TemporalPicker; zoned?: boolean }
  | { kind: 'json' }
  | { kind: 'enum'; labels: string[] }
  | { kind: 'view' };

/** The labels of an enum type written out in its type text, as in enum('a','it''s'); null for any other type. */
export function enumLabels(dataType: string): string[] | null {
  const m = /^\s*enum\s*\((.*)\)\s*$/is.exec(dataType);
  if (!m) return null;
  const labels: string[] = [];
  const body = m[1];
  let i = 0;
  while (i < body.length) {
    while (i < body.length && /[\s,]/.test(body[i])) i++;
    if (i >= body.length) break;
    if (body[i] !== "'") return null;
    let label = '';
    i++;
    for (;;) {
      if (i >= body.length) return null;
      if (body[i] === "'") {
        if (body[i + 1] === "'") {
          label += "'";
          i += 2;
          continue;
        }
        i++;
        break;
      }
      label += body[i++];
    }
    labels.push(label);
  }
  return labels.length ? labels : null;
}

/** A timestamp that keeps its zone: it gets the date and time picker, and its zone is written after the pick. */
const zonedTimestamp = (dataType: string) => /^(timestamp(\(\d+\))? with time zone|timestamptz)\b/.test(dataType.toLowerCase().trim());

function temporalPicker(dataType: string): TemporalPicker {
  const t = dataType.toLowerCase().trim();
  if (zonedTimestamp(t)) return 'datetime-local';
  if (/\bwith time zone|tz\b|offset|^interval/.test(t)) return null;
  if (/^date\b/.test(t) && !/^datetime/.test(t)) return 'date';
  if (/^(timestamp|datetime|smalldatetime|datetime2)\b/.test(t)) return 'datetime-local';
  if (/^time\b/.test(t)) return 'time';
  return null;
}

export function cellEditor(col: { data_type: string; numeric?: boolean; labels?: string[] }): CellEditor {
  const labels = col.labels?.length ? col.labels : enumLabels(col.data_type);
  if (labels) return { kind: 'enum', labels };
  switch (valueClass(col)) {
    case 'bool':
      return { kind: 'toggle' };
    case 'json':
      return { kind: 'json' };
    case 'binary':
      return { kind: 'view' };
    case 'temporal':
      return zonedTimestamp(col.data_type)
        ? { kind: 'temporal', picker: 'datetime-local', zoned: true }
        : { kind: 'temporal', picker: temporalPicker(col.data_type) };
    default:
      return { kind: 'text' };
  }
}

/** The value after a flip in place: NULL and false become true, true becomes false. */
export const toggledBool = (value: string | null): string => (value !== null && /^(true|t|1|yes|y|on)$/i.test(value.trim()) ? 'false' : 'true');

/** A stored date or time as the picker shows it ("2024-05-31 13:45:00" to "2024-05-31T13:45:00"); empty when it does not fit. */
export function toPicker(picker: Exclude<TemporalPicker, null>, value: string): string {
  const v = value.trim();
  const m = picker === 'time'
    ? /^(\d{2}:\d{2}(:\d{2})?)$/.exec(v)
    : picker === 'date'
      ? /^(\d{4}-\d{2}-\d{2})$/.exec(v)
      // A zone is not the picker's (it is written back after the pick): it shows the rest.
      : /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(:\d{2})?)(Z|[+-]\d{2}(:?\d{2})?)?$/.exec(v);
  if (!m) return '';
  return picker === 'datetime-local' ? `${m[1]}T${m[2]}` : m[1];
}

/** What the picker gives back, written as the databases read it ("2024-05-31T13:45" to "2024-05-31 13:45:00"). */
export function fromPicker(picker: Exclude<TemporalPicker, null>, value: string, zone?: string): string {
  const withSeconds = (t: string) => (/^\d{2}:\d{2}$/.test(t) ? `${t}:00` : t);
  if (picker === 'date') return value;
  if (picker === 'time') return withSeconds(value);
  const [d, t = '00:00'] = value.split('T');
  return `${d} ${withSeconds(t)}${zone ?? ''}`;
}

/** The zone written at the end of a date and time ("+02", "+05:30", "Z"), or null. */
export function zoneOf(value: string): string | null {
  const m = /\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}(:?\d{2})?)$/.exec(value.trim());
  return m ? m[3] : null;
}

/** This computer's offset from UTC now, as "+02:00": a picked time of a zoned column is the user's own. */
export function localZone(offsetMinutes = new Date().getTimezoneOffset()): string {
  const east = -offsetMinutes;
  const a = Math.abs(east);
  return `${east < 0 ? '-' : '+'}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`;
}

const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
const DATE = /^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?(Z|[+-]\d{2}(:?\d{2})?)?$/;
const TIME = /^\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}(:?\d{2})?)?$/;

/** Checks a typed value against its column before it joins the edits; answers the problem, or null. */
export function checkValue(col: { name: string; data_type: string; numeric?: boolean; nullable?: boolean }, value: string | null): string | null {
  if (value === null) return col.nullable === false ? `${col.name} cannot be NULL.` : null;
  switch (valueClass(col)) {
    case 'number':
      return NUMBER.test(value.trim()) ? null : `${col.name} takes a number, such as 42 or -1.5.`;
    case 'bool':
      return /^(true|false|t|f|1|0|yes|no)$/i.test(value.trim()) ? null : `${col.name} takes true or false.`;
    case 'temporal': {
      const t = col.data_type.toLowerCase();
      if (t.startsWith('interval')) return null;
      const ok = t.startsWith('time') && !t.startsWith('timestamp') ? TIME.test(value.trim()) : DATE.test(value.trim());
      return ok ? null : `${col.name} takes a date or time such as 2024-05-31 or 2024-05-31 13:45:00.`;
    }
    case 'json':
      try {
        JSON.parse(value);
        return null;
      } catch {
        return `${col.name} takes JSON text; this is not valid JSON.`;
      }
    default:
      return null;
  }
}

/** Pretty JSON when the text is JSON, else the text as it is. */
export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

/** Hex digits as rows of 16 bytes with offsets: "00000000  de ad be ef ...". */
export function hexRows(hex: string, maxBytes = 4096): string {
  const bytes = Math.min(hex.length >> 1, maxBytes);
  const lines: string[] = [];
  for (let i = 0; i < bytes; i += 16) {
    const part: string[] = [];
    for (let j = i; j < Math.min(i + 16, bytes); j++) part.push(hex.slice(j * 2, j * 2 + 2));
    lines.push(`${i.toString(16).padStart(8, '0')}  ${part.join(' ')}`);
  }
  return lines.join('\n');
}

// ---------------------------------------------------------------- edits

export interface PendingInsert { id: number; seq: number; values: Record<string, string | null> }
// `original` holds what the grid read of each changed column: the save then
// changes the row only while it still holds those values.
interface PendingUpdate { seq: number; key: ColumnValue[]; values: Record<string, string | null>; original: Record<string, string | null> }
// A delete carries the row as read, so that a row changed since is not deleted.
interface PendingDelete { seq: number; key: ColumnValue[]; original: ColumnValue[] }

/** A row's key as one map key. */
export const keyId = (key: ColumnValue[]) => JSON.stringify(key.map((k) => [k.column, k.value]));

/**
 * The grid's unsaved edits. Rows are named by their key, not by their place in
 * the grid, so that the edits outlive pages leaving memory and reloads.
 * Immutable: every change answers a new buffer.
 */
export class EditBuffer {
  private constructor(
    readonly inserts: PendingInsert[],
    private readonly updates: ReadonlyMap<string, PendingUpdate>,
    private readonly deletes: ReadonlyMap<string, PendingDelete>,
    private readonly seq: number,
  ) {}

  static empty(): EditBuffer {
    return new EditBuffer([], new Map(), new Map(), 0);
  }

  get size(): number {
    return this.inserts.length + this.updates.size + this.deletes.size;
  }
  get isEmpty(): boolean {
    return this.size === 0;
  }
  get counts() {
    return { inserts: this.inserts.length, updates: this.updates.size, deletes: this.deletes.size };
  }

  addInsert(values: Record<string, string | null> = {}): EditBuffer {
    const id = this.seq + 1;
    return new EditBuffer([...this.inserts, { id, seq: id, values: { ...values } }], this.updates, this.deletes, id);
  }

  setInsertValue(id: number, column: string, value: string | null): EditBuffer {
    return new EditBuffer(this.inserts.map((i) => (i.id === id ? { ...i, values: { ...i.values, [column]: value } } : i)),
      this.updates, this.deletes, this.seq);
  }

  /** Changes one column of a saved row; setting it back to `original` drops that column's edit. */
  setValue(key: ColumnValue[], column: string, value: string | null, original: string | null): EditBuffer {
    const id = keyId(key);
    if (this.deletes.has(id)) return this;
    const updates = new Map(this.updates);
    const cur = updates.get(id);
    const values = { ...(cur?.values ?? {}) };
    const originals = { ...(cur?.original ?? {}) };
    const read = column in originals ? originals[column] : original;
    if (value === read) {
      delete values[column];
      delete originals[column];
    } else {
      values[column] = value;
      originals[column] = read;
    }
    let seq = this.seq;
    if (Object.keys(values).length === 0) updates.delete(id);
    else updates.set(id, { seq: cur?.seq ?? ++seq, key, values, original: originals });
    return new EditBuffer(this.inserts, updates, this.deletes, seq);
  }

  /** Marks a saved row for deletion; its pending changes go. */
  /** Marks a saved row deleted; `original` is the row as the grid read it (see `readValues`). */
  delete(key: ColumnValue[], original: ColumnValue[] = []): EditBuffer {
    const id = keyId(key);
    if (this.deletes.has(id)) return this;
    const updates = new Map(this.updates);
    updates.delete(id);
    const deletes = new Map(this.deletes);
    deletes.set(id, { seq: this.seq + 1, key, original });
    return new EditBuffer(this.inserts, updates, deletes, this.seq + 1);
  }

  undelete(key: ColumnValue[]): EditBuffer {
    const deletes = new Map(this.deletes);
    deletes.delete(keyId(key));
    return new EditBuffer(this.inserts, this.updates, deletes, this.seq);
  }

  removeInsert(id: number): EditBuffer {
    return new EditBuffer(this.inserts.filter((i) => i.id !== id), this.updates, this.deletes, this.seq);
  }

  isDeleted(key: ColumnValue[]): boolean {
    return this.deletes.has(keyId(key));
  }

  /** The pending value of a saved row's column, or undefined when it is unchanged. */
  editedValue(key: ColumnValue[], column: string): string | null | undefined {
    const u = this.updates.get(keyId(key));
    return u && column in u.values ? u.values[column] : undefined;
  }

  /** The edits as the back end takes them, in the order the user first touched each row. */
  changes(): RowChange[] {
    const all: { seq: number; change: RowChange }[] = [
      ...this.inserts.map((i) => ({ seq: i.seq, change: { op: 'insert' as const, values: toPairs(i.values) } })),
      ...[...this.updates.values()].map((u) => ({ seq: u.seq, change: { op: 'update' as const, key: u.key, values: toPairs(u.values), original: toPairs(u.original) } })),
      ...[...this.deletes.values()].map((d) => ({
        seq: d.seq,
        change: d.original.length ? { op: 'delete' as const, key: d.key, original: d.original } : { op: 'delete' as const, key: d.key },
      })),
    ];
    return all.sort((a, b) => a.seq - b.seq).map((x) => x.change);
  }

  /** The row each of `changes()` is about, in the same order: a new row by its id, a saved one by its key. */
  changeRows(): FailedRow[] {
    const all: { seq: number; row: FailedRow }[] = [
      ...this.inserts.map((i) => ({ seq: i.seq, row: { insertId: i.id } })),
      ...[...this.updates.values()].map((u) => ({ seq: u.seq, row: { keyId: keyId(u.key) } })),
      ...[...this.deletes.values()].map((d) => ({ seq: d.seq, row: { keyId: keyId(d.key) } })),
    ];
    return all.sort((a, b) => a.seq - b.seq).map((x) => x.row);
  }
}

/** The row of a pending change: a new row by its id, a saved row by its key's id (`keyId`). */
export type FailedRow = { insertId: number } | { keyId: string };

/**
 * The 0-based change a refused save of `count` changes stopped at, read from
 * the back end's "Change {i} of {n} failed" (the message of a save change by
 * change, the detail's first line of one that ran as a whole); null when the
 * answer does not say, or says it of another count.
 */
export function failedChangeIndex(e: { message: string; detail?: string | null }, count: number): number | null {
  for (const text of [e.message, e.detail ?? '']) {
    const m = /^Change (\d+) of (\d+) failed\b/.exec(text);
    if (m && Number(m[2]) === count && Number(m[1]) >= 1 && Number(m[1]) <= count) return Number(m[1]) - 1;
  }
  return null;
}

const toPairs = (values: Record<string, string | null>): ColumnValue[] =>
  Object.entries(values).map(([column, value]) => ({ column, value }));

/**
 * The row and value a cell's editor opened on. Its value is put there when it
 * is committed, whatever rows the grid holds at that place by then: the key
 * that closed the editor has moved the selection, and a reload or a page read
 * since may have moved or dropped rows.
 */
export interface EditTarget {
  column: string;
  /** The saved row's key; null for a new row, or a row not loaded or not named by a key. */
  key: ColumnValue[] | null;
  insertId: number | null;
  /** What the editor started from: the pending value, else the value read. */
  from: string | null;
  /** The value as read from the database. */
  original: string | null;
  loaded: boolean;
}

/** A place of the grid as an editor finds it when it opens: a new row, or a saved row (its cells, once read, and its key). */
export type GridRowAt =
  | { kind: 'insert'; id: number; values: Record<string, string | null> }
  | { kind: 'row'; row: Cell[] | undefined; key: ColumnValue[] | null };

/** The target an editor opening on `at` commits into: the row by its key (a new row by its id), never by its place. */
export function editTarget(at: GridRowAt, column: string, from: string | null, original: string | null): EditTarget {
  return at.kind === 'insert'
    ? { column, key: null, insertId: at.id, from, original: null, loaded: true }
    : { column, key: at.key, insertId: null, from, original, loaded: !!at.row };
}

/** Why a value committed into `t` cannot become a pending change, or null when it can. */
export function editProblem(b: EditBuffer, t: EditTarget): string | null {
  if (t.insertId != null) return b.inserts.some((i) => i.id === t.insertId) ? null : 'The new row was removed before the value was set.';
  if (!t.key) {
    return t.loaded ? 'This row cannot be named by its key, so the value was not kept.'
      : 'The row was not read yet, so the value was not kept. Try again once it is shown.';
  }
  return b.isDeleted(t.key) ? 'The row is marked for deletion, so the value was not kept.' : null;
}

/** The edits with `value` put into the target (check it with `editProblem` first). */
export function withEdit(b: EditBuffer, t: EditTarget, value: string | null): EditBuffer {
  if (t.insertId != null) return b.setInsertValue(t.insertId, t.column, value);
  return t.key ? b.setValue(t.key, t.column, value, t.original) : b;
}

/** The key of a row from the key columns, or null when a key cell is cut short (it cannot name the row). */
export function rowKey(columns: ColumnMeta[], row: Cell[], keyColumns: string[]): ColumnValue[] | null {
  const key: ColumnValue[] = [];
  for (const k of keyColumns) {
    const i = columns.findIndex((c) => c.name === k);
    if (i < 0 || isCut(row[i])) return null;
    key.push({ column: k, value: cellValue(row[i]) });
  }
  return key;
}

/**
 * The values of a read row that the save can match exactly, as an update's
 * read values are: a cut cell, binary, JSON and unsupported values are left out.
 */
export function readValues(columns: ColumnMeta[], row: Cell[]): ColumnValue[] {
  const out: ColumnValue[] = [];
  columns.forEach((c, i) => {
    const cell = row[i];
    if (!cell || isCut(cell) || cell.kind === 'binary' || cell.kind === 'json' || cell.kind === 'unsupported') return;
    out.push({ column: c.name, value: cellValue(cell) });
  });
  return out;
}

/** "2 new, 1 changed, 3 deleted". */
export function editSummary(b: EditBuffer): string {
  const c = b.counts;
  const parts = [c.inserts && `${c.inserts} new`, c.updates && `${c.updates} changed`, c.deletes && `${c.deletes} deleted`].filter(Boolean);
  return parts.length ? `${parts.join(', ')} ${b.size === 1 ? 'row' : 'rows'} not saved` : '';
}

// ---------------------------------------------------------------- page window

export const PAGE_ROWS = 200;
export const KEPT_PAGES = 6;
/** Rows held at most, whatever the page size: a few pages of a million-row table. */
export const KEPT_ROWS = PAGE_ROWS * KEPT_PAGES;

/** The grid's page for the user's page size: 50 to 1000 rows, with as many pages kept as fit in KEPT_ROWS (at least 3). */
export function pageShape(pageSize: number | undefined): { rows: number; kept: number } {
  const rows = Math.min(1000, Math.max(50, Math.round(pageSize ?? PAGE_ROWS)));
  return { rows, kept: Math.max(3, Math.floor(KEPT_ROWS / rows)) };
}

/**
 * The pages of rows held in memory: at most `kept` pages, the ones used last;
 * the grid asks again for a page that left. Keyed by the page's first row.
 */
export class PageWindow {
  private pages = new Map<number, Cell[][]>();
  constructor(readonly pageRows = PAGE_ROWS, readonly kept = KEPT_PAGES) {}

  pageOf(row: number): number {
    return Math.floor(row / this.pageRows) * this.pageRows;
  }

  row(row: number): Cell[] | undefined {
    const start = this.pageOf(row);
    const p = this.pages.get(start);
    if (!p) return undefined;
    // Most recently used last.
    this.pages.delete(start);
    this.pages.set(start, p);
    return p[row - start];
  }

  has(start: number): boolean {
    return this.pages.has(start);
  }

  put(start: number, rows: Cell[][]) {
    this.pages.delete(start);
    this.pages.set(start, rows);
    while (this.pages.size > this.kept) this.pages.delete(this.pages.keys().next().value as number);
  }

  /** The page starts that a range of rows needs and that are not held. */
  missing(from: number, to: number): number[] {
    const out: number[] = [];
    for (let s = this.pageOf(Math.max(0, from)); s < to; s += this.pageRows) if (!this.pages.has(s)) out.push(s);
    return out;
  }

  get heldRows(): number {
    let n = 0;
    for (const p of this.pages.values()) n += p.length;
    return n;
  }

  /** The first held row `test` picks, by its place; null when no held row does. Touches no page's recency. */
  findHeld(test: (row: Cell[]) => boolean): number | null {
    let found: number | null = null;
    for (const [start, rows] of this.pages) {
      const i = rows.findIndex(test);
      if (i >= 0 && (found === null || start + i < found)) found = start + i;
    }
    return found;
  }

  clear() {
    this.pages.clear();
  }
}

export interface PageEnd { offset: number; rows: number; has_more: boolean }

/**
 * What the pages read so far say about the table's end, after one more page:
 * a page with nothing after it fixes the end (the nearest such page wins, as
 * pages beyond the end come back empty); a page with more after it moves the
 * furthest known row only while no end is known, or when it lies past that end
 * (the table grew).
 */
export function nextPageEnd(cur: PageEnd | null, page: PageEnd): PageEnd {
  if (!cur) return page;
  const end = page.offset + page.rows;
  if (!page.has_more) {
    return cur.has_more || end < cur.offset + cur.rows ? page : cur;
  }
  if (cur.has_more) return page.offset >= cur.offset ? page : cur;
  return end > cur.offset + cur.rows ? page : cur;
}

/**
 * The number of rows the grid shows: the counted rows, corrected by what the
 * pages found (an estimate can be off either way).
 */
export function gridRows(count: RowCount | null, lastPage: { offset: number; rows: number; has_more: boolean } | null, pageRows = PAGE_ROWS): number {
  const known = lastPage ? lastPage.offset + lastPage.rows : 0;
  if (lastPage && !lastPage.has_more) return known;
  const base = count ? Math.max(count.count, 0) : 0;
  // More rows follow the last page read: show at least one more page.
  return Math.max(base, lastPage ? known + pageRows : base);
}

// ---------------------------------------------------------------- filter and sort

export type FilterOp = 'eq' | 'ne' | 'gt' | 'gte' | 'lt' | 'lte' | 'contains' | 'not_contains' | 'starts_with' | 'ends_with' | 'in' | 'is_null' | 'is_not_null';
export const FILTER_OPS: { op: FilterOp; label: string }[] = [
  { op: 'eq', label: '=' }, { op: 'ne', label: '≠' }, { op: 'gt', label: '>' }, { op: 'gte', label: '≥' },
  { op: 'lt', label: '<' }, { op: 'lte', label: '≤' }, { op: 'contains', label: 'contains' }, { op: 'not_contains', label: 'does not contain' },
  { op: 'starts_with', label: 'starts with' }, { op: 'ends_with', label: 'ends with' }, { op: 'in', label: 'in (a, b, …)' },
  { op: 'is_null', label: 'is NULL' }, { op: 'is_not_null', label: 'is not NULL' },
];
export const takesValue = (op: FilterOp) => op !== 'is_null' && op !== 'is_not_null';

export interface FilterCondition { column: string; op: FilterOp; value: string }
export interface GridFilter { filter: string; conditions: FilterCondition[]; match_any: boolean }
export const emptyFilter = (): GridFilter => ({ filter: '', conditions: [], match_any: false });

/** The filter keys as the page, count and export commands take them (only the parts in use). */
export function filterArgs(f: GridFilter): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (f.filter.trim() !== '') out.filter = f.filter;
  if (f.conditions.length) {
    out.conditions = f.conditions.map((c) => ({ column: c.column, op: c.op, value: takesValue(c.op) ? c.value : '' }));
    if (f.match_any) out.match_any = true;
  }
  return out;
}

export const isFiltered = (f: GridFilter) => f.filter.trim() !== '' || f.conditions.length > 0;

export interface SortSpec { column: string; descending: boolean }

/** A header click: unsorted, then ascending, then descending, then unsorted again; another column starts ascending. */
export function nextSort(cur: SortSpec | null, column: string): SortSpec | null {
  if (!cur || cur.column !== column) return { column, descending: false };
  return cur.descending ? null : { column, descending: true };
}

export function countLabel(c: RowCount | null, filtered: boolean): string {
  if (!c) return '';
  const n = c.count.toLocaleString('en-US');
  if (!c.exact) return `≈${n} rows (estimate)`;
  return `${n} ${c.count === 1 ? 'row' : 'rows'}${filtered ? ' match' : ''}`;
}

/** What the value viewer says when a double click cannot edit: a read-only connection, or a keyless table before its opt-in. */
export function lockedReason(readOnly: boolean, rowHasKey: boolean, structure: TableStructure | null, isTable: boolean): string | null {
  if (readOnly) return 'This connection is read-only: the rows cannot be edited.';
  if (rowHasKey || !isTable || !structure || structure.row_identity.length) return null;
  return structure.full_row_key.length
    ? 'This table has no primary or unique key. To edit its rows, tick “Edit anyway” above the grid.'
    : 'This table has no primary or unique key, so its rows cannot be edited safely.';
}

/**
 * The key constraint an index enforces, by the name the server gives both (a
 * PostgreSQL, SQL Server or Oracle unique or primary key and its index, a
 * MySQL unique key); null for an index of its own.
 */
export function constraintOfIndex(index: string, keys: readonly { name: string; kind: string }[]): string | null {
  const k = keys.find((c) => c.name === index && (c.kind === 'unique' || c.kind === 'primary_key'));
  return k ? k.name : null;
}
