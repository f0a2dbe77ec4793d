// Decisions of the session screen that do not depend on the page: which
// statements a confirmation is about, and what the editor completes.
import type {Outcome, PasswordChange, QueryResult, SchemaModel, SessionOpened} from '../api/api';
import {RowStore} from '../ui/rowStore';
import type { CompletionSchema, RunMode } from './SqlEditor';
import { Span, statementCode } from './splitter';
import { lineColumn, shownChangeCount, statementPreview } from './sqlScript';

/** The completion namespace of a schema model: schemas, their tables, the tables' columns. */
export function completionSchema(model: SchemaModel, flavor: string): CompletionSchema {
  const bySchema = new Map<string, Record<string, { label: string; type: string; detail: string }[]>>();
  const loose: Record<string, { label: string; type: string; detail: string }[]> = {};
  for (const t of model.tables) {
    const cols = t.columns.map((c) => ({ label: c.name, type: 'property', detail: c.data_type }));
    if (t.object.schema) {
      if (!bySchema.has(t.object.schema)) bySchema.set(t.object.schema, {});
      bySchema.get(t.object.schema)![t.object.name] = cols;
    } else {
      loose[t.object.name] = cols;
    }
  }
  const schemas = [...bySchema.keys()];
  const preferred = flavor === 'sqlserver' ? 'dbo' : 'public';
  const defaultSchema = schemas.includes(preferred) ? preferred : schemas.length === 1 ? schemas[0] : undefined;
  return { namespace: { ...Object.fromEntries(bySchema), ...loose }, defaultSchema };
}

/** A result as the results pane keeps it: its rows packed, pages appended as they arrive. */
export type ShownResult = Omit<QueryResult, 'rows'>&{rows: RowStore};
export type ShownOutcome = Omit<Outcome, 'result'>&{result: ShownResult | null};

export const shownOutcome = (o: Outcome): ShownOutcome => ({
  ...o,
  result: o.result &&
      {
        ...o.result, rows: RowStore.from(o.result.rows)
      }
});

/** A run's outcomes as the results pane shows them. */
export interface ResultState {
  outcomes: ShownOutcome[];
  skipped: number;
  duration: number;
  ran: RanText;
  /** Bounds of the run's statements inside its text (for the summary's not-run rows). */
  statements: Span[];
  stale: boolean;
  /** Per outcome: its transaction was rolled back, so nothing it changed took effect. */
  undone: boolean[];
  /** The first outcome inside the transaction the run left open (a Rollback undoes it and the rest); null when none is open. */
  openFrom: number | null;
  /** Said under the failed statement's error when the run rolled its own transaction back; null otherwise. */
  rolledBackNote: string | null;
}

export interface RanText {
  sql: string;
  offset: number;
  /** The editor's text when it ran: lines in summaries and dialogs are counted in it. */
  doc: string;
  mode: RunMode;
}

const RISK_WORDS: [RegExp, RegExp][] = [
  [/^DROP removes/, /^\s*drop\b/i],
  [/^TRUNCATE removes/, /^\s*truncate\b/i],
  [/^ALTER … DROP/, /^\s*alter\b[\s\S]*\bdrop\b/i],
  [/^DELETE without WHERE/, /^\s*delete\b(?![\s\S]*\bwhere\b)/i],
  [/^UPDATE without WHERE/, /^\s*update\b(?![\s\S]*\bwhere\b)/i],
  [/^This changes data on the production/, /^\s*(insert|update|delete|merge|upsert|replace|create|alter|drop|truncate|grant|revoke)\b/i],
];

/** The statements of a run that a confirmation reason is about, as line and text. */
export function reasonStatements(reason: string, ran: RanText, flavor: string): { line: number; text: string }[] {
  const rule = RISK_WORDS.find(([r]) => r.test(reason));
  if (!rule) return [];
  const spans = statementCode(ran.sql, flavor);
  return spans
    .map((s) => ran.sql.slice(s.from, s.to))
    .map((text, i) => ({ text, at: ran.offset + spans[i].from }))
    .filter((s) => rule[1].test(s.text.replace(/--[^\n]*|\/\*[\s\S]*?\*\//g, ' ')))
    .map((s) => ({ line: lineColumn(ran.doc, s.at).line, text: statementPreview(s.text) }));
}

/** The password change a save or a test of the connection editor sends. */
export function passwordChange(what: 'save' | 'test', typed: string, save: boolean, stored: boolean): PasswordChange {
  if (typed !== '' && (save || what === 'test')) return { action: 'set', value: typed };
  // Clearing a secret that was never stored is the same as keeping nothing, and
  // sparing the credential store a call helps machines that have none.
  if (what === 'save' && !save && stored) return { action: 'clear' };
  return { action: 'keep' };
}

/** Texts joined as sentences: each ends with a full stop unless it already ends a sentence. */
export function sentences(...parts: (string | null | undefined)[]): string {
  return parts
    .map((p) => (p ?? '').trim())
    .filter(Boolean)
    .map((p) => (/[.!?…:]$/.test(p) ? p : `${p}.`))
    .join(' ');
}

/** The text of the statement that gave an outcome, as it ran: the source of an export of its result. */
export function outcomeStatement(ran: RanText, o: { from: number; to: number }): string {
  return ran.sql.slice(o.from, o.to).trim();
}

export interface EngineTool { id: 'monitor' | 'users' | 'keys' | 'documents'; label: string; title: string }

/** The session's tool buttons: only the screens the connect answer says this engine has. */
export function engineTools(opened: Pick<SessionOpened, 'capabilities' | 'users' | 'keys' | 'documents'>): EngineTool[] {
  const tools: EngineTool[] = [];
  if (opened.capabilities.monitoring) tools.push({ id: 'monitor', label: 'Monitor', title: 'Server sessions, settings and largest tables' });
  if (opened.users != null) tools.push({ id: 'users', label: 'Users', title: 'Users, roles and privileges' });
  if (opened.keys != null) tools.push({ id: 'keys', label: 'Keys', title: 'Browse and edit the keys of a key-value server' });
  if (opened.documents != null) tools.push({ id: 'documents', label: 'Documents', title: 'Browse and edit the documents of a collection' });
  return tools;
}

/** The summary line of a statement without a result set: its command, what it changed and how long it took. */
export function resultSummary(r: Pick<QueryResult, 'command' | 'affected' | 'duration_ms'>, engine: string): string {
  const parts: string[] = [];
  if (r.command) parts.push(r.command);
  const counted = shownChangeCount(r.command, r.affected, engine);
  if (counted != null) parts.push(`${counted} ${counted === 1 ? 'row' : 'rows'} affected`);
  parts.push(`${r.duration_ms} ms`);
  return parts.join(' · ');
}

export { cancelInForce } from '../api/cancel';

type TxWord = 'begin' | 'commit' | 'rollback' | null;
/**
 * What a statement's text does to the transaction, where the words leave no doubt: a T-SQL BEGIN
 * without TRAN opens a block and Oracle's BEGIN a PL/SQL block, and ROLLBACK TO a savepoint keeps
 * the transaction, so none of them counts.
 */
export function txWord(statement: string, flavor: string): TxWord {
  // Read from the statement's code: the comments it was sent with say nothing.
  const code = statementCode(statement, flavor)[0];
  const t = (code ? statement.slice(code.from, code.to) : '').trim().replace(/;\s*$/, '').replace(/\s+/g, ' ').toUpperCase();
  const sqlserver = flavor === 'sqlserver';
  if (flavor !== 'oracle' && (sqlserver ? /^BEGIN (TRAN|TRANSACTION)\b/.test(t) : /^(BEGIN|START TRANSACTION)\b/.test(t))) return 'begin';
  if (/^COMMIT( WORK| TRAN| TRANSACTION)?$/.test(t) || (flavor === 'postgres' && /^END( WORK| TRANSACTION)?$/.test(t))) return 'commit';
  if (/^ROLLBACK( WORK| TRAN| TRANSACTION)?$/.test(t) || (flavor === 'postgres' && /^ABORT( WORK| TRANSACTION)?$/.test(t))) return 'rollback';
  return null;
}

/**
 * The sentence under a failed statement's error when the run rolled back the transaction it ran in:
 * which statements (numbered as the result tabs are) that took with it. `rolledBackFrom`: the index of
 * the statement that opened the transaction; `failedAt`: the index of the one that failed.
 */
export function scriptRollbackNote(rolledBackFrom: number | null, failedAt: number): string | null {
  if (rolledBackFrom == null) return null;
  const first = rolledBackFrom + 1;
  const last = failedAt;
  if (last < first) return "The script's transaction was rolled back.";
  return last === first
    ? `The script's transaction was rolled back: statement ${first} was undone.`
    : `The script's transaction was rolled back: statements ${first}-${last} were undone.`;
}

/**
 * Which outcomes of a run a ROLLBACK of the same run undid, and from which outcome on the run left a
 * transaction open. `openBefore`: a transaction was open when the run started; `openAfter`: the
 * answer says one is open now; `rolledBackFrom`: the run itself rolled back, after a failed statement,
 * the transaction its statement of that index opened. A transaction the words did not show opening is
 * taken to hold the whole run.
 */
export function runTransactions(statements: { text: string; failed: boolean }[], flavor: string, openBefore: boolean, openAfter: boolean,
  rolledBackFrom: number | null = null):
  { undone: boolean[]; openFrom: number | null } {
  const undone = statements.map(() => false);
  let from: number | null = openBefore ? 0 : null;
  statements.forEach((s, i) => {
    if (s.failed) return;
    const w = txWord(s.text, flavor);
    if (w === 'begin') from = i + 1;
    else if (w === 'commit') from = null;
    else if (w === 'rollback') {
      if (from != null) for (let j = from; j < i; j++) undone[j] = true;
      from = null;
    }
  });
  // The run rolled back the transaction its own BEGIN opened, after a failure: what ran from
  // that BEGIN on is undone too.
  if (rolledBackFrom != null) for (let j = rolledBackFrom; j < statements.length; j++) if (!statements[j].failed) undone[j] = true;
  return { undone, openFrom: openAfter ? from ?? 0 : null };
}

/**
 * The server's version as the query toolbar shows it: the product and its version number
 * ("PostgreSQL 15.18" of "PostgreSQL 15.18 (Debian 15.18-0+deb12u1) on x86_64-pc-linux-gnu, ..."), with an
 * edition named in parentheses after it,
 * the whole text when it has no number to end at.
 */
export function shortVersion(version: string): string {
  const words = version.trim().split(/\s+/);
  for (let i = 0; i < Math.min(words.length, 6); i++) {
    // A build number after a hyphen is part of the version: "Vertica 24.1.0-0".
    const n = /^v?\d+(?:\.\d+)*(?:-\d+)*(?![\w.])/.exec(words[i]) ?? /^v?\d+(?:\.\d+)*/.exec(words[i]);
    // An edition in parentheses right after the number stays: "Neo4j 5.26.0 (enterprise)".
    if (n) return [...words.slice(0, i), n[0], ...(n[0] === words[i] && /^\([A-Za-z]+\)$/.test(words[i + 1] ?? '') ? [words[i + 1]] : [])].join(' ');
  }
  return version;
}
