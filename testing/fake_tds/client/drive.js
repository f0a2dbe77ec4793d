// Drives the fake SQL Server with tedious, unmodified: a verified TLS login,
// batches (one with several result sets), RPCs with a parameter of every type,
// a server error, an attention, transactions through the client's own API and
// a prepared statement. Prints one JSON object with what it saw; the C++ test
// compares it with the transcript.
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

const env = process.env;
const out = {};

function fail(step, err) {
  out.failed = { step, message: String(err && err.message), code: err && err.code };
  console.log(JSON.stringify(out));
  process.exit(1);
}

const settings = {
  server: env.ZV_TDS_HOST,
  options: {
    port: Number(env.ZV_TDS_PORT),
    database: env.ZV_TDS_DATABASE,
    encrypt: true,
    trustServerCertificate: false,
    cryptoCredentialsDetails: { ca: fs.readFileSync(env.ZV_TDS_CA) },
    appName: 'tedious-check',
    connectTimeout: 10000,
    requestTimeout: 10000,
  },
  authentication: {
    type: 'default',
    options: { userName: env.ZV_TDS_USER, password: env.ZV_TDS_PASSWORD },
  },
};
const connection = new Connection(settings);

function plain(value) {
  if (value instanceof Date) return value.toISOString();
  if (Buffer.isBuffer(value)) return 'hex:' + value.toString('hex');
  return value;
}

function run(request, exec, on = connection) {
  return new Promise((resolve) => {
    const rows = [];
    const sets = [];
    const types = [];
    const req = new Request(request.sql,
      (err, rowCount) => resolve({ err, rowCount, rows, sets, types }));
    for (const [name, type, value, options] of request.params || [])
      req.addParameter(name, type, value, options);
    req.on('columnMetadata', (columns) => {
      sets.push([]);
      for (const c of columns) types.push([c.type.name, c.precision, c.scale]);
    });
    req.on('row', (columns) => {
      const row = columns.map((c) => plain(c.value));
      rows.push(row);
      if (sets.length) sets[sets.length - 1].push(row);
      if (request.onRow) request.onRow(req, rows.length);
    });
    on[exec](req);
  });
}

// A transaction step of the client's own API (Transaction Manager requests).
function tx(step) {
  return new Promise((resolve) => connection[step]((err) => resolve(err ? String(err.message) : 'ok')));
}

connection.on('connect', async (err) => {
  if (err) return fail('connect', err);
  out.connected = true;

  const made = await run({
    sql: "CREATE TABLE zv_numbers (n int PRIMARY KEY, name nvarchar(100)); " +
      "INSERT INTO zv_numbers VALUES (1, N'row 1'), (2, N'row 2'), (3, N'row 3')",
  }, 'execSqlBatch');
  if (made.err) return fail('create', made.err);
  const batch = await run({ sql: 'SELECT n, name FROM zv_numbers' }, 'execSqlBatch');
  if (batch.err) return fail('batch', batch.err);
  out.batch = batch.rows;

  const rpc = await run({
    sql: 'SELECT @a AS a, @b AS b',
    params: [['a', TYPES.NVarChar, 'h\u00e9llo'], ['b', TYPES.Int, 42]],
  }, 'execSql');
  if (rpc.err) return fail('rpc', rpc.err);
  out.rpc = rpc.rows;

  const multi = await run({
    sql: "SELECT 1 AS one; SELECT N'two' AS two, 2.5 AS half; SELECT n FROM zv_numbers WHERE n > 1 ORDER BY n DESC",
  }, 'execSqlBatch');
  if (multi.err) return fail('multi', multi.err);
  out.multi = multi.sets;

  // Every parameter type into a table of those types, and back.
  const types = [
    ['i', 'int', TYPES.Int, -7], ['bi', 'bigint', TYPES.BigInt, '9007199254740993'],
    ['si', 'smallint', TYPES.SmallInt, -300], ['ti', 'tinyint', TYPES.TinyInt, 200],
    ['b', 'bit', TYPES.Bit, true], ['f', 'float', TYPES.Float, 1.5e300],
    ['r', 'real', TYPES.Real, 0.5], ['d', 'decimal(10,2)', TYPES.Decimal, 12345678.91, { precision: 10, scale: 2 }],
    ['nu', 'numeric(5,3)', TYPES.Numeric, -1.25, { precision: 5, scale: 3 }],
    ['m', 'money', TYPES.Money, 922337203685.4775], ['sm', 'smallmoney', TYPES.SmallMoney, -12.5],
    ['nv', 'nvarchar(20)', TYPES.NVarChar, 'h\u00e9llo \u4e16\u754c'], ['v', 'varchar(20)', TYPES.VarChar, 'plain'],
    ['nc', 'nchar(3)', TYPES.NChar, 'abc'], ['c', 'char(2)', TYPES.Char, 'xy'],
    ['nm', 'nvarchar(max)', TYPES.NVarChar, 'x'.repeat(5000)], ['t', 'text', TYPES.Text, 'old text'],
    ['nt', 'ntext', TYPES.NText, 'old ntext'], ['vb', 'varbinary(8)', TYPES.VarBinary, Buffer.from([0, 1, 254, 255])],
    ['bn', 'binary(2)', TYPES.Binary, Buffer.from([9, 8])], ['im', 'image', TYPES.Image, Buffer.from([7])],
    ['g', 'uniqueidentifier', TYPES.UniqueIdentifier, '6F9619FF-8B86-D011-B42D-00C04FC964FF'],
    ['dt', 'date', TYPES.Date, new Date(Date.UTC(2024, 1, 29))],
    ['tm', 'time(3)', TYPES.Time, new Date(Date.UTC(1970, 0, 1, 13, 14, 15, 678)), { scale: 3 }],
    ['dtm', 'datetime', TYPES.DateTime, new Date(Date.UTC(2001, 2, 3, 4, 5, 6, 70))],
    ['sdt', 'smalldatetime', TYPES.SmallDateTime, new Date(Date.UTC(2001, 2, 3, 4, 5))],
    ['dt2', 'datetime2(3)', TYPES.DateTime2, new Date(Date.UTC(1999, 11, 31, 23, 59, 59, 999)), { scale: 3 }],
    ['dto', 'datetimeoffset(3)', TYPES.DateTimeOffset, new Date(Date.UTC(2020, 5, 15, 10, 0, 0, 5)), { scale: 3 }],
    ['nul', 'int', TYPES.Int, null],
  ];
  const table = await run({
    sql: 'CREATE TABLE zv_types (' + types.map(([n, t]) => n + ' ' + t).join(', ') + ')',
  }, 'execSqlBatch');
  if (table.err) return fail('types table', table.err);
  const inserted = await run({
    sql: 'INSERT INTO zv_types VALUES (' + types.map(([n]) => '@' + n).join(', ') + ')',
    params: types.map(([n, , type, value, options]) => [n, type, value, options]),
  }, 'execSql');
  if (inserted.err) return fail('types insert', inserted.err);
  const typed = await run({ sql: 'SELECT * FROM zv_types' }, 'execSql');
  if (typed.err) return fail('types select', typed.err);
  out.types = {};
  types.forEach(([n], k) => { out.types[n] = typed.rows[0][k]; });
  out.types.nm = out.types.nm === 'x'.repeat(5000) ? 'x * 5000' : out.types.nm;

  // Output parameters come back in RETURNVALUE tokens.
  out.output = await new Promise((resolve) => {
    const got = {};
    const req = new Request("SET @twice = @n * 2; SELECT @label = N'n is ' + CAST(@n AS nvarchar(10))",
      (err) => resolve(err ? String(err.message) : got));
    req.addParameter('n', TYPES.Int, 21);
    req.addOutputParameter('twice', TYPES.Int);
    req.addOutputParameter('label', TYPES.NVarChar, null, { length: 50 });
    req.on('returnValue', (name, value) => { got[name] = value; });
    connection.execSql(req);
  });

  // Transactions of the client's own API: a rollback undoes, a commit keeps.
  out.tx = [await tx('beginTransaction')];
  await run({ sql: "INSERT INTO zv_numbers VALUES (10, N'gone')" }, 'execSqlBatch');
  out.tx.push(await tx('rollbackTransaction'));
  out.tx.push(await tx('beginTransaction'));
  await run({ sql: "INSERT INTO zv_numbers VALUES (11, N'kept')" }, 'execSqlBatch');
  out.tx.push(await tx('commitTransaction'));
  const kept = await run({ sql: 'SELECT n FROM zv_numbers WHERE n >= 10' }, 'execSqlBatch');
  out.tx_rows = kept.rows;

  // A prepared statement, run twice.
  out.prepared = await new Promise((resolve) => {
    const seen = [];
    const req = new Request('SELECT name FROM zv_numbers WHERE n = @n', (err) => {
      if (err) resolve(String(err.message));
    });
    req.addParameter('n', TYPES.Int);
    req.on('row', (columns) => seen.push(columns[0].value));
    req.on('prepared', () => {
      connection.execute(req, { n: 1 });
      req.once('requestCompleted', () => {
        connection.execute(req, { n: 3 });
        req.once('requestCompleted', () => {
          req.once('requestCompleted', () => resolve(seen));
          connection.unprepare(req);
        });
      });
    });
    connection.prepare(req);
  });

  // Typed columns: a value is converted as it is written, and what does not
  // convert or fit is refused there; texts compare padded with spaces.
  const strict = await run({
    sql: "CREATE TABLE zv_strict (n int, name nvarchar(4), code varchar(3)); " +
      "CREATE UNIQUE INDEX ux_strict_code ON zv_strict (code); " +
      "INSERT INTO zv_strict VALUES ('12', N'\u00e9t\u00e9', 'abc')",
  }, 'execSqlBatch');
  if (strict.err) return fail('strict', strict.err);
  const padded = await run({
    sql: "SELECT n, name FROM zv_strict WHERE code = 'ABC   ' AND name = N'\u00e9t\u00e9 '",
  }, 'execSqlBatch');
  if (padded.err) return fail('padded', padded.err);
  out.strict = padded.rows;

  // A text parameter cast to a typed column, as a grid save sends it: the
  // server's conversion, or its refusal with its number and text.
  const castTable = await run({
    sql: 'CREATE TABLE zv_casts (i int, t tinyint, d date, dtm datetime, p decimal(38,10), ' +
      'm money, g uniqueidentifier)',
  }, 'execSqlBatch');
  if (castTable.err) return fail('casts', castTable.err);
  const casts = [
    ['i', 'int', 'abc'], ['i', 'int', '12.5'], ['i', 'int', ' 42 '], ['t', 'tinyint', '300'],
    ['d', 'date', '2024-02-30'], ['d', 'date', '2024-02-29'], ['dtm', 'datetime', '2024-02-30'],
    ['p', 'decimal(38,10)', 'x'], ['m', 'money', '922337203685477.5808'],
    ['g', 'uniqueidentifier', 'nope'],
  ];
  out.casts = [];
  for (const [column, type, value] of casts) {
    const r = await run({
      sql: `INSERT INTO zv_casts (${column}) VALUES (CAST(@v AS ${type}))`,
      params: [['v', TYPES.NVarChar, value]],
    }, 'execSql');
    out.casts.push(r.err ? [r.err.number, r.err.message] : r.rowCount);
  }
  // Exact values keep their wire types (tedious reads both as numbers).
  const exact = await run({
    sql: 'INSERT INTO zv_casts (p, m) VALUES (CAST(@p AS decimal(38,10)), CAST(@m AS money)); ' +
      'SELECT p, m FROM zv_casts WHERE p IS NOT NULL',
    params: [['p', TYPES.NVarChar, '1234567.1234567891'], ['m', TYPES.NVarChar, '-922337203685477.5808']],
  }, 'execSql');
  if (exact.err) return fail('exact', exact.err);
  out.exact = { rows: exact.rows, types: exact.types };
  // Literals keep every digit, datetime rounds into the next day, an N type
  // counts UTF-16 units and a unique key takes one NULL.
  const literals = await run({
    sql: 'CREATE TABLE zv_literals (id int PRIMARY KEY, d decimal(38,10), s decimal(12,10), ' +
      'm money, at datetime, nv nvarchar(3), u int UNIQUE); ' +
      'INSERT INTO zv_literals (id, d, s, m, at) VALUES (1, 12345678901234567.5, -0.0000000001, ' +
      "922337203685477.5807, '2024-12-31 23:59:59.999'); " +
      'SELECT CAST(CAST(d AS decimal(38,10)) AS nvarchar(50)), ' +
      'CAST(CAST(s AS decimal(12,10)) AS nvarchar(50)), ' +
      'CAST(CAST(m AS decimal(19,4)) AS nvarchar(50)), at, ' +
      'CAST(CAST(1234567890123456789012345678.1234567890 AS decimal(38,10)) AS nvarchar(50)) ' +
      'FROM zv_literals',
  }, 'execSqlBatch');
  if (literals.err) return fail('literals', literals.err);
  out.literals = { rows: literals.rows, refusals: [] };
  for (const sql of [
    "UPDATE zv_literals SET nv = N'\u{1F600}\u{1F600}'",
    'INSERT INTO zv_literals (id) VALUES (2)',
  ]) {
    const r = await run({ sql }, 'execSqlBatch');
    out.literals.refusals.push(r.err ? [r.err.number, r.err.message] : r.rowCount);
  }
  const go = await run({ sql: 'SELECT 1\nGO\nSELECT 2' }, 'execSqlBatch');
  out.go = go.err ? [go.err.number, go.err.message] : go.sets;

  // How far an error reaches: a duplicate key ends only its statement and the
  // batch goes on; a conversion error ends the batch and rolls back the
  // transaction (XACT_ABORT OFF); under XACT_ABORT ON the duplicate does too.
  // The client learns of the rollback from the server's ENVCHANGE.
  let rollbacks = 0;
  connection.on('rollbackTransaction', () => { rollbacks += 1; });
  const number = (err) => err && (err.number || (err.errors && err.errors[0].number));
  const rulesTable = await run({
    sql: 'CREATE TABLE zv_rules (n int PRIMARY KEY)',
  }, 'execSqlBatch');
  if (rulesTable.err) return fail('rules', rulesTable.err);
  out.rules = [];
  for (const sql of [
    'INSERT INTO zv_rules VALUES (1); INSERT INTO zv_rules VALUES (1); INSERT INTO zv_rules VALUES (2)',
    'BEGIN TRANSACTION; INSERT INTO zv_rules VALUES (3); INSERT INTO zv_rules VALUES (3); INSERT INTO zv_rules VALUES (4)',
    "BEGIN TRANSACTION; INSERT INTO zv_rules VALUES (5); INSERT INTO zv_rules VALUES ('abc'); INSERT INTO zv_rules VALUES (6)",
    'SET XACT_ABORT ON; BEGIN TRANSACTION; INSERT INTO zv_rules VALUES (7); INSERT INTO zv_rules VALUES (7); ' +
      'INSERT INTO zv_rules VALUES (8)',
  ]) {
    rollbacks = 0;
    const r = await run({ sql }, 'execSqlBatch');
    const state = await run({ sql: 'SELECT @@TRANCOUNT' }, 'execSqlBatch');
    const open = connection.inTransaction;
    if (state.rows[0][0] > 0) await run({ sql: 'COMMIT; SET XACT_ABORT OFF' }, 'execSqlBatch');
    else await run({ sql: 'SET XACT_ABORT OFF' }, 'execSqlBatch');
    out.rules.push({ error: number(r.err), trancount: state.rows[0][0], in_transaction: open, rollbacks });
  }
  const ruleRows = await run({ sql: 'SELECT n FROM zv_rules ORDER BY n' }, 'execSqlBatch');
  out.rule_rows = ruleRows.rows.map((row) => row[0]);
  // Statements the server takes that SQLite's grammar reads otherwise.
  const written = await run({
    sql: 'WITH x AS (SELECT n FROM zv_rules WHERE n > 2) UPDATE zv_rules SET n = n * 10 ' +
      'WHERE n IN (SELECT n FROM x); WITH y AS (SELECT 1 AS n) DELETE zv_rules WHERE n IN (SELECT n FROM y); ' +
      'WITH z AS (SELECT 9 AS n) INSERT zv_rules SELECT n FROM z; SELECT n FROM zv_rules ORDER BY n',
  }, 'execSqlBatch');
  out.with_writes = written.err ? [number(written.err), written.err.message] : written.rows.map((row) => row[0]);

  // The server only counts nested levels: after an outer BEGIN, a nested
  // BEGIN and COMMIT, or a savepoint rolled back to, leave the transaction
  // open; one COMMIT per level ends it and keeps the rows.
  const nestedTable = await run({ sql: 'CREATE TABLE zv_nested (n int PRIMARY KEY)' }, 'execSqlBatch');
  if (nestedTable.err) return fail('nested', nestedTable.err);
  out.nested = [];
  for (const script of [
    ['BEGIN TRAN', 'INSERT INTO zv_nested VALUES (1)', 'COMMIT'],
    ['SAVE TRAN s1', 'INSERT INTO zv_nested VALUES (2)', 'ROLLBACK TRAN s1'],
  ]) {
    const steps = [];
    for (const sql of ['BEGIN TRANSACTION', ...script]) {
      const r = await run({ sql }, 'execSqlBatch');
      if (r.err) return fail('nested', r.err);
      const state = await run({ sql: 'SELECT @@TRANCOUNT' }, 'execSqlBatch');
      steps.push([state.rows[0][0], connection.inTransaction]);
    }
    const committed = await run({ sql: 'COMMIT' }, 'execSqlBatch');
    if (committed.err) return fail('nested', committed.err);
    const after = await run({ sql: 'SELECT @@TRANCOUNT' }, 'execSqlBatch');
    steps.push([after.rows[0][0], connection.inTransaction]);
    out.nested.push(steps);
  }
  const nestedRows = await run({ sql: 'SELECT n FROM zv_nested ORDER BY n' }, 'execSqlBatch');
  out.nested_rows = nestedRows.rows.map((row) => row[0]);

  // Under IMPLICIT_TRANSACTIONS ON a write, or a read of a table, opens a
  // transaction that stays open until COMMIT or ROLLBACK, the setting's OFF
  // included; a SELECT of no table opens none.
  const implicitTable = await run({ sql: 'CREATE TABLE zv_implicit (n int PRIMARY KEY)' }, 'execSqlBatch');
  if (implicitTable.err) return fail('implicit', implicitTable.err);
  out.implicit = [];
  for (const sql of ['SET IMPLICIT_TRANSACTIONS ON', 'INSERT INTO zv_implicit VALUES (1)',
    'SET IMPLICIT_TRANSACTIONS OFF', 'ROLLBACK', 'SET IMPLICIT_TRANSACTIONS ON',
    'SELECT n FROM zv_implicit', 'COMMIT', 'INSERT INTO zv_implicit VALUES (2)', 'BEGIN TRAN',
    'COMMIT', 'COMMIT', 'SET IMPLICIT_TRANSACTIONS OFF', 'INSERT INTO zv_implicit VALUES (3)']) {
    const r = await run({ sql }, 'execSqlBatch');
    if (r.err) return fail('implicit', r.err);
    const state = await run({ sql: 'SELECT @@TRANCOUNT' }, 'execSqlBatch');
    out.implicit.push([state.rows[0][0], connection.inTransaction]);
  }
  const implicitRows = await run({ sql: 'SELECT n FROM zv_implicit ORDER BY n' }, 'execSqlBatch');
  out.implicit_rows = implicitRows.rows.map((row) => row[0]);

  // The server's own error numbers for what cannot be done.
  const failures = {
    limit: [{ sql: 'SELECT n FROM zv_numbers LIMIT 1' }, 'execSqlBatch'],
    pipes: [{ sql: "SELECT name || 'x' FROM zv_numbers" }, 'execSqlBatch'],
    sqlite_function: [{ sql: 'SELECT sqlite_version()' }, 'execSqlBatch'],
    int_text: [{ sql: "INSERT INTO zv_strict (n) VALUES ('abc')" }, 'execSqlBatch'],
    int_param: [{
      sql: 'UPDATE zv_strict SET n = @n', params: [['n', TYPES.NVarChar, 'x1']],
    }, 'execSql'],
    too_long: [{ sql: "INSERT INTO zv_strict (name) VALUES (N'abcde')" }, 'execSqlBatch'],
    unique_index: [{ sql: "INSERT INTO zv_strict (code) VALUES ('abc ')" }, 'execSqlBatch'],
    unknown_table: [{ sql: 'SELECT * FROM zv_nowhere' }, 'execSqlBatch'],
    syntax: [{ sql: 'SELEC 1' }, 'execSqlBatch'],
    divide: [{ sql: 'SELECT 1 / 0' }, 'execSqlBatch'],
    divide_column: [{ sql: 'SELECT 10 / (n - n) FROM zv_numbers' }, 'execSqlBatch'],
    drop_if_exists: [{ sql: 'DROP TABLE IF EXISTS zv_never_made' }, 'execSqlBatch'],
    duplicate_key: [{ sql: "INSERT INTO zv_numbers VALUES (1, N'again')" }, 'execSqlBatch'],
    commit_alone: [{ sql: 'COMMIT' }, 'execSqlBatch'],
    kill_unknown: [{ sql: 'KILL 999' }, 'execSqlBatch'],
    unknown_procedure: [{ sql: 'zv_no_such_procedure' }, 'callProcedure'],
    table_parameter: [{
      sql: 'SELECT 1',
      params: [['tv', TYPES.TVP, { name: 'T', columns: [{ name: 'a', type: TYPES.Int }], rows: [[1]] }]],
    }, 'execSql'],
  };
  out.errors = {};
  for (const [name, [request, exec]] of Object.entries(failures)) {
    const r = await run(request, exec);
    out.errors[name] = r.err ? r.err.number : 'no error';
  }

  const error = await run({ sql: "RAISERROR('raised here', 16, 1)" }, 'execSqlBatch');
  out.error = error.err ? { number: error.err.number, message: error.err.message } : null;

  let cancelled = false;
  const slow = await run({
    sql: 'SELECT n, name FROM zv_slow',
    onRow: (req, n) => { if (n === 2 && !cancelled) { cancelled = true; connection.cancel(); } },
  }, 'execSqlBatch');
  out.attention = { code: slow.err && slow.err.code, rows: slow.rows.length };

  const after = await run({ sql: 'SELECT n, name FROM zv_numbers' }, 'execSqlBatch');
  out.after_attention = after.err ? String(after.err.message) : after.rows.length;

  // Two connections' transactions write two tables at once; a write to a
  // table the other holds waits for its lock, to LOCK_TIMEOUT's end (1222),
  // and the transaction goes on. ROLLBACK TRANSACTION with the outer name
  // undoes all of it; a date past 9999 is an overflow.
  const other = await new Promise((resolve) => {
    const c = new Connection(settings);
    c.on('connect', (e) => resolve(e ? null : c));
    c.connect();
  });
  if (!other) return fail('second connection', 'no connect');
  const code = (r) => (r.err ? number(r.err) : 'ok');
  const locksTable = await run({
    sql: 'CREATE TABLE zv_lock_a (n int PRIMARY KEY); CREATE TABLE zv_lock_b (n int PRIMARY KEY)',
  }, 'execSqlBatch');
  if (locksTable.err) return fail('locks', locksTable.err);
  out.locks = {};
  out.locks.held = code(await run({
    sql: 'BEGIN TRANSACTION outer_t; INSERT INTO zv_lock_a VALUES (1)',
  }, 'execSqlBatch'));
  out.locks.other_table = code(await run({
    sql: 'SET LOCK_TIMEOUT 200; BEGIN TRANSACTION; INSERT INTO zv_lock_b VALUES (1)',
  }, 'execSqlBatch', other));
  out.locks.same_table = code(await run({ sql: 'INSERT INTO zv_lock_a VALUES (2)' }, 'execSqlBatch', other));
  out.locks.other_commit = code(await run({ sql: 'COMMIT' }, 'execSqlBatch', other));
  out.locks.outer_rollback = code(await run({
    sql: 'SAVE TRANSACTION inner_s; INSERT INTO zv_lock_a VALUES (3); ROLLBACK TRANSACTION outer_t',
  }, 'execSqlBatch'));
  const ended = await run({
    sql: 'SELECT @@TRANCOUNT, (SELECT COUNT(*) FROM zv_lock_a), (SELECT COUNT(*) FROM zv_lock_b)',
  }, 'execSqlBatch');
  out.locks.after = ended.err ? number(ended.err) : ended.rows[0];
  const overflow = await run({ sql: "SELECT DATEADD(day, 1, '9999-12-31')" }, 'execSqlBatch');
  out.locks.dateadd = overflow.err ? [number(overflow.err), overflow.err.message] : overflow.rows;
  other.close();

  console.log(JSON.stringify(out));
  connection.close();
});

connection.connect();
