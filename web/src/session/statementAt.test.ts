import { describe, expect, it } from 'vitest';
import { splitStatements } from './splitter';
import { outcomeLabel, statementTarget, statusLine } from './sqlScript';

/** The text a run at the caret (marked by "|") sends, or null. */
function runAt(marked: string, flavor = 'postgres'): string | null {
  const caret = marked.indexOf('|');
  const doc = marked.slice(0, caret) + marked.slice(caret + 1);
  return statementTarget(doc, splitStatements(doc, flavor), caret, caret, flavor)?.sql ?? null;
}

describe('the request at the caret in a console without terminators', () => {
  const search = 'GET /i/_search\n{\n  "size": 1\n}';
  it.each([
    ['query_dsl', 'on the empty last line below a request', `${search}\n|`, search],
    ['query_dsl', 'on that line after blanks', `${search}\n  |`, search],
    ['query_dsl', 'below a request without a body', 'GET /_cat/indices\n|', 'GET /_cat/indices'],
    ['query_dsl', 'a blank line further down', `${search}\n\n|`, null],
    ['redis', 'on an empty line with text below it', 'GET a\n|\nGET b', null],
    ['redis', 'below the last command', 'SET a 1\nGET a\n|', 'GET a'],
    ['mongodb', 'below the last call', 'db.users.find({})\n|', 'db.users.find({})'],
    // A statement ends with its ";": the line below belongs to none.
    ['postgres', 'below a SQL statement', 'select 1;\n|', null],
  ])('%s: %s', (flavor, _name, marked, sql) => {
    expect(runAt(marked, flavor)).toBe(sql);
  });
});

describe('the statement at the caret', () => {
  it.each([
    ['inside the first of two', 'sel|ect 1;\nupdate t set a = 1 where b = 2;', 'select 1'],
    ['at the start of a statement', '|select 1;\nselect 2;', 'select 1'],
    ['right after the ";"', 'select 1;|\nselect 2;', 'select 1'],
    ['between two on one line, after the first', 'select 1; | select 2;', 'select 1'],
    ['in the comment after a statement', 'select 1; -- one|\nselect 2;', 'select 1; -- one'],
    ['on the second of two', 'select 1;\nselect |2;', 'select 2'],
    ['on a blank line between two', 'select 1;\n|\nselect 2;', null],
    ['on a blank line after the last', 'select 1;\n\n|', null],
    ['in the indentation before a statement', 'select 1;\n\n  |  select 2;', 'select 2'],
    ['inside a string holding a ";"', "select 'a;|b' as x;\nselect 2;", "select 'a;b' as x"],
    ['after a string holding a ";"', "select 'a;b', 3|;\nselect 2;", "select 'a;b', 3"],
    ['inside a quoted name holding a ";"', 'select 1 as "a;|b";\nselect 2;', 'select 1 as "a;b"'],
    ['in a comment heading a statement', 'select 1;\n\n-- the users|\nselect * from users;', '-- the users\nselect * from users'],
    ['in a comment set apart by blank lines', 'select 1;\n\n-- notes|\n\nselect 2;', null],
    ['in a comment inside a statement', 'select 1, /* a;| b */ 2;\nselect 3;', 'select 1, /* a; b */ 2'],
    ['in a ";" inside a line comment', 'select 1 -- a;| b\n, 2;\nselect 3;', 'select 1 -- a; b\n, 2'],
    ['in a dollar-quoted body', "create function f() returns int as $$ select 1;| $$ language sql;\nselect 2;",
      'create function f() returns int as $$ select 1; $$ language sql'],
    ['in an empty text', '|', null],
  ])('%s', (_name, marked, sql) => {
    expect(runAt(marked)).toBe(sql);
  });

  it.each([
    ['a MySQL string with an escaped quote', "select 'it\\'s;|' ;\nselect 2;", 'mysql', "select 'it\\'s;'"],
    ['a SQLite trigger body', 'create trigger t after insert on a begin update b set c = 1;| end;\nselect 1;', 'sqlite',
      'create trigger t after insert on a begin update b set c = 1; end'],
    ['a SQL Server batch', 'create procedure p as begin select 1; sel|ect 2; end\nGO\nselect 3', 'sqlserver',
      'create procedure p as begin select 1; select 2; end'],
  ])('%s', (_name, marked, flavor, sql) => {
    expect(runAt(marked, flavor)).toBe(sql);
  });

  it('runs exactly the selection when there is one', () => {
    const doc = 'select 1; select 2; select 3;';
    expect(statementTarget(doc, splitStatements(doc, 'postgres'), 10, doc.length)).toEqual({ sql: 'select 2; select 3;', offset: 10 });
  });
});

describe('the statement splitter', () => {
  it.each([
    ['SELECT 1; SELECT 2', 'postgres', ['SELECT 1', 'SELECT 2']],
    [';;  -- c\n;', 'postgres', []],
    ['  SELECT 1 -- note\n;', 'postgres', ['SELECT 1 -- note']],
    ["select 'a;b'; select 2", 'sqlite', ["select 'a;b'", 'select 2']],
    ['/* a /* b; */ c; */ select 1', 'postgres', ['/* a /* b; */ c; */ select 1']],
    ['SET a 1\nGET a', 'redis', ['SET a 1', 'GET a']],
    ['BEGIN\n  x := 1;\nEND;\n/\nSELECT 1 FROM dual', 'oracle', ['BEGIN\n  x := 1;\nEND;', 'SELECT 1 FROM dual']],
  ])('%j in %s', (text, flavor, parts) => {
    expect(splitStatements(text, flavor).map((s) => text.slice(s.from, s.to))).toEqual(parts);
  });
  // What a run sends is the statement as typed: the back end's analysis gives the same bounds.
  it.each([
    ['/* lead-tag */ select pg_sleep(2) -- tail-tag', 'postgres', ['/* lead-tag */ select pg_sleep(2) -- tail-tag']],
    ['/*+ SeqScan(t) */\nselect * from t;  -- tag\n-- apart\n\nselect 2 /* t2 */', 'postgres',
      ['/*+ SeqScan(t) */\nselect * from t;  -- tag', 'select 2 /* t2 */']],
    ['select 1; /* hint */ select 2', 'postgres', ['select 1', '/* hint */ select 2']],
    ['select 1;\n-- the end\n', 'postgres', ['select 1']],
    ['-- only\n/* comments */', 'postgres', []],
    ['# tag\nSELECT 1; # tail\nSELECT 2', 'mysql', ['# tag\nSELECT 1; # tail', 'SELECT 2']],
    ['-- t\nSELECT 1 -- x\nGO\nSELECT 2', 'sqlserver', ['-- t\nSELECT 1 -- x', 'SELECT 2']],
    ['/* t */ SELECT 1 FROM dual; -- x\nSELECT 2 FROM dual', 'oracle', ['/* t */ SELECT 1 FROM dual', 'SELECT 2 FROM dual']],
    ['// t\ndb.c.find()', 'mongodb', ['db.c.find()']],
  ])('keeps the comments of %j in %s', (text, flavor, parts) => {
    expect(splitStatements(text, flavor).map((s) => text.slice(s.from, s.to))).toEqual(parts);
  });
  it('runs the statement at the caret with its comments', () => {
    expect(runAt('select 0;\n/* lead-tag */ select pg_|sleep(2); -- tail-tag\nselect 3;')).toBe('/* lead-tag */ select pg_sleep(2); -- tail-tag');
  });
  it('counts offsets in UTF-16 units', () => {
    expect(splitStatements("SELECT '😀'; SELECT 1", 'postgres')[1].from).toBe(13);
  });
});

describe('the status line', () => {
  it.each([
    [0, false, 3, '0 rows · 3 ms'],
    [1, false, null, '1 row'],
    [500, true, 12, '500 rows loaded · more available · 12 ms'],
    [50000, false, 1234, '50,000 rows · 1,234 ms'],
  ] as const)('%d rows, more %s', (rows, more, ms, text) => {
    expect(statusLine(rows, more, ms)).toBe(text);
  });
  it.each([
    [50000, false, 12, 1990, '50,000 rows · 2,002 ms in all (first page 12 ms)'],
    [1500, true, 5, 0, '1,500 rows loaded · more available · 5 ms in all (first page 5 ms)'],
  ] as const)('after fetching more: %d rows', (rows, more, ms, paged, text) => {
    expect(statusLine(rows, more, ms, paged)).toBe(text);
  });
});

describe('the label of a statement\'s tab', () => {
  it.each([
    ['oracle', 'COMMIT', null, 0, '2 · COMMIT'],
    ['postgres', 'CREATE', null, 0, '2 · CREATE'],
    ['postgres', 'DELETE', null, 0, '2 · DELETE 0'],
    ['postgres', 'UPDATE', null, 7, '2 · UPDATE 7'],
    ['postgres', 'SELECT', 3, null, '2 · SELECT'],
    ['neo4j', 'UNWIND', null, 120, '2 · UNWIND'],
    ['postgres', undefined, null, null, '2'],
  ] as const)('%s %s', (engine, command, rows, affected, label) => {
    expect(outcomeLabel(1, command, rows, affected, engine)).toBe(label);
  });
});
