// The records of the export and import jobs, and the choices their screens
// make before anything is sent: which options a format takes, how the columns
// of a file are matched to a table's, and how reports read.
import { ConfirmationRequest, ObjectRef } from '../api/api';
import { bytesText, countText, durationText } from '../ui/jobLogic';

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
// Empty fields read as NULL: the export writes NULL as nothing and an empty text as "", so a file of ours comes back as it was.
export const DEFAULT_CSV: CsvOptions = { delimiter: ',', quote: '"', has_header: true, empty_as_null: true, null_text: '', encoding: 'utf8' };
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
export interface ExportReport { rows: number; bytes: number; duration_ms: number; replaced_values?: number; notice?: string }

/** The notice a save may answer with (another user's file at the name was replaced); null when none. */
export function saveNotice(answer: unknown): string | null {
  const n = answer && typeof answer === 'object' ? (answer as { notice?: unknown }).notice : null;
  return typeof n === 'string' && n !== '' ? n : null;
}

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
  const wrote = `Wrote ${countText(r.rows, 'row')} (${bytesText(r.bytes)}) to ${path} in ${durationText(r.duration_ms)}.`;
  const notice = r.notice ? ` ${r.notice}` : '';
  if (!r.replaced_values) return wrote + notice;
  const held = r.replaced_values === 1 ? 'value held bytes that are' : 'values held bytes that are';
  return `${wrote} ${r.replaced_values} ${held} not UTF-8: the file has U+FFFD (\uFFFD) in their place.${notice}`;
}

/** What an import into this engine does to rows already there, when the engine's own rule surprises. */
export function importReplaceNote(engine: string): string | null {
  // The bulk API's `index` action writes over a document with the same _id.
  if (engine === 'elasticsearch') return 'A row whose _id is already in the index replaces that document.';
  // BatchWriteItem's PutRequest writes over the item with the same key.
  if (engine === 'dynamodb') return 'A row whose key is already in the table replaces that item.';
  return null;
}

/**
 * A run of the import dialog that may have put rows into a table: the file,
 * the table, and how many rows went in (null when the run failed after
 * committing some of its batches, so the number is not known).
 */
export interface ImportRun { path: string; table: ObjectRef; rows: number | null }

const sameTable = (a: ObjectRef, b: ObjectRef) =>
  a.name === b.name && (a.schema ?? null) === (b.schema ?? null) && (a.database ?? '') === (b.database ?? '');

/**
 * What a run leaves to remember, or null when it put no row in: a report with
 * rows, or a failure after batches were committed (with one commit at the end,
 * a failure rolls everything back).
 */
export function importRunOf(path: string, table: ObjectRef, outcome: { report: ImportReport } | { failed: true; commitRows: number }): ImportRun | null {
  if ('report' in outcome) return outcome.report.rows > 0 ? { path, table, rows: outcome.report.rows } : null;
  return outcome.commitRows > 0 ? { path, table, rows: null } : null;
}

/**
 * The question to ask before a file goes into a table it was already imported
 * into by an earlier run, or null for a file or table not run yet: nothing
 * keeps a table without a key from taking the same rows twice.
 */
export function repeatImportRequest(runs: ImportRun[], path: string, table: ObjectRef, connection: { name: string; environment: ConfirmationRequest['environment'] }): ConfirmationRequest | null {
  const p = path.trim();
  const run = [...runs].reverse().find((r) => r.path === p && sameTable(r.table, table));
  if (!run) return null;
  const name = table.schema ? `${table.schema}.${table.name}` : table.name;
  const done = run.rows == null ? 'Some of its rows were' : `${countText(run.rows, 'row')} of it ${run.rows === 1 ? 'was' : 'were'}`;
  return {
    title: `Import ${p} into ${name} again?`,
    reasons: [`${done} imported into ${name} already; importing it again adds its rows a second time wherever no key refuses them.`],
    require_typed_name: null,
    destructive: false,
    connection_name: connection.name,
    environment: connection.environment,
  };
}

/**
 * The question before an export replaces what is at its path, from the back
 * end's refusal: a file that exists is replaced; a link is written through,
 * and its sentence already says where. A link to nothing yet replaces nothing,
 * so its button says where it writes.
 */
export function replaceQuestion(message: string): { title: string; reason: string; okLabel: string } {
  if (/ already exists\.$/.test(message)) return { title: 'Replace the file?', reason: `${message} Exporting replaces what it holds.`, okLabel: 'Replace' };
  if (/; exporting writes there\.$/.test(message)) return { title: 'Write through the link?', reason: message, okLabel: 'Write there' };
  return { title: 'Replace the file?', reason: message, okLabel: 'Replace' };
}
