// Drives the fake Vertica with the official client, unmodified: a verified
// TLS sign-in with SHA-512, a plain one with MD5, a simple and a
// parameterised query, a server error, a COMMIT with no transaction, an
// EXPLAIN, a table this client fills for the engine and one the engine filled
// for it. Prints one JSON report line.
'use strict';
const fs = require('fs');
const { Client } = require('vertica-nodejs');

const env = process.env;
const base = {
  host: env.ZV_VERTICA_HOST,
  user: env.ZV_VERTICA_USER,
  password: env.ZV_VERTICA_PASSWORD,
  database: env.ZV_VERTICA_DATABASE,
};

async function main() {
  const report = {};
  const tls = new Client({
    ...base,
    port: Number(env.ZV_VERTICA_PORT),
    tls_mode: 'verify-full',
    tls_trusted_certs: env.ZV_VERTICA_CA,
  });
  await tls.connect();
  const simple = await tls.query('SELECT n, name FROM zv_numbers ORDER BY n');
  report.simple = simple.rows.map((r) => [r.n, r.name]);
  const param = await tls.query('SELECT name FROM zv_numbers WHERE n = ?', [2]);
  report.param = param.rows.map((r) => r.name);
  try {
    await tls.query('SELECT * FROM zv_nope');
    report.error = 'none';
  } catch (e) {
    report.error = e.code || String(e);
  }
  // COMMIT with no transaction: a warning notice, then the command's tag.
  const notices = [];
  tls.on('notice', (n) => notices.push({ severity: n.severity, code: n.code, message: n.message }));
  const commit = await tls.query('COMMIT');
  report.commit = { command: commit.command, notices };
  // EXPLAIN: the plan's lines as rows of one column.
  const plan = await tls.query('EXPLAIN SELECT name FROM zv_numbers ORDER BY name');
  report.explain = {
    column: plan.fields.map((f) => f.name),
    lines: plan.rows.map((r) => r['QUERY PLAN']),
  };
  await tls.query('CREATE TABLE zv_from_node (n INT, name VARCHAR(20))');
  await tls.query("INSERT INTO zv_from_node VALUES (1, 'alpha')");
  await tls.query('INSERT INTO zv_from_node VALUES (?, ?)', [2, 'beta']);
  // Values the server refuses for their column's type, as this client sees the refusals.
  await tls.query('CREATE TABLE zv_strict (n INT, s VARCHAR(3), d NUMERIC(30,10))');
  report.refusals = [];
  for (const [sql, args] of [
    ["INSERT INTO zv_strict (n) VALUES ('abc')", []],
    ["INSERT INTO zv_strict (s) VALUES ('abcdef')", []],
    ["INSERT INTO zv_strict (n) VALUES ('x1')", []],
    ['INSERT INTO zv_strict (n) VALUES (9223372036854775808)', []],
    ["INSERT INTO zv_strict (n) VALUES ('9223372036854775808')", []],
  ]) {
    try {
      await tls.query(sql, args);
      report.refusals.push('none');
    } catch (e) {
      report.refusals.push([e.code, e.message]);
    }
  }
  await tls.query('INSERT INTO zv_strict (d) VALUES (?)', ['12345678901234567890.1234567890']);
  const exact = await tls.query('SELECT d FROM zv_strict WHERE d IS NOT NULL');
  report.numeric = String(exact.rows[0].d);
  // A boolean written as a word keeps the value it names.
  await tls.query('CREATE TABLE zv_words (b BOOLEAN)');
  await tls.query("INSERT INTO zv_words VALUES ('yes')");
  await tls.query('INSERT INTO zv_words VALUES (?)', ['off']);
  report.booleans = (await tls.query('SELECT b FROM zv_words ORDER BY b DESC')).rows.map((r) => r.b);
  // A primary key that is not ENABLED takes duplicates, as the server's does.
  await tls.query('CREATE TABLE zv_keys (k INT PRIMARY KEY, v VARCHAR(5))');
  await tls.query("INSERT INTO zv_keys VALUES (1, 'a')");
  await tls.query("INSERT INTO zv_keys VALUES (1, 'b')");
  report.duplicates = Number((await tls.query('SELECT COUNT(*) AS c FROM zv_keys')).rows[0].c);
  const engine = await tls.query('SELECT n, name FROM zv_from_engine ORDER BY n');
  report.from_engine = engine.rows.map((r) => [r.n, r.name]);
  await tls.end();

  const md5 = new Client({ ...base, port: Number(env.ZV_VERTICA_MD5_PORT) });
  await md5.connect();
  const one = await md5.query('SELECT 1 AS one');
  report.md5 = one.rows[0].one;
  await md5.end();
  return report;
}

main().then(
  (r) => { console.log(JSON.stringify(r)); },
  (e) => { console.log(JSON.stringify({ failed: String(e && e.stack || e) })); process.exitCode = 1; },
);
