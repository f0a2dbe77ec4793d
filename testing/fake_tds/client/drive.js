// Drives the fake SQL Server with tedious, unmodified: a verified TLS login,
// a batch, an RPC with parameters, a server error and an attention. Prints one
// JSON object with what it saw; the C++ test compares it with the transcript.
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

const connection = new Connection({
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
});

function run(request, exec) {
  return new Promise((resolve) => {
    const rows = [];
    const req = new Request(request.sql, (err, rowCount) => resolve({ err, rowCount, rows }));
    for (const [name, type, value] of request.params || []) req.addParameter(name, type, value);
    req.on('row', (columns) => {
      rows.push(columns.map((c) => (c.value instanceof Date ? c.value.toISOString() : c.value)));
      if (request.onRow) request.onRow(req, rows.length);
    });
    connection[exec](req);
  });
}

connection.on('connect', async (err) => {
  if (err) return fail('connect', err);
  out.connected = true;

  const batch = await run({ sql: 'SELECT n, name FROM zv_numbers' }, 'execSqlBatch');
  if (batch.err) return fail('batch', batch.err);
  out.batch = batch.rows;

  const rpc = await run({
    sql: 'SELECT @a AS a, @b AS b',
    params: [['a', TYPES.NVarChar, 'h\u00e9llo'], ['b', TYPES.Int, 42]],
  }, 'execSql');
  if (rpc.err) return fail('rpc', rpc.err);
  out.rpc = rpc.rows;

  const error = await run({ sql: 'RAISERROR' }, 'execSqlBatch');
  out.error = error.err ? { number: error.err.number, message: error.err.message } : null;

  let cancelled = false;
  const slow = await run({
    sql: 'SELECT n, name FROM zv_slow',
    onRow: (req, n) => { if (n === 2 && !cancelled) { cancelled = true; connection.cancel(); } },
  }, 'execSqlBatch');
  out.attention = { code: slow.err && slow.err.code, rows: slow.rows.length };

  const after = await run({ sql: 'SELECT n, name FROM zv_numbers' }, 'execSqlBatch');
  out.after_attention = after.err ? String(after.err.message) : after.rows.length;

  console.log(JSON.stringify(out));
  connection.close();
});

connection.connect();
