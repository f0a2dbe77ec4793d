// The editor's own statement splitter, used to find the statement at the caret
// while the back end's analysis is not at hand. It follows the back end's rules
// for where a statement ends: ";" outside strings, quoted names and comments,
// routine bodies that only a batch separator ends, line-based languages. Offsets
// are UTF-16 units, the editor's positions.

export interface Span {
  from: number;
  to: number;
}

type Kind = 'ws' | 'comment' | 'word' | 'quoted' | 'string' | 'semi' | 'open' | 'close' | 'symbol';
interface Token { from: number; to: number; kind: Kind }

const isWs = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';
const isIdent = (c: string) => /[A-Za-z0-9_$]/.test(c) || c.charCodeAt(0) >= 0x80;
const isTag = (c: string) => /[A-Za-z0-9_]/.test(c) || c.charCodeAt(0) >= 0x80;

const BACKSLASH_STRINGS = new Set(['mysql', 'clickhouse', 'snowflake', 'bigquery', 'mongodb', 'redis', 'cypher', 'query_dsl']);
const NESTED_COMMENTS = new Set(['postgres', 'sqlserver', 'duckdb', 'vertica']);
const DOLLAR_QUOTES = new Set(['postgres', 'duckdb', 'vertica']);
const SLASH_COMMENTS = new Set(['snowflake', 'mongodb', 'cql', 'cypher', 'query_dsl']);
const HASH_COMMENTS = new Set(['mysql', 'clickhouse', 'bigquery']);
const NO_DASH_COMMENTS = new Set(['mongodb', 'cypher', 'redis', 'query_dsl']);

/** End of a quoted form opened at `at` by `q`. */
function quoted(text: string, at: number, q: string, backslash: boolean): number {
  let i = at + 1;
  while (i < text.length) {
    const c = text[i];
    if (backslash && c === '\\') { i += 2; continue; }
    if (c === q) {
      if (text[i + 1] === q) { i += 2; continue; }
      return i + 1;
    }
    i += 1;
  }
  return text.length;
}

function blockComment(text: string, at: number, nested: boolean): number {
  let depth = 1;
  let i = at + 2;
  while (i < text.length) {
    if (nested && text.startsWith('/*', i)) { depth += 1; i += 2; continue; }
    if (text.startsWith('*/', i)) {
      depth -= 1;
      i += 2;
      if (depth === 0) return i;
      continue;
    }
    i += 1;
  }
  return text.length;
}

function lineEnd(text: string, at: number): number {
  const n = text.indexOf('\n', at);
  return n < 0 ? text.length : n;
}

export function tokenize(text: string, flavor: string): Token[] {
  const out: Token[] = [];
  const bs = BACKSLASH_STRINGS.has(flavor);
  let p = 0;
  while (p < text.length) {
    const c = text[p];
    const c2 = text[p + 1] ?? '';
    let end = p + 1;
    let kind: Kind = 'symbol';
    if (isWs(c)) {
      while (end < text.length && isWs(text[end])) end += 1;
      kind = 'ws';
    } else if (c === ';') kind = 'semi';
    else if (c === '(') kind = 'open';
    else if (c === ')') kind = 'close';
    else if (c === '-' && c2 === '-' && !NO_DASH_COMMENTS.has(flavor)
      && (flavor !== 'mysql' || p + 2 >= text.length || isWs(text[p + 2]))) {
      end = lineEnd(text, p); kind = 'comment';
    } else if (c === '/' && c2 === '*' && flavor !== 'redis') {
      end = blockComment(text, p, NESTED_COMMENTS.has(flavor)); kind = 'comment';
    } else if (c === '/' && c2 === '/' && SLASH_COMMENTS.has(flavor)) {
      end = lineEnd(text, p); kind = 'comment';
    } else if (c === '#' && HASH_COMMENTS.has(flavor)) {
      end = lineEnd(text, p); kind = 'comment';
    } else if (c === "'" && flavor !== 'query_dsl') {
      end = quoted(text, p, "'", bs); kind = 'string';
    } else if (c === '"') {
      // Where a double quote opens a string or a name changes nothing for splitting.
      end = quoted(text, p, '"', bs && flavor !== 'snowflake'); kind = 'quoted';
    } else if (c === '`' && ['mysql', 'clickhouse', 'sqlite', 'bigquery', 'cypher', 'mongodb'].includes(flavor)) {
      end = quoted(text, p, '`', flavor === 'clickhouse' || flavor === 'bigquery' || flavor === 'mongodb'); kind = 'quoted';
    } else if (c === '[' && (flavor === 'sqlserver' || flavor === 'sqlite')) {
      end = quoted(text, p, ']', false); kind = 'quoted';
    } else if ((c === 'E' || c === 'e') && c2 === "'" && DOLLAR_QUOTES.has(flavor)) {
      end = quoted(text, p + 1, "'", true); kind = 'string';
    } else if (c === '$' && (DOLLAR_QUOTES.has(flavor) || flavor === 'snowflake' || flavor === 'cql')) {
      let t = p + 1;
      if (flavor === 'postgres' || flavor === 'duckdb' || flavor === 'vertica') {
        if (/[0-9]/.test(c2)) {
          while (t < text.length && /[0-9]/.test(text[t])) t += 1;
          end = t; kind = 'symbol';
        } else {
          while (t < text.length && isTag(text[t])) t += 1;
          if (text[t] === '$') {
            const open = text.slice(p, t + 1);
            const close = text.indexOf(open, t + 1);
            end = close < 0 ? text.length : close + open.length;
            kind = 'string';
          }
        }
      } else if (c2 === '$') {
        const close = text.indexOf('$$', p + 2);
        end = close < 0 ? text.length : close + 2;
        kind = 'string';
      }
    } else if (isIdent(c) && !/[0-9]/.test(c) && c !== '$') {
      while (end < text.length && (isIdent(text[end]) || (flavor === 'oracle' && text[end] === '#'))) end += 1;
      kind = 'word';
    } else if (/[0-9]/.test(c)) {
      while (end < text.length && /[0-9.A-Fa-fXx_]/.test(text[end])) end += 1;
    } else if (c === '@' && flavor === 'sqlserver') {
      while (end < text.length && (isIdent(text[end]) || text[end] === '@')) end += 1;
      kind = 'word';
    } else if (c.charCodeAt(0) >= 0xd800 && c.charCodeAt(0) < 0xdc00) {
      end = p + 2;
    }
    out.push({ from: p, to: Math.min(end, text.length), kind });
    p = Math.min(end, text.length);
  }
  return out;
}

const upper = (text: string, t: Token) => text.slice(t.from, t.to).toUpperCase();

/** True when the token stands alone on its line (a trailing "--" comment allowed). */
function aloneOnLine(text: string, t: Token): boolean {
  const lineStart = text.lastIndexOf('\n', t.from - 1) + 1;
  if (text.slice(lineStart, t.from).trim() !== '') return false;
  const rest = text.slice(t.to, lineEnd(text, t.to)).trim();
  return rest === '' || rest.startsWith('--');
}

// Texts this program reads itself (the Redis and MongoDB shell lines, the Elasticsearch console) keep their
// comments out: they are the editor's notes. DynamoDB refuses a statement holding a comment. Every other
// server reads its own comments.
const NO_SENT_COMMENTS = new Set(['redis', 'mongodb', 'query_dsl', 'partiql']);
// Servers that take one closing ";" after a single statement: there the comment after it on its line goes
// with the statement, and the ";" with it.
const CLOSING_SEMICOLON = new Set(['postgres', 'mysql', 'sqlserver', 'sqlite', 'duckdb']);

/** A statement: its first and last significant token, and the ";" that ended it. */
interface Body { first: number; last: number; semi: number | null }

/** The statements of a script as typed, as the back end sends them: each with the comments directly before
 * it (no blank line between, none left on the line of the statement before) and those after its last token
 * on that line, past its ";" where the server takes one. A comment of its own lines between statements goes
 * with neither. Offsets are the editor's. */
export function splitStatements(text: string, flavor: string): Span[] {
  const tokens = tokenize(text, flavor);
  const bodies = statementBodies(text, flavor, tokens);
  if (NO_SENT_COMMENTS.has(flavor)) return bodies.map((b) => ({ from: tokens[b.first].from, to: tokens[b.last].to }));
  const lf = (t: Token) => t.kind === 'ws' && text.slice(t.from, t.to).includes('\n');
  const blank = (t: Token) => t.kind === 'ws' && (text.slice(t.from, t.to).match(/\n/g) ?? []).length >= 2;
  const spans: Span[] = [];
  let floor = 0;
  for (const b of bodies) {
    // Before: back to a blank line, code, or what the statement before took.
    let a = b.first;
    let j = b.first;
    let fresh = false;
    while (j > floor) {
      const t = tokens[j - 1];
      if (t.kind === 'ws') {
        if (blank(t)) { fresh = true; break; }
      } else if (t.kind === 'comment') a = j - 1;
      else break;
      j -= 1;
    }
    if (!fresh && j > 0 && a < b.first && tokens.slice(a, b.first).some(lf)) {
      // Comments still on the line of the code before, with the statement on a later line, close that line.
      const br = tokens.findIndex((t, i) => i >= j && i < b.first && lf(t));
      const c = tokens.findIndex((t, i) => i > br && i < b.first && t.kind === 'comment');
      a = c < 0 ? b.first : c;
    }
    // After: the comments on its last line, and past its ";" those that end that line.
    let e = b.last;
    let k = b.last + 1;
    let crossed = false;
    for (; k < tokens.length; k++) {
      const t = tokens[k];
      if (t.kind === 'ws') { if (lf(t)) { crossed = true; break; } } else if (t.kind === 'comment') e = k;
      else break;
    }
    if (!crossed && b.semi === k && CLOSING_SEMICOLON.has(flavor)) {
      let after = -1;
      for (let i = k + 1; i < tokens.length; i++) {
        const t = tokens[i];
        if (t.kind === 'ws') { if (lf(t)) break; } else if (t.kind === 'comment') after = i;
        else { after = -1; break; }
      }
      if (after >= 0) e = after;
    }
    floor = e + 1;
    spans.push({ from: tokens[a].from, to: tokens[e].to });
  }
  return spans;
}

/** The statements of a script, as the editor's offsets of their first and last significant tokens: what
 * each statement is read by. */
export function statementCode(text: string, flavor: string): Span[] {
  const tokens = tokenize(text, flavor);
  return statementBodies(text, flavor, tokens).map((b) => ({ from: tokens[b.first].from, to: tokens[b.last].to }));
}

function statementBodies(text: string, flavor: string, tokens: Token[]): Body[] {
  const bodies: Body[] = [];
  let piece: number[] = [];
  let words: string[] = [];
  let block = false;
  let depth = 0;
  let batch = false;
  let bracket = 0;
  const significant = (t: Token) => t.kind !== 'ws' && t.kind !== 'comment';
  const cut = (semi: number | null = null) => {
    const sig = piece.filter((i) => significant(tokens[i]));
    if (sig.length) bodies.push({ first: sig[0], last: sig[sig.length - 1], semi });
    piece = [];
    words = [];
    block = false;
    depth = 0;
    batch = false;
    bracket = 0;
  };
  const next = (i: number) => {
    for (let j = i + 1; j < tokens.length; j++) if (significant(tokens[j])) return tokens[j];
    return undefined;
  };
  const prev = (i: number) => {
    for (let j = i - 1; j >= 0; j--) if (significant(tokens[j])) return tokens[j];
    return undefined;
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    const tx = text.slice(t.from, t.to);
    if (flavor === 'mongodb') {
      if (t.kind === 'open' || tx === '[' || tx === '{') bracket += 1;
      if (t.kind === 'close' || tx === ']' || tx === '}') bracket -= 1;
    }
    if (t.kind === 'ws') {
      if (flavor === 'redis' && tx.includes('\n')) { cut(); continue; }
      if (flavor === 'mongodb' && bracket <= 0 && tx.includes('\n')) {
        const p = prev(i);
        const n = next(i);
        const cont = (x: Token | undefined) => !!x && x.kind === 'symbol' && '+,.:=?'.includes(text.slice(x.from, x.to));
        if (p && n && !cont(p) && !cont(n)) { cut(); continue; }
      }
      piece.push(i);
      continue;
    }
    if (t.kind === 'semi') {
      if (flavor === 'mongodb' ? bracket <= 0 : flavor !== 'redis' && flavor !== 'query_dsl' && !block && depth === 0 && !batch) {
        cut(i);
        continue;
      }
      piece.push(i);
      continue;
    }
    // Batch separators on a line of their own.
    if ((flavor === 'sqlserver' && t.kind === 'word' && tx.toUpperCase() === 'GO' && aloneOnLine(text, t))
      || (flavor === 'oracle' && tx === '/' && aloneOnLine(text, t))) {
      cut();
      continue;
    }
    piece.push(i);
    if (t.kind !== 'word') continue;
    const w = tx.toUpperCase();
    if (words.length < 6) {
      words.push(w);
      if ((flavor === 'oracle' || flavor === 'sqlserver') && !block) {
        const s = words.filter((x) => !['OR', 'REPLACE', 'EDITIONABLE', 'NONEDITIONABLE', 'EDITIONING'].includes(x));
        if (flavor === 'oracle') {
          block = s[0] === 'BEGIN' || s[0] === 'DECLARE'
            || (s[0] === 'CREATE' && ['TYPE', 'PACKAGE', 'TRIGGER', 'LIBRARY', 'FUNCTION', 'PROCEDURE'].includes(s[1]));
        } else if (s.length >= 3 && s[1] === 'ALTER' && (s[0] === 'ALTER' || s[0] === 'CREATE')) {
          block = ['PROC', 'PROCEDURE', 'TRIGGER', 'FUNCTION'].includes(s[2]);
        } else if (s.length >= 2 && (s[0] === 'ALTER' || s[0] === 'CREATE')) {
          block = ['PROC', 'PROCEDURE', 'TRIGGER', 'FUNCTION'].includes(s[1]);
        }
      }
    }
    const n = next(i);
    const nw = n && n.kind === 'word' ? upper(text, n) : '';
    if (flavor === 'sqlite') {
      if (words[0] === 'CREATE' && words.slice(0, 3).includes('TRIGGER')) {
        if (w === 'BEGIN' || w === 'CASE') depth += 1;
        if (w === 'END') depth = Math.max(0, depth - 1);
      }
    } else if (flavor === 'mysql') {
      const rest = words.slice(1).filter((x) => !['OR', 'REPLACE', 'DEFINER', 'AGGREGATE', 'CURRENT_USER'].includes(x));
      if (words[0] === 'CREATE' && ['EVENT', 'TRIGGER', 'FUNCTION', 'PROCEDURE'].includes(rest[0])) {
        const p = prev(i);
        if (w === 'BEGIN') depth += 1;
        if (w === 'CASE' && !(p && upper(text, p) === 'END')) depth += 1;
        if (w === 'END' && !['IF', 'LOOP', 'WHILE', 'REPEAT'].includes(nw)) depth = Math.max(0, depth - 1);
      }
    } else if (flavor === 'sqlserver') {
      if (w === 'BEGIN' && !['TRAN', 'TRANSACTION', 'DISTRIBUTED', 'DIALOG', 'CONVERSATION'].includes(nw)) depth += 1;
      if (w === 'CASE') depth += 1;
      if (w === 'END' && nw !== 'CONVERSATION') depth = Math.max(0, depth - 1);
    } else if (flavor === 'cql') {
      if (w === 'BATCH' && words[0] === 'BEGIN' && words.length <= 3) batch = true;
      if (w === 'APPLY') batch = false;
    }
  }
  cut();
  return bodies;
}
