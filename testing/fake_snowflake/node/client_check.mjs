// Drives the fake Snowflake with the official Node.js client, unmodified, and
// prints what it saw as one JSON object (or {"error": ...}).
import snowflake from 'snowflake-sdk';
import { tableFromIPC } from 'apache-arrow';
import { randomUUID } from 'node:crypto';

snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

const base = {
  accessUrl: process.env.FAKE_URL,
  account: 'xy12345',
  username: process.env.FAKE_USER,
};

function connect(options) {
  const c = snowflake.createConnection({ ...base, ...options });
  return new Promise((resolve, reject) =>
    c.connect((err) => (err ? reject(err) : resolve(c))));
}

function run(c, sqlText, binds) {
  return new Promise((resolve, reject) =>
    c.execute({ sqlText, binds, complete: (err, stmt, rows) => (err ? reject(err) : resolve(rows)) }));
}

function destroy(c) {
  return new Promise((resolve, reject) => c.destroy((err) => (err ? reject(err) : resolve())));
}

// The fake's Arrow answers, fetched over its REST API and decoded by
// apache-arrow rather than by our reader: the first rowset and every chunk.
async function arrowRows(sqlText) {
  const post = async (path, body, token) => {
    const headers = { 'Content-Type': 'application/json', Accept: 'application/snowflake' };
    if (token) headers.Authorization = `Snowflake Token="${token}"`;
    const r = await fetch(`${process.env.FAKE_URL}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });
    return r.json();
  };
  const login = await post('/session/v1/login-request', {
    data: {
      ACCOUNT_NAME: 'XY12345', LOGIN_NAME: process.env.FAKE_USER, PASSWORD: process.env.FAKE_PASSWORD,
      SESSION_PARAMETERS: { QUERY_RESULT_FORMAT: 'ARROW' },
    },
  });
  const token = login.data.token;
  let answer = await post(`/queries/v1/query-request?requestId=${randomUUID()}`,
    { sqlText, asyncExec: false, sequenceId: 1, querySubmissionTime: Date.now() }, token);
  // A query still running after the first wait answers 333334 with a result URL
  // to ask again, as the service does on a busy warehouse.
  for (let n = 0; answer.code === '333334' && n < 600; n++) {
    const r = await fetch(`${process.env.FAKE_URL}${answer.data.getResultUrl}`, {
      headers: { Accept: 'application/snowflake', Authorization: `Snowflake Token="${token}"` },
    });
    answer = await r.json();
  }
  const d = answer.data;
  const tables = [tableFromIPC(Buffer.from(d.rowsetBase64, 'base64'))];
  for (const chunk of d.chunks ?? []) {
    const r = await fetch(chunk.url, {
      headers: {
        'x-amz-server-side-encryption-customer-algorithm': 'AES256',
        'x-amz-server-side-encryption-customer-key': d.qrmk,
      },
    });
    tables.push(tableFromIPC(new Uint8Array(await r.arrayBuffer())));
  }
  await post('/session?delete=true', {}, token);
  const rows = tables.flatMap((t) => t.toArray().map((row) => row.toJSON()));
  const plain = (v) => JSON.parse(JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? x.toString() : x)));
  return {
    format: d.queryResultFormat,
    chunks: (d.chunks ?? []).length,
    rows: rows.length,
    fields: tables[0].schema.fields.map((f) => `${f.name}:${f.type}`),
    sample: plain(rows[7]),
    nulls: rows.filter((r) => r.MAYBE === null).length,
    ordered: rows.every((r, i) => Number(r.ID) === i),
  };
}

const out = {};
try {
  const c = await connect({ password: process.env.FAKE_PASSWORD });
  out.who = await run(c, 'SELECT CURRENT_USER() AS U, CURRENT_VERSION() AS V');
  out.bound = await run(c, 'SELECT ID, CUSTOMER FROM ORDERS WHERE CUSTOMER = ? OR ID = ? ORDER BY ID',
    ['Ada', 3]);
  out.waited = await run(c, 'SELECT SYSTEM$WAIT(1)');
  out.cancelled = await new Promise((resolve) => {
    const stmt = c.execute({
      sqlText: 'SELECT SYSTEM$WAIT(30)',
      complete: (err) => resolve(err ? err.code : 'finished'),
    });
    // The session answers another statement while this one waits, then the wait is cancelled.
    setTimeout(() => run(c, 'SELECT 2 AS N')
      .then((rows) => { out.beside = rows; }, (err) => { out.beside = String(err); })
      .finally(() => stmt.cancel(() => {})), 400);
  });
  try {
    await run(c, 'SELECT * FROM NO_SUCH_TABLE');
    out.missing = 'no error';
  } catch (err) {
    out.missing = err.code;
  }
  // Snowflake's types and functions, SHOW ... LIKE, MERGE's counts and the
  // refusal of a text longer than its column.
  await run(c, 'CREATE TABLE STRICT_T (ID NUMBER, SEEN TIMESTAMP_NTZ, DOC VARIANT, CODE VARCHAR(3))');
  out.typed = await run(c, `INSERT INTO STRICT_T SELECT 1.5, '2024-01-02 03:04:05', PARSE_JSON('{"a":1}'), 'abc'`);
  out.iff = await run(c, "SELECT IFF(ID = 2, 'two', 'other') AS W, ID, SEEN FROM STRICT_T");
  out.iff = out.iff.map((r) => ({ ...r, SEEN: r.SEEN && r.SEEN.toISOString() }));
  out.shown = (await run(c, "SHOW TABLES LIKE 'strict%'")).map((r) => r.name);
  out.merged = await run(c, `MERGE INTO STRICT_T USING (SELECT 2 AS ID, 'new' AS CODE UNION ALL
      SELECT 3, 'add') S ON STRICT_T.ID = S.ID WHEN MATCHED THEN UPDATE SET CODE = S.CODE
      WHEN NOT MATCHED THEN INSERT (ID, CODE) VALUES (S.ID, S.CODE)`);
  try {
    await run(c, "INSERT INTO STRICT_T (ID, CODE) VALUES (4, 'abcdef')");
    out.tooLong = 'no error';
  } catch (err) {
    out.tooLong = { code: err.code, message: err.message };
  }
  const many = await run(c, "SELECT i AS N, 'row ' || i AS S FROM range(2500) t(i) ORDER BY i");
  out.chunked = { rows: many.length, last: many[many.length - 1] };
  // Names, keys and values as the server answers them: unquoted names upper
  // case, a quoted one matched exactly, keys not enforced, FLOAT 64-bit, zoned
  // timestamps with their time, no UUID type.
  const refusal = async (sqlText) => {
    try {
      await run(c, sqlText);
      return 'ran';
    } catch (err) {
      return { code: err.code, message: err.message };
    }
  };
  await run(c, 'create table sdk_keyed (id int primary key, f float, tz timestamp_tz, ltz timestamp_ltz, note varchar)');
  await run(c, "insert into sdk_keyed values (1, 0.1, '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00', 'a'), "
    + "(1, 0.2, NULL, NULL, 'b')");
  const rows = await run(c, "select id, f * 3 as f3, tz, ltz, note from SDK_KEYED order by note");
  out.strict = {
    tables: (await run(c, "show tables like 'sdk_keyed'")).map((r) => r.name),
    rows: rows.map((r) => [r.ID, r.F3, r.TZ && r.TZ.toISOString(), r.LTZ && r.LTZ.toISOString(), r.NOTE]),
    quoted: await refusal('select * from "sdk_keyed"'),
    uuid: await refusal('create table sdk_u (id uuid)'),
    uuidText: (await run(c, 'select uuid_string() as u'))[0].U.length,
  };
  // A date the server cannot read is refused when written and when read,
  // and so is a zero divisor; INT holds 38 digits.
  await run(c, 'create table sdk_ranges (d date, n int)');
  out.ranges = {
    date: await refusal("insert into sdk_ranges (d) values ('10000-01-01')"),
    wide: await run(c, 'insert into sdk_ranges (n) values (123456789012345678901234567890)'),
    read: await run(c, 'select n::varchar as n from sdk_ranges'),
    made: await run(c, "create table sdk_made as select '9999-12-31'::date + 1 as d")
      .then(() => refusal('select d from sdk_made')),
    zero: await refusal('select 1 / 0 as q'),
    bound: await run(c, "select id / ? as q from sdk_keyed where note = 'a'", [4]),
  };
  // A refused statement in a transaction undoes itself only: the rows
  // before and after it are committed. A TIME column takes its precision.
  await run(c, 'create table sdk_tx (n int, t time(9))');
  await run(c, 'begin');
  await run(c, 'insert into sdk_tx (n) values (1)');
  const refusedInside = await refusal("insert into sdk_tx (n) values ('abcd')");
  await run(c, 'insert into sdk_tx (n) values (3)');
  await run(c, 'commit');
  out.transaction = {
    refused: refusedInside.code,
    kept: (await run(c, 'select n from sdk_tx order by n')).map((r) => r.N),
    time: await run(c, "update sdk_tx set t = CAST(? AS TIME(9)) where n = 3", ['10:11:12']),
    read: await run(c, 'select t::varchar as t from sdk_tx where n = 3'),
  };
  await destroy(c);
  out.arrow = await arrowRows(`SELECT i AS ID, CAST(i * 25 AS DECIMAL(10, 2)) AS AMOUNT,
      CAST(i AS HUGEINT) * 100000000000000000000 AS BIG, 'row ' || i AS NAME,
      TIMESTAMP '2023-11-14 22:13:20.5' + INTERVAL (i) SECOND AS TS, DATE '2023-11-14' + CAST(i AS INTEGER) AS D,
      i % 2 = 0 AS EVEN, CAST(i AS DOUBLE) / 8 AS R, CASE WHEN i % 5 = 0 THEN NULL ELSE 'x' END AS MAYBE,
      CAST('ab' AS BLOB) AS B FROM range(2500) t(i) ORDER BY i`);
  const k = await connect({ authenticator: 'SNOWFLAKE_JWT', privateKeyPath: process.env.FAKE_KEY_FILE });
  out.keypair = await run(k, 'SELECT COUNT(*) AS N FROM ORDERS');
  await destroy(k);
} catch (err) {
  out.error = `${err.code ?? ''} ${err.message}`;
}
process.stdout.write(JSON.stringify(out));
process.exit(0);
