import { describe, expect, it } from 'vitest';
import { cancelInForce, completionSchema, engineTools, outcomeStatement, passwordChange, reasonStatements, resultSummary, runTransactions, scriptRollbackNote, sentences, shortVersion } from './sessionLogic';

describe('the statements a confirmation reason is about', () => {
  const doc = 'select 1;\n\ndelete from a where id = 1;\ndelete from b;\n-- where\ndrop table c;\nupdate d set x = 1';
  const ran = { sql: doc, offset: 0, doc, mode: 'script' as const };
  it.each([
    ['DELETE without WHERE removes every row.', [{ line: 4, text: 'delete from b' }]],
    ['DROP removes the object and all of its data.', [{ line: 6, text: 'drop table c' }]],
    ['UPDATE without WHERE changes every row.', [{ line: 7, text: 'update d set x = 1' }]],
    ['This changes data on the production connection Sales.', [
      { line: 3, text: 'delete from a where id = 1' }, { line: 4, text: 'delete from b' },
      { line: 6, text: 'drop table c' }, { line: 7, text: 'update d set x = 1' }]],
    ['A reason without statements.', []],
  ])('%s', (reason, statements) => {
    expect(reasonStatements(reason, ran, 'postgres')).toEqual(statements);
  });
  it('counts lines in the whole editor when a part of it ran', () => {
    const whole = 'select 1;\nselect 2;\ntruncate t;';
    const at = whole.indexOf('truncate');
    expect(reasonStatements('TRUNCATE removes every row.', { sql: 'truncate t', offset: at, doc: whole, mode: 'statement' }, 'postgres'))
      .toEqual([{ line: 3, text: 'truncate t' }]);
  });
});

describe('the password a connection editor sends', () => {
  it.each([
    ['save', 'pw', true, false, { action: 'set', value: 'pw' }],
    ['save', '', true, true, { action: 'keep' }],
    ['save', '', false, true, { action: 'clear' }],
    ['save', 'pw', false, true, { action: 'clear' }],
    ['save', 'pw', false, false, { action: 'keep' }],
    ['test', 'pw', false, false, { action: 'set', value: 'pw' }],
    ['test', '', false, true, { action: 'keep' }],
  ] as const)('%s typed %j, save %s, stored %s', (what, typed, save, stored, change) => {
    expect(passwordChange(what, typed, save, stored)).toEqual(change);
  });
});

describe('the completion list of a schema model', () => {
  const ref = (schema: string | null, name: string) => ({ kind: 'table', database: 'db', schema, name });
  it('nests tables under their schemas and makes the usual schema the default', () => {
    const c = completionSchema({
      tables: [
        { object: ref('public', 'items'), columns: [{ name: 'id', data_type: 'integer', nullable: false, primary_key: true }] },
        { object: ref('audit', 'log'), columns: [] },
      ],
      foreign_keys: [],
      truncated: false,
    }, 'postgres');
    expect(c.defaultSchema).toBe('public');
    expect(c.namespace).toEqual({ public: { items: [{ label: 'id', type: 'property', detail: 'integer' }] }, audit: { log: [] } });
  });
  it('keeps tables without a schema at the top', () => {
    const c = completionSchema({ tables: [{ object: ref(null, 't'), columns: [] }], foreign_keys: [], truncated: false }, 'sqlite');
    expect(c).toEqual({ namespace: { t: [] }, defaultSchema: undefined });
  });
});

describe('error text as sentences', () => {
  it.each([
    [['password authentication failed for user "zv"', 'Check the username and password.'], 'password authentication failed for user "zv". Check the username and password.'],
    [['Done.', null, '', 'Hint: try again'], 'Done. Hint: try again.'],
    [[], ''],
  ])('%j', (parts, text) => {
    expect(sentences(...parts)).toBe(text);
  });
});

describe('the statement an outcome came from', () => {
  // Outcome bounds count in the text that ran, which for a selection is not the editor's whole text.
  const doc = '-- report\nselect 1;\n  select id,\n  name from t ;\nselect 3';
  const selected = doc.indexOf('select id');
  it.each([
    ['the second statement of a script', { sql: doc, offset: 0 }, { from: doc.indexOf('  select id'), to: doc.indexOf(' ;') }, 'select id,\n  name from t'],
    ['a selection run alone', { sql: doc.slice(selected, doc.indexOf(' ;')), offset: selected }, { from: 0, to: doc.indexOf(' ;') - selected }, 'select id,\n  name from t'],
    ['the last statement without a semicolon', { sql: doc, offset: 0 }, { from: doc.lastIndexOf('select'), to: doc.length }, 'select 3'],
  ])('%s', (_name, r, o, want) => {
    expect(outcomeStatement({ ...r, doc, mode: 'statement' }, o)).toBe(want);
  });
});

describe('the tools a session offers', () => {
  const none = { capabilities: {}, users: null, keys: null, documents: null };
  it.each([
    ['SQLite', none, []],
    ['PostgreSQL', { ...none, capabilities: { monitoring: true }, users: {} }, ['monitor', 'users']],
    ['Redis', { ...none, capabilities: { monitoring: true }, keys: { databases: 16 } }, ['monitor', 'keys']],
    ['MongoDB', { ...none, capabilities: { monitoring: true }, documents: {} }, ['monitor', 'documents']],
    ['absent fields', { capabilities: { monitoring: false } }, []],
  ])('%s', (_name, opened, ids) => expect(engineTools(opened as never).map((t) => t.id)).toEqual(ids));
});

describe('the summary line of a statement without rows', () => {
  it.each([
    ['postgres', 'CREATE', 0, 'CREATE · 4 ms'],
    ['oracle', 'COMMIT', 0, 'COMMIT · 4 ms'],
    ['mysql', 'SET', 0, 'SET · 4 ms'],
    ['postgres', 'DELETE', 0, 'DELETE · 0 rows affected · 4 ms'],
    ['postgres', 'update', 0, 'update · 0 rows affected · 4 ms'],
    ['postgres', 'INSERT', 1, 'INSERT · 1 row affected · 4 ms'],
    ['sqlite', 'UPDATE', 2000, 'UPDATE · 2000 rows affected · 4 ms'],
    // A count the server gives for another verb is still news.
    ['mysql', 'ALTER', 12, 'ALTER · 12 rows affected · 4 ms'],
    ['postgres', 'UPDATE', null, 'UPDATE · 4 ms'],
    // The graph engine counts nodes, relationships and properties in its notices instead.
    ['neo4j', 'UNWIND', 120, 'UNWIND · 4 ms'],
    ['postgres', '', null, '4 ms'],
  ] as const)('%s %s %s', (engine, command, affected, text) => {
    expect(resultSummary({ command, affected, duration_ms: 4 }, engine)).toBe(text);
  });
});

describe('a cancel kept in force while its run is awaited', () => {
  // `answers` are cancel_query's answers in turn; the run answers after `runAnswersAfter` waits.
  const cancelWith = async (answers: boolean[], runAnswersAfter: number) => {
    let sent = 0;
    let waits = 0;
    const reached = await cancelInForce(
      async () => answers[Math.min(sent++, answers.length - 1)],
      () => waits < runAnswersAfter,
      async (ms) => { expect(ms).toBe(150); waits += 1; });
    return { reached, sent };
  };
  it.each([
    ['reaches a run the program has under way at once', [true], 10, true, 1],
    ['is sent again while the run has not started there yet', [false, false, true], 10, true, 3],
    ['stops once the run has answered without it', [false], 2, false, 2],
    ['is sent once when the run answered before the first came back', [false], 0, false, 1],
  ])('%s', async (_, answers, runAnswersAfter, reached, sent) => {
    expect(await cancelWith(answers as boolean[], runAnswersAfter as number)).toEqual({ reached, sent });
  });
  it('passes on a failure to send the cancel', async () => {
    await expect(cancelInForce(async () => { throw new Error('gone'); }, () => true, async () => {})).rejects.toThrow('gone');
  });
});

describe('what a run did to its transaction', () => {
  const run = (texts: string[], flavor = 'postgres', openBefore = false, openAfter = false, failed: number[] = []) =>
    runTransactions(texts.map((text, i) => ({ text, failed: failed.includes(i) })), flavor, openBefore, openAfter);
  it.each([
    // A ROLLBACK undoes what ran since its BEGIN, not what ran before it.
    [['UPDATE t SET a = 1', 'BEGIN', 'UPDATE t SET a = 2', 'DELETE FROM t', 'ROLLBACK;'], 'postgres', false, false, [false, false, true, true, false], null],
    // Opened before the run: the run's first statements are inside it.
    [['UPDATE t SET a = 2', 'rollback work'], 'mysql', true, false, [true, false], null],
    [['START TRANSACTION', 'UPDATE t SET a = 2', 'COMMIT', 'UPDATE t SET a = 3', 'ROLLBACK'], 'mysql', false, false, [false, false, false, false, false], null],
    // A savepoint's rollback keeps the transaction.
    [['BEGIN', 'UPDATE t SET a = 2', 'ROLLBACK TO SAVEPOINT s'], 'postgres', false, true, [false, false, false], 1],
    // A T-SQL block and an Oracle block are not transactions; the open transaction is taken to hold the run.
    [['BEGIN SELECT 1 END', 'UPDATE t SET a = 2'], 'sqlserver', false, true, [false, false], 0],
    [['BEGIN TRAN', 'UPDATE t SET a = 2', 'ROLLBACK TRANSACTION'], 'sqlserver', false, false, [false, true, false], null],
    [["BEGIN dbms_output.put_line('x'); END;", 'UPDATE t SET a = 2', 'ROLLBACK'], 'oracle', false, false, [false, false, false], null],
    [['BEGIN', 'UPDATE t SET a = 2', 'END'], 'postgres', false, false, [false, false, false], null],
    // Statements come back as typed: their comments name no transaction word.
    [['/* tag */ BEGIN; -- a', 'UPDATE t SET a = 2', '-- undo\nROLLBACK; -- b'], 'postgres', false, false, [false, true, false], null],
    [['# t\nSTART TRANSACTION', '/* COMMIT */ UPDATE t SET a = 2', 'ROLLBACK # b'], 'mysql', false, false, [false, true, false], null],
  ] as const)('%j on %s', (texts, flavor, before, after, undone, openFrom) => {
    expect(run([...texts], flavor, before, after)).toEqual({ undone, openFrom });
  });
  it('marks what the run rolled back itself after a failure, from the BEGIN it names', () => {
    const statements = ['UPDATE t SET a = 1', 'BEGIN', 'CREATE TABLE fresh (a int)', 'ALTER TABLE t ADD COLUMN n INT NOT NULL', 'COMMIT'];
    const ran = runTransactions(statements.slice(0, 4).map((text, i) => ({ text, failed: i === 3 })), 'sqlite', false, false, 1);
    expect(ran).toEqual({ undone: [false, true, true, false], openFrom: null });
  });
  it('takes no word from a statement that failed', () => {
    expect(run(['BEGIN', 'UPDATE t SET a = 2', 'ROLLBACK'], 'postgres', false, false, [2]).undone).toEqual([false, false, false]);
  });
});

describe('scriptRollbackNote', () => {
  it.each([
    [0, 2, "The script's transaction was rolled back: statements 1-2 were undone."],
    [1, 3, "The script's transaction was rolled back: statements 2-3 were undone."],
    [0, 1, "The script's transaction was rolled back: statement 1 was undone."],
    // The statement that opened it failed itself: nothing of the run's was undone.
    [2, 2, "The script's transaction was rolled back."],
    [null, 2, null],
  ] as const)('from %s, failed at %s', (from, failed, note) => {
    expect(scriptRollbackNote(from, failed)).toBe(note);
  });
});

describe('shortVersion', () => {
  it.each([
    ['PostgreSQL 15.18 (Debian 15.18-0+deb12u1) on x86_64-pc-linux-gnu, compiled by gcc', 'PostgreSQL 15.18'],
    ['10.11.6-MariaDB-0+deb12u1', '10.11.6'],
    ['Microsoft SQL Server 2022 (RTM) - 16.0.1000.6', 'Microsoft SQL Server 2022 (RTM)'],
    ['Neo4j 5.26.0 (enterprise)', 'Neo4j 5.26.0 (enterprise)'],
    ['Neo4j Kernel 5.26.0 enterprise', 'Neo4j Kernel 5.26.0'],
    ['DuckDB v1.4.4', 'DuckDB v1.4.4'],
    ['Vertica 24.1.0-0', 'Vertica 24.1.0-0'],
    ['unknown', 'unknown'],
  ])('%s', (version, shown) => expect(shortVersion(version)).toBe(shown));
});
