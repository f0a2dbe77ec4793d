// What the result grid computes without drawing: fitted column widths and
// the text a copy puts on the clipboard.
import {Cell, cellText, ColumnMeta} from '../api/api';

import {KEY_BOOL, KEY_NULL, KEY_NUMBER, RowSource, RowStore} from './rowStore';

export interface CellRange { x: number; y: number; width: number; height: number }

export const MIN_WIDTH = 48;
const MAX_WIDTH = 420;
const CHAR_PX = 7.3;

/** A column's starting width from its title and a sample of its values, capped. */
export function fitWidth(title: string, values: string[]): number {
  let longest = title.length + 2;
  for (const v of values) longest = Math.max(longest, Math.min(v.length, 80));
  return Math.round(Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, longest * CHAR_PX + 20)));
}

/** The plain value a copy gives for a cell: NULL copies as an empty field. */
export const copyText = (c: Cell | undefined) => (!c || c.kind === 'null' ? '' : cellText(c));

/**
 * One CSV field. NULL is the empty field and an empty text is quoted (`""`),
 * as the file export writes them, so that a paste into a CSV reader keeps
 * the two apart.
 */
export function csvField(c: Cell | undefined): string {
  if (!c || c.kind === 'null') return '';
  const v = cellText(c);
  return v === '' || /[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}
const csvName = (v: string) => (v === '' || /[",\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
const tsvField = (v: string) => v.replace(/[\t\n\r]/g, ' ');

/** Rows of a rectangle with a header line, tab-separated or CSV. */
export function formatCopy(
    columns: ColumnMeta[], rows: RowSource, r: CellRange, format: 'tsv'|'csv'): string {
  const sep = format === 'csv' ? ',' : '\t';
  const names = columns.slice(r.x, r.x + r.width).map((c) => (format === 'csv' ? csvName(c.name) : tsvField(c.name)));
  const lines = [names.join(sep)];
  const last = Math.min(r.x + r.width, columns.length);
  for (let y = r.y; y < r.y + r.height && y < rows.length; y++) {
    const fields: string[] = [];
    for (let x = r.x; x < last; x++) {
      const c = rows.cell(y, x);
      fields.push(format === 'csv' ? csvField(c) : tsvField(copyText(c)));
    }
    lines.push(fields.join(sep));
  }
  return lines.join(format === 'csv' ? '\r\n' : '\n');
}

export type SortDir = 'asc' | 'desc';

/**
 * The row order a header click asks for: the rows' indices sorted on one
 * column, numbers by value, NULLs last either way, equal rows in their
 * original order. Two numbers that read as different values compare as
 * numbers, two booleans as booleans, anything else as text, made only for
 * the comparisons that need it.
 */
export function sortOrder(rows: RowStore, column: number, dir: SortDir): number[] {
  const n = rows.length;
  const {kinds, values} = rows.sortKeys(column);
  const texts = new Array<string|undefined>(n);
  const text = (i: number) => (texts[i] ??= cellText(rows.cell(i, column)));
  const compare = (i: number, j: number): number => {
    const k = kinds[i];
    if (k === kinds[j] && (k === KEY_NUMBER || k === KEY_BOOL)) {
      const x = values[i];
      const y = values[j];
      if (k === KEY_BOOL) return x - y;
      if (!Number.isNaN(x) && !Number.isNaN(y) && x !== y) return x < y ? -1 : 1;
    }
    const s = text(i);
    const t = text(j);
    return s < t ? -1 : s > t ? 1 : 0;
  };
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const sign = dir === 'asc' ? 1 : -1;
  const nulls = (i: number) => (kinds[i] === KEY_NULL ? 1 : 0);
  order.sort((i, j) => nulls(i) - nulls(j) || sign * compare(i, j) || i - j);
  return order;
}

/** The next state of a header's sort on a click: ascending, descending, then the server's order again. */
export function nextSort(now: { column: number; dir: SortDir } | null, column: number): { column: number; dir: SortDir } | null {
  if (!now || now.column !== column) return { column, dir: 'asc' };
  return now.dir === 'asc' ? { column, dir: 'desc' } : null;
}

/** Stored column widths by name, for one table; what cannot be read is dropped. */
export function readWidths(text: string | null): Record<string, number> {
  if (!text) return {};
  try {
    const v = JSON.parse(text) as unknown;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([, w]) => typeof w === 'number' && Number.isFinite(w) && w >= MIN_WIDTH && w <= 2000));
  } catch {
    return {};
  }
}
