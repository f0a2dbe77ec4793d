// The records of the export and import jobs, and the choices their screens
// make before anything is sent: which options a format takes, how the columns
// of a file are matched to a table's, and how progress and reports read.
import { ConfirmationRequest, ObjectRef } from './api';

export type ExportFormat = 'csv' | 'json' | 'xlsx' | 'sql_insert';
export const EXPORT_FORMATS: ExportFormat[] = ['csv', 'json', 'xlsx', 'sql_insert'];
export const FORMAT_NAMES: Record<ExportFormat, string> = { csv: 'CSV', json: 'JSON', xlsx: 'Excel (XLSX)', sql_insert: 'SQL INSERT statements' };
export const FORMAT_EXTENSIONS: Record<ExportFormat, string> = { csv: 'csv', json: 'json', xlsx: 'xlsx', sql_insert: 'sql' };

export type TextEncoding = 'utf8' | 'utf8-bom' | 'utf16le' | 'windows1252' | 'latin1';
export const ENCODINGS: [TextEncoding, string][] = [
  ['utf8', 'UTF-8'], ['utf8-bom', 'UTF-8 with byte-order mark'], ['utf16le', 'UTF-16 LE'], ['windows1252', 'Windows-1252'], ['latin1', 'Latin-1'],
];

export type ExportSourceKind = 'query' | 'table' | 'documents' | 'keys';
export type ExportSource =
  | { type: 'query'; sql: string }
  | { type: 'table'; object: ObjectRef }
  | { type: 'documents'; request: { object: ObjectRef; filter: string; projection: string; sort: string; limit: number } }
  | { type: 'keys'; request: { database: number; pattern: string; count: number } };

export interface ExportForm {
  delimiter: string;
  quote: string;
  quote_all: boolean;
  header: boolean;
  null_text: string;
  crlf: boolean;
  encoding: TextEncoding;
  sql_table: string;
  sql_batch_rows: number;
}
export const DEFAULT_EXPORT: ExportForm = {
  delimiter: ',', quote: '"', quote_all: false, header: true, null_text: '', crlf: false, encoding: 'utf8', sql_table: '', sql_batch_rows: 100,
};

/** The options each format reads; the rest would only be ignored, so they are not sent. */
export const FORMAT_OPTIONS: Record<ExportFormat, (keyof ExportForm)[]> = {
  csv: ['delimiter', 'quote', 'quote_all', 'header', 'null_text', 'crlf', 'encoding'],
  json: [],
  xlsx: [],
  sql_insert: ['sql_table', 'sql_batch_rows', 'encoding'],
};

export const MAX_SQL_BATCH_ROWS = 10_000;
export const MAX_XLSX_ROWS = 1_048_576;

/** The character a CSV option stands for ("\\t" is a tab), or null when it is not one ASCII character. */
export function csvChar(v: string): string | null {
  if (v === '\\t') return '\t';
  return v.length === 1 && v.charCodeAt(0) < 0x80 ? v : null;
}

/** The checks the back end makes of a delimiter and quote pair, in the page's words. */
export function csvPairProblem(delimiter: string, quote: string): string | null {
  const d = csvChar(delimiter);
  const q = csvChar(quote);
  if (d == null) return 'The delimiter must be a single ASCII character (\\t for a tab).';
  if (q == null) return 'The quote must be a single ASCII character.';
  if (d === q) return 'The delimiter and the quote must be different characters.';
  if (/[\r\n]/.test(d + q)) return 'The delimiter and the quote cannot be line breaks.';
  return null;
}

/** What keeps the export from being sent, or null. */
export function exportProblem(format: ExportFormat, f: ExportForm): string | null {
  if (format === 'csv') {
    const p = csvPairProblem(f.delimiter, f.quote);
    if (p) return p;
  }
  if (format === 'sql_insert' && !(Number.isInteger(f.sql_batch_rows) && f.sql_batch_rows >= 1 && f.sql_batch_rows <= MAX_SQL_BATCH_ROWS)) {
    return `Rows per statement must be a whole number from 1 to ${MAX_SQL_BATCH_ROWS.toLocaleString('en-US')}.`;
  }
  return null;
}

/** The `options` argument of the export: only what the format reads, null for a format that reads none. */
export function exportOptions(format: ExportFormat, f: ExportForm): Partial<Record<keyof ExportForm, unknown>> | null {
  const keys = FORMAT_OPTIONS[format];
  if (!keys.length) return null;
  const out: Partial<Record<keyof ExportForm, unknown>> = {};
  for (const k of keys) out[k] = k === 'sql_table' ? (f.sql_table.trim() ? f.sql_table.trim() : null) : f[k];
  return out;
}

/** Refuses what the back end would refuse (a path that is not absolute), in the page's own words. */
export function pathProblem(path: string, example: string): string | null {
  const p = path.trim();
  if (!p) return 'Enter the path of the file.';
  if (!p.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(p) && !p.startsWith('\\\\')) return `Enter an absolute path, such as ${example}.`;
  if (/[\\/]$/.test(p)) return 'Enter a file name at the end of the path.';
  return null;
}

/** The path with the format's extension in place of another known one, or added. */
export function withExtension(path: string, format: ExportFormat): string {
  const ext = FORMAT_EXTENSIONS[format];
  const p = path.trim();
  if (!p || /[\\/]$/.test(p)) return p;
  const known = /\.(csv|json|xlsx|sql)$/i;
  return known.test(p) ? p.replace(known, `.${ext}`) : `${p}.${ext}`;
}

// ---------------------------------------------------------------- import

export interface CsvOptions { delimiter: string; quote: string; has_header: boolean; empty_as_null: boolean; null_text: string; encoding: TextEncoding }
export const DEFAULT_CSV: CsvOptions = { delimiter: ',', quote: '"', has_header: true, empty_as_null: false, null_text: '', encoding: 'utf8' };
export type ImportSource = { type: 'csv'; path: string; options: CsvOptions } | { type: 'json'; path: string };
export interface ImportPreview { headers: string[]; rows: (string | null)[][] }
export interface ColumnMapping { column: string; field?: number | null; key?: string | null }
export interface ImportOptions { batch_rows: number; commit_rows: number; skip_invalid: boolean }
export const DEFAULT_IMPORT: ImportOptions = { batch_rows: 250, commit_rows: 0, skip_invalid: false };
export interface ImportRowError { row: number; column: string | null; message: string }
export interface ImportReport {
  rows: number;
  skipped: number;
  errors: ImportRowError[];
  error_count: number;
  stopped: boolean;
  message: string | null;
  duration_ms: number;
}
export type ImportAnswer = { status: 'done'; value: ImportReport } | { status: 'needs_confirmation'; request: ConfirmationRequest };
export interface ExportReport { rows: number; bytes: number; duration_ms: number }

/** CSV unless the name says JSON (or JSON Lines). */
export function fileKind(path: string): 'csv' | 'json' {
  return /\.(json|jsonl|ndjson)$/i.test(path.trim()) ? 'json' : 'csv';
}

export function importSource(kind: 'csv' | 'json', path: string, csv: CsvOptions): ImportSource {
  return kind === 'json' ? { type: 'json', path: path.trim() } : { type: 'csv', path: path.trim(), options: csv };
}

/** What keeps the CSV options from being sent, or null. */
export function csvProblem(o: CsvOptions): string | null {
  return csvPairProblem(o.delimiter, o.quote);
}

/** The column names compared loosely: case, blanks and underscores or dashes do not count. */
const loose = (s: string) => s.trim().toLowerCase().replace(/[\s_-]+/g, '');

/**
 * The first guess of the mapping: for each target column, the index of the
 * source field of the same name (exactly, then loosely), each field used once;
 * null leaves the column out of the import.
 */
export function guessMapping(targets: string[], headers: string[]): (number | null)[] {
  const used = new Set<number>();
  const pick = (test: (h: string, t: string) => boolean, t: string) => {
    const i = headers.findIndex((h, j) => !used.has(j) && test(h, t));
    if (i < 0) return null;
    used.add(i);
    return i;
  };
  const exact = targets.map((t) => pick((h, x) => h === x, t));
  return exact.map((e, i) => e ?? pick((h, x) => loose(h) !== '' && loose(h) === loose(x), targets[i]));
}

/** The `mapping` argument: CSV fields by position, JSON values by key; unmapped columns left out. */
export function mappingArg(kind: 'csv' | 'json', targets: string[], headers: string[], picks: (number | null)[]): ColumnMapping[] {
  const out: ColumnMapping[] = [];
  targets.forEach((column, i) => {
    const f = picks[i];
    if (f == null || f < 0 || f >= headers.length) return;
    out.push(kind === 'json' ? { column, key: headers[f] } : { column, field: f });
  });
  return out;
}

/** What keeps the import from starting, or null. */
export function mappingProblem(targets: string[], picks: (number | null)[]): string | null {
  if (!picks.some((p) => p != null)) return 'Map at least one column.';
  const seen = new Map<number, string>();
  for (const [i, p] of picks.entries()) {
    if (p == null) continue;
    const other = seen.get(p);
    if (other != null) return `${other} and ${targets[i]} take the same field; each field fills one column.`;
    seen.set(p, targets[i]);
  }
  return null;
}

export function countText(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

/** The report's first line: how many rows went in, and why it stopped when it did. */
export function importReportText(r: ImportReport): string {
  const parts: string[] = [];
  if (r.stopped) parts.push(r.message ?? 'The import stopped.');
  else parts.push(`Imported ${countText(r.rows, 'row')} in ${durationText(r.duration_ms)}.`);
  if (r.skipped) parts.push(`${countText(r.skipped, 'invalid row')} skipped.`);
  if (r.error_count > r.errors.length) parts.push(`The first ${r.errors.length} of ${countText(r.error_count, 'problem')} are listed.`);
  return parts.join(' ');
}

export function exportReportText(r: ExportReport, path: string): string {
  return `Wrote ${countText(r.rows, 'row')} (${bytesText(r.bytes)}) to ${path} in ${durationText(r.duration_ms)}.`;
}

// ---------------------------------------------------------------- jobs

/** One "transfer-progress" event. */
export interface TransferProgress { job_id: string; rows: number; bytes: number; total_bytes: number | null; detail: string | null }

/** A job id of the page's own: random, so that two windows never share one. */
export function newJobId(prefix: string, random: () => Uint8Array = () => crypto.getRandomValues(new Uint8Array(12))): string {
  return `${prefix}-${Array.from(random(), (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/** How far the job is, from 0 to 1, when its total is known; null otherwise (the bar then only shows that it moves). */
export function progressFraction(p: TransferProgress | null, done = false): number | null {
  if (done) return 1;
  if (!p || p.total_bytes == null || p.total_bytes <= 0) return null;
  return Math.max(0, Math.min(1, p.bytes / p.total_bytes));
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** "850 ms", "12.4 s", "3 min 05 s", "1 h 02 min". */
export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.floor(s);
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
  return `${Math.floor(whole / 3600)} h ${String(Math.floor((whole % 3600) / 60)).padStart(2, '0')} min`;
}

/** The line beside the bar: rows and bytes so far, of the total where known, and the job's own words. */
export function progressText(p: TransferProgress | null, unit: 'rows' | 'objects' = 'rows'): string {
  if (!p) return 'Starting…';
  const parts: string[] = [];
  if (p.rows) parts.push(countText(p.rows, unit === 'rows' ? 'row' : 'object'));
  if (p.bytes) parts.push(p.total_bytes ? `${bytesText(p.bytes)} of ${bytesText(p.total_bytes)}` : bytesText(p.bytes));
  if (p.detail) parts.push(p.detail);
  return parts.length ? parts.join(' · ') : 'Working…';
}
