// The data compare and schema diff screens' records, and what they work out
// from them: the options sent, the rows shown under each kind of difference
// with the cells that differ, the changes a sync would make, and the schema
// diff's items and statements per table.
import { Cell, cellText, ConfirmationRequest, ConnectionSummary, EngineInfo } from '../api/api';

export interface CompareTable { connection_id: string; database: string; schema: string | null; table: string }
export interface DiffSide { connection_id: string; database: string; schema: string | null }

export interface ComparePlanColumn {
  name: string;
  target_name: string;
  source_type: string;
  target_type: string;
  key: boolean;
  compared: boolean;
  type_mismatch: boolean;
  synced: boolean;
}
export type KeySource = 'primary' | 'unique' | 'chosen';
export interface ComparePlan { columns: ComparePlanColumn[]; key_source: KeySource; only_in_source: string[]; only_in_target: string[] }

export type DiffKind = 'only_in_source' | 'only_in_target' | 'different';
export interface CompareExample { kind: DiffKind; source: Cell[]; target: Cell[]; changed: number[] }
export interface CompareCounts { identical: number; only_in_source: number; only_in_target: number; different: number }
export interface CompareDiff {
  columns: string[];
  keys: number;
  counts: CompareCounts;
  examples: CompareExample[];
  examples_truncated: boolean;
  /** Rows found on one side only under the filter whose keys the other side holds outside it: never deleted or inserted. */
  outside_filter?: number;
  note?: string;
  duration_ms?: number;
}
export interface CompareAnswer { compare_id: string; plan: ComparePlan; diff: CompareDiff; duration_ms?: number }
export interface SyncKinds { insert: boolean; update: boolean; delete: boolean }
export interface ApplySummary { inserted: number; updated: number; deleted: number; duration_ms: number }
export type ApplyAnswer = { status: 'done'; value: ApplySummary } | { status: 'needs_confirmation'; request: ConfirmationRequest };

export type DiffChange = 'added' | 'removed' | 'changed';
export interface SchemaDiffItem {
  table: string; kind: string; name: string; change: DiffChange; detail: string;
  /** What the item's statements need that the target lacks (a type, a sequence). */
  warnings?: string[];
}
export interface SchemaDiff { items: SchemaDiffItem[]; sql: string; warnings: string[] }

export const KEY_SOURCE_TEXT: Record<KeySource, string> = {
  primary: "the target's primary key",
  unique: 'a unique key',
  chosen: 'the key columns chosen',
};
export const KIND_LABELS: Record<DiffKind, string> = { only_in_source: 'Only in source', only_in_target: 'Only in target', different: 'Different' };

export const MAX_EXAMPLES = 10_000;

/** Engines whose tables live in a schema, and the schema to start from. */
/** What a compare can read from a kind of engine. */
export type CompareUse = 'data' | 'schema';
/**
 * Whether connections of this engine can be a side: a data compare reads the tables of SQL
 * databases (the relational and analytical kinds), a schema diff needs the engine's flag.
 */
export function canCompare(engine: EngineInfo | undefined, use: CompareUse): boolean {
  if (!engine) return false;
  return use === 'schema' ? !!engine.capabilities.schema_diff : engine.group === 'relational' || engine.group === 'analytical';
}

/** The saved connections a side may choose, in their order. */
export function compareConnections(connections: ConnectionSummary[], engines: EngineInfo[], use: CompareUse): ConnectionSummary[] {
  return connections.filter((c) => canCompare(engines.find((e) => e.engine === c.config.engine), use));
}

const DEFAULT_SCHEMA: Record<string, string> = { postgres: 'public', greenplum: 'public', cockroachdb: 'public', redshift: 'public', sqlserver: 'dbo' };

/** Where a side starts: the database an open session of the connection reports, else the saved one (SQLite's is "main"). */
export function sideDefaults(c: ConnectionSummary, openDatabase: string | null, fileBased: boolean): { database: string; schema: string } {
  const database = openDatabase ?? (fileBased ? 'main' : c.config.database);
  return { database, schema: DEFAULT_SCHEMA[c.config.engine] ?? '' };
}

export function compareTable(connectionId: string, database: string, schema: string, table: string): CompareTable {
  return { connection_id: connectionId, database, schema: schema.trim() ? schema.trim() : null, table: table.trim() };
}

export function diffSide(connectionId: string, database: string, schema: string): DiffSide {
  return { connection_id: connectionId, database, schema: schema.trim() ? schema.trim() : null };
}

export function sideProblem(side: 'source' | 'target', s: CompareTable | DiffSide): string | null {
  const name = side === 'source' ? 'source' : 'target';
  if (!s.connection_id) return `Choose the ${name} connection.`;
  if (!s.database.trim()) return `Enter the ${name} database.`;
  if ('table' in s && !s.table) return `Enter the ${name} table.`;
  return null;
}

export interface CompareForm {
  keyColumns: string;
  ignoreWhitespace: boolean;
  ignoreCase: boolean;
  maxExamples: string;
  tolerance: string;
  /** Non-key columns left out of the compare, by source name. */
  skipped: string[];
}
export const DEFAULT_COMPARE_FORM: CompareForm = { keyColumns: '', ignoreWhitespace: false, ignoreCase: false, maxExamples: '1000', tolerance: '0', skipped: [] };

const names = (text: string) => text.split(',').map((s) => s.trim()).filter((s) => s !== '');

/**
 * The `options` of the plan and the compare, or the reason it cannot be sent
 * (the back end's own limits, checked before anything is opened). Leaving
 * columns out sends the others by name; leaving none out sends none, which
 * compares every paired column.
 */
export function compareOptions(f: CompareForm, plan: ComparePlan | null): { options: Record<string, unknown> } | { problem: string } {
  const max = Number(f.maxExamples);
  if (!/^\d+$/.test(f.maxExamples.trim()) || max > MAX_EXAMPLES) return { problem: `Keep at most ${MAX_EXAMPLES} differing rows.` };
  const tol = Number(f.tolerance.trim() === '' ? '0' : f.tolerance);
  if (!Number.isFinite(tol) || tol < 0) return { problem: 'The tolerance must be zero or a positive number.' };
  const options: Record<string, unknown> = {
    key_columns: names(f.keyColumns), columns: [], ignore_whitespace: f.ignoreWhitespace, ignore_case: f.ignoreCase,
    max_examples: max, float_tolerance: tol,
  };
  if (plan && f.skipped.length) {
    const kept = plan.columns.filter((c) => !c.key && !f.skipped.includes(c.name)).map((c) => c.name);
    if (!kept.length) return { problem: 'Compare at least one column besides the key.' };
    options.columns = kept;
  }
  return { options };
}

/** A line about the plan: the key, and what is not compared or differs in type. */
export function planNotes(p: ComparePlan): string[] {
  const keys = p.columns.filter((c) => c.key).map((c) => c.name);
  const out = [`Rows are matched by ${keys.join(', ') || 'no column'} (${KEY_SOURCE_TEXT[p.key_source]}).`];
  const mismatched = p.columns.filter((c) => c.type_mismatch).map((c) => `${c.name} (${c.source_type} / ${c.target_type})`);
  if (mismatched.length) out.push(`Types differ: ${mismatched.join(', ')}; values are compared by their meaning.`);
  const unsynced = p.columns.filter((c) => c.compared && !c.synced).map((c) => c.name);
  if (unsynced.length) out.push(`Compared but not written by the sync: ${unsynced.join(', ')}.`);
  if (p.only_in_source.length) out.push(`Only in the source, not compared: ${p.only_in_source.join(', ')}.`);
  if (p.only_in_target.length) out.push(`Only in the target, not compared: ${p.only_in_target.join(', ')}.`);
  return out;
}

export interface ShownCell { text: string; null: boolean; changed: boolean; key: boolean; target: string | null }
export interface ShownRow { kind: DiffKind; cells: ShownCell[] }

/**
 * The example rows of one kind (or all), each cell with its text: a row only
 * in the target shows the target's values; a differing cell also carries the
 * target's value beside the source's.
 */
export function shownRows(diff: CompareDiff, kind: DiffKind | 'all'): ShownRow[] {
  return diff.examples.filter((e) => kind === 'all' || e.kind === kind).map((e) => {
    const main = e.kind === 'only_in_target' ? e.target : e.source;
    const changed = new Set(e.changed);
    return {
      kind: e.kind,
      cells: diff.columns.map((_, i) => {
        const c = main[i];
        const isChanged = e.kind === 'different' && changed.has(i);
        return {
          text: cellText(c),
          null: !c || c.kind === 'null',
          changed: isChanged,
          key: i < diff.keys,
          target: isChanged ? cellText(e.target[i]) : null,
        };
      }),
    };
  });
}

/** How many examples there are of a kind against how many were found. */
export function examplesNote(diff: CompareDiff, kind: DiffKind | 'all'): string | null {
  const found = kind === 'all' ? diff.counts.only_in_source + diff.counts.only_in_target + diff.counts.different : diff.counts[kind];
  const shown = diff.examples.filter((e) => kind === 'all' || e.kind === kind).length;
  if (found === 0) return kind === 'all' ? 'The tables hold the same rows.' : 'None.';
  if (shown < found) return `Showing the first ${shown.toLocaleString('en-US')} of ${found.toLocaleString('en-US')}; the sync script holds them all.`;
  return null;
}

export const noDifferences = (c: CompareCounts) => c.only_in_source + c.only_in_target + c.different === 0;

/** What a sync with these kinds would do, as counted by the compare. */
export function syncSummary(c: CompareCounts, k: SyncKinds): string {
  const parts: string[] = [];
  const n = (x: number, one: string) => `${x.toLocaleString('en-US')} ${one}${x === 1 ? '' : 's'}`;
  if (k.insert) parts.push(`insert ${n(c.only_in_source, 'row')}`);
  if (k.update) parts.push(`update ${n(c.different, 'row')}`);
  if (k.delete) parts.push(`delete ${n(c.only_in_target, 'row')}`);
  if (!parts.length) return 'Choose what the sync changes.';
  const last = parts.pop();
  return `The target would ${parts.length ? `${parts.join(', ')} and ${last}` : last}.`;
}

export function applyText(a: ApplySummary): string {
  return `Applied: ${a.inserted.toLocaleString('en-US')} inserted, ${a.updated.toLocaleString('en-US')} updated, ${a.deleted.toLocaleString('en-US')} deleted in ${a.duration_ms} ms.`;
}

// ---------------------------------------------------------------- schema diff

export interface DiffTableGroup { table: string; change: DiffChange | null; items: SchemaDiffItem[]; statements: string[] }

/** The statements of the script as the builder joins them: each ends with ";" and a blank line separates them. */
export function scriptStatements(sql: string): string[] {
  return sql.split(/;\n\s*\n/).map((s) => s.trim().replace(/;$/, '')).filter((s) => s !== '').map((s) => `${s};`);
}

/** Where the name first stands in the statement as an identifier (quoted, bracketed or bare), or -1. */
const mentionAt = (statement: string, name: string) => {
  // A qualified name is looked for by its last part: the script quotes each part on its own.
  const esc = (name.split('.').pop() ?? name).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const m = new RegExp(`(^|[^\\w$])["\`[]?${esc}["\`\\]]?($|[^\\w$])`, 'i').exec(statement);
  return m ? m.index + m[1].length : -1;
};

/** The statement without the comment lines over it. */
const mentions = (statement: string, name: string) => mentionAt(statement, name) >= 0;

const statementBody = (statement: string) => statement.replace(/^(?:\s*--[^\n]*\n)+/, '');

/**
 * The items grouped by table, in their order, each with the statements of
 * the script that belong to it: the table a statement names first is the one
 * it changes (ALTER TABLE orders … REFERENCES customers is orders'). A
 * statement naming no table (DROP INDEX) goes to the table whose index or
 * constraint it names; one naming neither is kept for the last group.
 */
export function groupSchemaDiff(d: SchemaDiff): { groups: DiffTableGroup[]; unassigned: string[] } {
  const groups: DiffTableGroup[] = [];
  for (const it of d.items) {
    let g = groups.find((x) => x.table === it.table);
    if (!g) {
      g = { table: it.table, change: null, items: [], statements: [] };
      groups.push(g);
    }
    g.items.push(it);
    if (it.kind === 'table') g.change = it.change;
  }
  const unassigned: string[] = [];
  for (const s of scriptStatements(d.sql)) {
    const body = statementBody(s);
    let owner: DiffTableGroup | null = null;
    let at = Infinity;
    for (const g of groups) {
      const i = mentionAt(body, g.table);
      if (i >= 0 && i < at) { owner = g; at = i; }
    }
    owner ??= groups.find((g) => g.items.some((it) => (it.kind === 'index' || it.kind === 'constraint') && mentionAt(body, it.name) >= 0)) ?? null;
    if (owner) owner.statements.push(s);
    else unassigned.push(s);
  }
  return { groups, unassigned };
}

// Said whatever the count: a missing view or function is not among the differences.
const NOT_COMPARED = 'Views, functions and triggers are not compared.';

export function schemaDiffSummary(d: SchemaDiff): string {
  if (!d.items.length) return `The schemas have the same tables, columns, keys and indexes. ${NOT_COMPARED}`;
  const tables = new Set(d.items.map((i) => i.table)).size;
  const statements = scriptStatements(d.sql).length;
  const head = `${d.items.length} ${d.items.length === 1 ? 'difference' : 'differences'} in ${tables} ${tables === 1 ? 'table' : 'tables'}; ${statements} ${statements === 1 ? 'statement' : 'statements'}`;
  // A warning is something the script cannot carry over: it must not promise a match.
  const w = d.warnings.length;
  if (w > 0) return `${head} ${statements === 1 ? 'carries' : 'carry'} over what ${statements === 1 ? 'it' : 'they'} can, but the target will not match until ${w === 1 ? 'the warning' : `the ${w} warnings`} below ${w === 1 ? 'is' : 'are'} dealt with. ${NOT_COMPARED}`;
  return `${head} would make the target match. ${NOT_COMPARED}`;
}

// ---------------------------------------------------------------- data loss

const INT_RANK: Record<string, number> = {
  tinyint: 1, int1: 1, smallint: 2, int2: 2, mediumint: 3, int: 4, integer: 4, int4: 4, bigint: 5, int8: 5,
  serial: 4, bigserial: 5, smallserial: 2,
};
const FLOAT_RANK: Record<string, number> = { real: 1, float4: 1, float: 2, double: 2, 'double precision': 2, float8: 2 };
const UNBOUNDED_TEXT = new Set(['text', 'tinytext', 'mediumtext', 'longtext', 'clob', 'nvarchar(max)', 'varchar(max)', 'character varying', 'varchar']);
const BOUNDED_TEXT = new Set(['varchar', 'character varying', 'char', 'character', 'nvarchar', 'nchar', 'bpchar', 'varbinary', 'binary']);
const EXACT = new Set(['numeric', 'decimal', 'money']);

interface TypeShape { base: string; args: number[] }

function shapeOf(type: string): TypeShape {
  const t = type.trim().toLowerCase().replace(/\s+/g, ' ').replace(/ unsigned$/, '');
  const m = /^([a-z][a-z0-9 _]*?)\s*(?:\(\s*([0-9,\s]+)\s*\))?(?:\[\])?$/.exec(t);
  if (!m) return { base: t, args: [] };
  return { base: m[1].trim(), args: m[2] ? m[2].split(',').map((x) => Number(x.trim())) : [] };
}

/**
 * Why a column's type change may lose values, or null: a shorter text or
 * number, a smaller integer or float, a number losing its fraction, a
 * timestamp cut to a date, or a change to another kind of type whose values
 * may not convert.
 */
export function narrowing(from: string, to: string): string | null {
  const a = shapeOf(from);
  const b = shapeOf(to);
  if (a.base === b.base && a.args.join() === b.args.join()) return null;
  const fewer = `${from.trim()} → ${to.trim()}`;
  if (a.base in INT_RANK && b.base in INT_RANK) return INT_RANK[b.base] < INT_RANK[a.base] ? `a smaller integer (${fewer})` : null;
  if (a.base in FLOAT_RANK && b.base in FLOAT_RANK) return FLOAT_RANK[b.base] < FLOAT_RANK[a.base] ? `less precision (${fewer})` : null;
  if (a.base in INT_RANK && (b.base in FLOAT_RANK || EXACT.has(b.base))) {
    return EXACT.has(b.base) && b.args.length > 0 ? `a number that may be too short (${fewer})` : null;
  }
  if (EXACT.has(a.base) && EXACT.has(b.base)) {
    if (b.args.length === 0) return null;
    if (a.args.length === 0) return `a bounded number (${fewer})`;
    const [ap, as = 0] = a.args;
    const [bp, bs = 0] = b.args;
    return bp < ap || bs < as || bp - bs < ap - as ? `fewer digits (${fewer})` : null;
  }
  if ((EXACT.has(a.base) || a.base in FLOAT_RANK) && b.base in INT_RANK) return `whole numbers only (${fewer})`;
  const textish = (s: TypeShape) => UNBOUNDED_TEXT.has(s.base) || BOUNDED_TEXT.has(s.base);
  if (textish(a) && textish(b)) {
    const bound = (s: TypeShape) => (BOUNDED_TEXT.has(s.base) && s.args.length ? s.args[0] : Infinity);
    return bound(b) < bound(a) ? `shorter text (${fewer})` : null;
  }
  if (/^timestamp|^datetime/.test(a.base) && (b.base === 'date' || /^time( |$)/.test(b.base) || b.base === 'time')) return `the time of day or date dropped (${fewer})`;
  if (textish(b) && !textish(a)) {
    return BOUNDED_TEXT.has(b.base) && b.args.length ? `text that may be too short (${fewer})` : null;
  }
  return `values that may not convert (${fewer})`;
}

/** Why a difference's statement loses data in the target, or null. */
export function itemLoss(it: SchemaDiffItem): string | null {
  if (it.change === 'removed' && it.kind === 'table') return 'drops the table and its rows';
  if (it.change === 'removed' && it.kind === 'column') return 'drops the column and its values';
  if (it.change === 'changed' && it.kind === 'column') {
    const m = /(?:^|, )type (.+?) → (.+?)(?:, |$)/.exec(it.detail);
    if (m) {
      const why = narrowing(m[1], m[2]);
      return why ? `changes the type to ${why}` : null;
    }
  }
  return null;
}

/**
 * Why one statement of a table's group loses data, or null: DROP TABLE and
 * DROP COLUMN always; a type change when the group's difference for that
 * column narrows it.
 */
export function statementLoss(statement: string, items: SchemaDiffItem[]): string | null {
  if (/\bDROP\s+TABLE\b/i.test(statement)) return 'drops a table and its rows';
  if (/\bDROP\s+(COLUMN\b|(?!(?:CONSTRAINT|INDEX|DEFAULT|NOT|PRIMARY|FOREIGN|KEY|CHECK|IDENTITY|EXPRESSION|PARTITION|SYSTEM|PERIOD)\b)[`"[]?\w)/i.test(statement) && /\bALTER\s+TABLE\b/i.test(statement)) {
    return 'drops a column and its values';
  }
  if (!/\b(TYPE|MODIFY|ALTER\s+COLUMN|CHANGE)\b/i.test(statement)) return null;
  for (const it of items) {
    if (it.kind !== 'column' || it.change !== 'changed') continue;
    const why = itemLoss(it);
    if (why && mentions(statement, it.name)) return why;
  }
  return null;
}
