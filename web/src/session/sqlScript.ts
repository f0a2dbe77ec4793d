// Helpers over the editor's script text: which text to run, and where a
// statement's error position lands in the script.

export interface RunTarget {
  sql: string;
  /** Offset of `sql` in the editor's document. */
  offset: number;
}

/** The selection when there is one (not only white space), else the whole script. */
export function runTarget(doc: string, from: number, to: number): RunTarget {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  if (hi > lo && doc.slice(lo, hi).trim() !== '') return { sql: doc.slice(lo, hi), offset: lo };
  return { sql: doc, offset: 0 };
}

/** Consoles whose requests end with their line or body, not with a terminator. */
const OPEN_ENDED = new Set(['query_dsl', 'redis', 'mongodb']);

export interface StatementSpan {
  from: number;
  to: number;
}

/**
 * The statement the caret stands on, from the splitter's statement bounds:
 * - inside a statement (its ends included): that statement;
 * - after a statement on the same line (after its ";" or in a comment that
 *   follows it): that statement;
 * - on a non-blank line above a statement with no blank line between (a
 *   comment heading it, the indentation before it): the statement below;
 * - anywhere else (a blank line, a comment set apart by blank lines): none,
 *   so that nothing runs that the caret does not point at.
 */
export function statementAt(doc: string, spans: StatementSpan[], caret: number, openEnded = false): StatementSpan | null {
  let before: StatementSpan | null = null;
  let after: StatementSpan | null = null;
  for (const s of spans) {
    if (caret >= s.from && caret <= s.to) return s;
    if (s.to < caret) before = s;
    else if (s.from > caret && !after) after = s;
  }
  if (before && !doc.slice(before.to, caret).includes('\n')) return before;
  // A request that no terminator ends is followed by the line its last Enter opened: a caret left on
  // that empty last line still means the request above.
  if (openEnded && before && /^[ \t\r]*\n[ \t\r]*$/.test(doc.slice(before.to, caret)) && doc.slice(caret).trim() === '') return before;
  if (after) {
    const lineStart = doc.lastIndexOf('\n', caret - 1) + 1;
    const lineEndAt = doc.indexOf('\n', caret);
    const line = doc.slice(lineStart, lineEndAt < 0 ? doc.length : lineEndAt);
    const between = doc.slice(caret, after.from);
    // A blank line between the caret and the statement sets them apart.
    if (line.trim() !== '' && !/\n[ \t\r\f]*\n/.test(between)) return after;
  }
  return null;
}

/**
 * What a run sends: the selection, exactly; else the statement at the caret; else nothing. `flavor` says
 * whether statements end without a terminator, where the empty last line below one still points at it.
 */
export function statementTarget(doc: string, spans: StatementSpan[], from: number, to: number, flavor = ''): RunTarget | null {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  if (hi > lo && doc.slice(lo, hi).trim() !== '') return { sql: doc.slice(lo, hi), offset: lo };
  const s = statementAt(doc, spans, hi, OPEN_ENDED.has(flavor));
  return s ? { sql: doc.slice(s.from, s.to), offset: s.from } : null;
}

/**
 * The result status line: rows loaded and "more available" while the result
 * pages, the total once complete, "0 rows" for an empty result, then the
 * statement's time; once further pages were fetched, the time of all of them
 * with the first page's beside it.
 */
export function statusLine(rows: number, hasMore: boolean, durationMs: number | null, pagedMs?: number): string {
  const n = `${rows.toLocaleString('en-US')} row${rows === 1 ? '' : 's'}`;
  const counts = hasMore ? `${n} loaded · more available` : n;
  if (durationMs == null) return counts;
  const ms = (v: number) => `${v.toLocaleString('en-US')} ms`;
  if (pagedMs == null) return `${counts} · ${ms(durationMs)}`;
  return `${counts} · ${ms(durationMs + pagedMs)} in all (first page ${ms(durationMs)})`;
}

/** A statement's text cut to one line for summaries and dialogs. */
export function statementPreview(sql: string, max = 120): string {
  const one = sql.replace(/\s+/g, ' ').trim();
  return one.length > max ? `${one.slice(0, max - 1)}…` : one;
}

/** The 1-based line and column of a UTF-16 offset. */
export function lineColumn(doc: string, at: number): { line: number; column: number } {
  const upto = doc.slice(0, Math.max(0, Math.min(at, doc.length)));
  const lastNl = upto.lastIndexOf('\n');
  return { line: (upto.match(/\n/g)?.length ?? 0) + 1, column: at - lastNl };
}

/** Index of the UTF-16 unit that holds the given code point index of `text`. */
export function codePointToUnit(text: string, cp: number): number {
  let unit = 0;
  let n = 0;
  while (unit < text.length && n < cp) {
    const c = text.codePointAt(unit)!;
    unit += c > 0xffff ? 2 : 1;
    n += 1;
  }
  return unit;
}

/**
 * How an engine counts an error's position inside the failing statement.
 * PostgreSQL-family servers report a 1-based character number; SQLite reports
 * the 0-based UTF-16 offset of the fault.
 */
export interface PositionStyle {
  base: 0 | 1;
  unit: 'codepoint' | 'utf16';
}

export const SERVER_POSITION: PositionStyle = { base: 1, unit: 'codepoint' };
export const OFFSET_POSITION: PositionStyle = { base: 0, unit: 'utf16' };

/** The position style of a session's query language. */
export function positionStyle(flavor: string): PositionStyle {
  return flavor === 'sqlite' ? OFFSET_POSITION : SERVER_POSITION;
}

/**
 * The document range to mark for an error. `from`/`to` bound the statement in
 * the text that ran (UTF-16 units); `position` is counted inside the statement
 * as `style` says, or null (then the whole statement is marked).
 */
export function errorRange(
  ranText: string, offset: number, from: number, to: number, position: number | null,
  style: PositionStyle = SERVER_POSITION,
): { from: number; to: number } {
  const start = Math.min(from, ranText.length);
  const end = Math.max(start, Math.min(to, ranText.length));
  const whole = { from: offset + start, to: offset + end };
  if (position == null || position < style.base) return whole;
  const stmt = ranText.slice(start, end);
  const index = position - style.base;
  const at = start + (style.unit === 'codepoint' ? codePointToUnit(stmt, index) : Math.min(index, stmt.length));
  if (at >= end) return whole;
  // Mark the word at the position (at least one character).
  let stop = at;
  while (stop < end && /[\w$."]/.test(ranText[stop])) stop += 1;
  return { from: offset + at, to: offset + Math.max(stop, at + 1) };
}

/** Statements whose row count means something even when it is zero ("DELETE · 0 rows affected"). */
const ROW_WRITES = new Set(['INSERT', 'UPDATE', 'DELETE', 'MERGE', 'REPLACE', 'UPSERT', 'COPY']);

/**
 * The changed-row count worth showing, or null. A zero count of a statement that changes no rows (CREATE,
 * COMMIT, SET) says nothing; a graph engine's updates are counted by kind in its notices ("30 nodes
 * created, 90 properties set"), so their sum is not shown as rows.
 */
export function shownChangeCount(command: string | undefined, affected: number | null, engine: string): number | null {
  if (affected == null || engine === 'neo4j') return null;
  return affected > 0 || ROW_WRITES.has((command ?? '').toUpperCase()) ? affected : null;
}

/** The label of a statement's tab: its command and row or change count. */
export function outcomeLabel(index: number, command: string | undefined, rows: number | null, affected: number | null, engine = ''): string {
  const n = index + 1;
  if (!command) return `${n}`;
  const counted = rows == null ? shownChangeCount(command, affected, engine) : null;
  if (counted != null) return `${n} · ${command} ${counted}`;
  return `${n} · ${command}`;
}
