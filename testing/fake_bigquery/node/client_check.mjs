// Drives the fake BigQuery with the official Node.js client, unmodified:
// datasets, the tables and routines of one, the metadata of a table, a keyed
// table, a view and a routine, a parameterised query job and its results, a
// DML statement, results read page by page, the jobs listing with and without
// its state filter, a job cancelled while it runs, a missing dataset, FORMAT's
// %t, a missing table, the tables a dry run of a view reads, and what the
// server refuses to run or store.
// Signs in with a bearer the fake was started with (google-auth-library sends
// service-account grants to Google's own token address whatever the key
// file's token_uri). The run's CA comes in through NODE_EXTRA_CA_CERTS.
// Prints one JSON object.
import { BigQuery } from '@google-cloud/bigquery';
import { OAuth2Client } from 'google-auth-library';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const auth = new OAuth2Client();
auth.setCredentials({ access_token: env('FAKE_TOKEN'), expiry_date: Date.now() + 3600_000 });
const bq = new BigQuery({
  projectId: env('FAKE_PROJECT'),
  apiEndpoint: env('FAKE_ENDPOINT'),
  authClient: auth,
});

const out = {};
try {
  const [datasets] = await bq.getDatasets();
  out.datasets = datasets.map((d) => d.id);
  const [tables] = await bq.dataset('zv_sales').getTables();
  out.tables = tables.map((t) => [t.id, t.metadata.type]);
  const [meta] = await bq.dataset('zv_sales').table('orders').getMetadata();
  out.orders = { numRows: meta.numRows, fields: meta.schema.fields };
  const [keyed] = await bq.dataset('zv_sales').table(env('FAKE_KEYED_TABLE')).getMetadata();
  out.keyed = { type: keyed.type, constraints: keyed.tableConstraints };
  const [view] = await bq.dataset('zv_sales').table('big_orders').getMetadata();
  out.view = { type: view.type, query: view.view && view.view.query, numRows: view.numRows };
  out.routines = [];
  let nextRoutines = { maxResults: 1, autoPaginate: false };
  while (nextRoutines) {
    const [page, more] = await bq.dataset('zv_sales').getRoutines(nextRoutines);
    out.routines.push(page.map((r) => [r.id, r.metadata.routineType, r.metadata.language]));
    nextRoutines = more ? { ...more, autoPaginate: false } : null;
  }
  const [routine] = await bq.dataset('zv_sales').routine('with_tax').getMetadata();
  out.routine = {
    arguments: routine.arguments.map((a) => a.name),
    body: routine.definitionBody,
  };
  const [job] = await bq.createQueryJob({
    query: 'SELECT id, note, placed_at FROM `zv-test.zv_sales.orders` WHERE id >= @from ORDER BY id',
    params: { from: 2 },
  });
  const [rows] = await job.getQueryResults();
  out.rows = rows.map((r) => [r.id, r.note, r.placed_at && r.placed_at.value]);
  const [dml] = await bq.createQueryJob({
    query: 'INSERT INTO `zv-test.zv_sales.customers` (name, vip) VALUES (@name, true)',
    params: { name: 'Linus' },
  });
  await dml.getQueryResults();
  const [dmlMeta] = await dml.getMetadata();
  out.dml = dmlMeta.statistics.query.numDmlAffectedRows;
  const [fromEngine] = await bq.query({
    query: "SELECT name FROM `zv-test.zv_sales.customers` WHERE name = 'Engine'",
  });
  out.fromEngine = fromEngine.map((r) => r.name);
  // The grid's "contains" filter through FORMAT's %t, a missing table, and
  // the tables a dry run of a view reads.
  const [formatted] = await bq.query({
    query: "SELECT id FROM `zv-test.zv_sales.orders` WHERE LOWER(FORMAT('%t', note)) LIKE LOWER(@p) ORDER BY id",
    params: { p: '%IR%' },
  });
  out.formatted = formatted.map((r) => r.id);
  try {
    await bq.query({ query: 'SELECT * FROM `zv-test.zv_sales.nope`' });
    out.missingTable = 'found';
  } catch (e) {
    out.missingTable = { code: e.code, reason: e.errors && e.errors[0] && e.errors[0].reason, message: e.message };
  }
  const refusal = async (query) => {
    try {
      await bq.query(typeof query === 'string' ? { query } : query);
      return 'ran';
    } catch (e) {
      return { code: e.code, reason: e.errors && e.errors[0] && e.errors[0].reason, message: e.message };
    }
  };
  // Table names are case-sensitive, and there is no UUID type.
  out.otherCase = await refusal('SELECT * FROM `zv-test.zv_sales.Orders`');
  out.uuidType = await refusal('CREATE TABLE zv_sales.tokens (id UUID)');
  // Values a column cannot hold, transaction control outside a session and
  // a zero divisor are refused; FLOAT64 and NUMERIC parameters are numbers.
  await bq.query({ query: 'CREATE TABLE zv_sales.sdk_typed (s STRING(3), d DATE, f FLOAT64)' });
  await bq.query({
    query: 'INSERT INTO zv_sales.sdk_typed VALUES (@s, @d, @f)',
    params: { s: 'abc', d: bq.date('9999-12-31'), f: 2.25 },
  });
  out.refused = [];
  for (const query of ["INSERT INTO zv_sales.sdk_typed (s) VALUES ('abcd')",
    "UPDATE zv_sales.sdk_typed SET d = DATE '10000-01-01' WHERE s = 'abc'",
    'BEGIN TRANSACTION', 'SELECT 1 / 0 AS q']) {
    out.refused.push((await refusal(query)).message);
  }
  // TIME ends at 23:59:59.999999, however it is written; a parameter's value
  // its type cannot read fails the job rather than being bound as another.
  await bq.query({ query: 'CREATE TABLE zv_sales.sdk_times (t TIME)' });
  await bq.query({ query: 'INSERT INTO zv_sales.sdk_times VALUES (@t)', params: { t: bq.time('23:59:59.999999') } });
  out.badValues = [];
  for (const query of ["INSERT INTO zv_sales.sdk_times VALUES (TIME '24:00:00')",
    { query: 'INSERT INTO zv_sales.sdk_times VALUES (@t)', params: { t: bq.time('24:00:00') } },
    { query: 'SELECT @n AS n', params: { n: '9223372036854775808' }, types: { n: 'INT64' } },
    { query: 'SELECT @b AS b', params: { b: 'yes' }, types: { b: 'BOOL' } },
    { query: 'SELECT @f AS f', params: { f: 'abc' }, types: { f: 'FLOAT64' } }]) {
    out.badValues.push(await refusal(query));
  }
  const [times] = await bq.query({
    query: 'SELECT t, CAST(@n AS STRING) AS n, @b AS b FROM zv_sales.sdk_times',
    params: { n: '-9223372036854775808', b: 'TRUE' }, types: { n: 'INT64', b: 'BOOL' },
  });
  out.times = times.map((r) => [r.t.value, r.n, r.b]);
  const [typed] = await bq.query({
    query: 'SELECT s, d, f * 2 AS f2 FROM zv_sales.sdk_typed WHERE f = @f',
    params: { f: 2.25 },
  });
  out.typed = typed.map((r) => [r.s, r.d.value, r.f2]);
  const [numeric] = await bq.query({ query: 'SELECT @p / 4 AS q', params: { p: '2.5' }, types: { p: 'NUMERIC' } });
  out.divided = [Number(numeric[0].q)];
  for (const p of [2.5, 4, 0]) {
    try {
      const [q] = await bq.query({ query: 'SELECT 10 / @p AS q', params: { p } });
      out.divided.push(q[0].q);
    } catch (e) {
      out.divided.push(e.message);
    }
  }
  const [values] = await bq.query({
    query: "SELECT CAST('2024-02-03 04:05:06' AS DATETIME) AS d, GENERATE_UUID() AS u, placed_at AS t FROM zv_sales.orders WHERE id = 1",
  });
  out.values = values.map((r) => [r.d.value, r.u.length, r.t.value]);
  const [dry] = await bq.createQueryJob({ query: 'SELECT * FROM `zv-test.zv_sales.big_orders`', dryRun: true });
  out.dryRead = dry.metadata.statistics.query.referencedTables.map((t) => `${t.datasetId}.${t.tableId}`);
  const [paged] = await bq.createQueryJob({ query: 'SELECT range AS n FROM range(25) ORDER BY n' });
  out.pages = [];
  let next = { maxResults: 10, autoPaginate: false };
  while (next) {
    const [page, more] = await paged.getQueryResults(next);
    out.pages.push(page.length);
    next = more ? { ...more, autoPaginate: false } : null;
  }
  const [held] = await bq.createQueryJob({ query: 'SELECT 1 AS zv_hold' });
  const listed = async (options) => {
    const [jobs] = await bq.getJobs({ ...options, autoPaginate: true });
    return jobs
      .filter((j) => j.id === held.id || j.id === dml.id)
      .map((j) => [j.id === held.id ? 'held' : 'dml', j.metadata.status.state,
        j.metadata.configuration.query.query]);
  };
  out.runningJobs = await listed({ stateFilter: ['running', 'pending'], allUsers: true,
    projection: 'full' });
  out.allJobs = (await listed({ projection: 'full' })).sort();
  await held.cancel();
  const [heldMeta] = await held.getMetadata();
  out.cancelled = heldMeta.status.errorResult ? heldMeta.status.errorResult.reason : 'running';
  try {
    await bq.dataset('zv_missing').getMetadata();
    out.missing = 'found';
  } catch (e) {
    out.missing = e.code;
  }
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out));
