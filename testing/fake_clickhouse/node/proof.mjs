// Drives the fake ClickHouse front with the official client, unmodified:
//   node proof.mjs URL USER PASSWORD DATABASE CA_FILE [READER LOCKED_READER]
// Prints one JSON object of what each step saw; the C++ test checks it.
import { readFileSync } from 'node:fs';
import { createClient } from '@clickhouse/client';

const [url, username, password, database, caFile, reader, locked] = process.argv.slice(2);
const tls = caFile ? { ca_cert: readFileSync(caFile) } : undefined;
const client = createClient({ url, username, password, database, tls });
const out = {};
const step = async (name, fn) => {
  if (process.env.ZV_TRACE) console.error('step', name);
  try {
    out[name] = await fn();
  } catch (e) {
    out[name] = { error: String(e && e.message), code: e && e.code };
  }
};

await step('ping', async () => (await client.ping()).success);
await step('params', async () => {
  const rs = await client.query({
    query: 'SELECT {a:UInt32} + 1 AS n, {s:String} AS s, getSetting(\'max_threads\') AS t',
    query_params: { a: 41, s: "it's" },
    clickhouse_settings: { max_threads: 3 },
    format: 'JSONEachRow',
  });
  return await rs.json();
});
await step('insert', async () => {
  await client.command({
    query: 'CREATE TABLE IF NOT EXISTS proof_rows (id UInt32, name String) ENGINE = MergeTree ORDER BY id',
  });
  await client.command({ query: 'TRUNCATE TABLE proof_rows' });
  await client.insert({
    table: 'proof_rows',
    values: [{ id: 1, name: 'one' }, { id: 2, name: 'two' }],
    format: 'JSONEachRow',
  });
  const rs = await client.query({ query: 'SELECT id, name FROM proof_rows ORDER BY id', format: 'JSONEachRow' });
  return await rs.json();
});
await step('command', async () => {
  const r = await client.command({ query: 'CREATE DATABASE IF NOT EXISTS proof_db' });
  return typeof r.query_id === 'string' && r.query_id.length > 0;
});
await step('session', async () => {
  // No database setting: each request's own would stand for that request only.
  const session = createClient({ url, username, password, tls, session_id: 'proof-session-1' });
  await session.command({ query: 'USE proof_db' });
  await session.command({ query: 'SET max_threads = 2' });
  const rs = await session.query({ query: 'SELECT currentDatabase() AS db, getSetting(\'max_threads\') AS t', format: 'JSONEachRow' });
  const rows = await rs.json();
  await session.close();
  return rows;
});
await step('aborted', async () => {
  // Aborted before the answer's head: the server is still making its first block.
  const controller = new AbortController();
  const started = client.query({
    query: 'SELECT number, sleepEachRow(1) FROM numbers(3) SETTINGS max_block_size = 3',
    format: 'JSONEachRow',
    abort_signal: controller.signal,
  });
  setTimeout(() => controller.abort(), 200);
  try {
    await started;
    return 'not aborted';
  } catch (e) {
    return String(e && e.message).toLowerCase().includes('abort') ? 'aborted' : String(e && e.message);
  }
});
await step('unknown_table', async () => {
  try {
    await client.query({ query: 'SELECT * FROM no_such_table', format: 'JSONEachRow' });
    return 'no error';
  } catch (e) {
    return { code: e.code, type: e.type };
  }
});
// The front kills by query id only: another condition is refused, never
// answered as a kill of nothing.
await step('kill_by_user', async () => {
  const refused = {};
  for (const [name, query] of [['user', "KILL QUERY WHERE user = 'nobody'"],
    ['mutation', "KILL MUTATION WHERE mutation_id = 'nothing'"]]) {
    try {
      await client.command({ query });
      refused[name] = 'no error';
    } catch (e) {
      refused[name] = { code: e.code, type: e.type };
    }
  }
  return refused;
});
await step('wrong_password', async () => {
  const wrong = createClient({ url, username, password: password + 'x', database, tls });
  try {
    await wrong.query({ query: 'SELECT 1', format: 'JSONEachRow' });
    return 'no error';
  } catch (e) {
    return { code: e.code, type: e.type };
  } finally {
    await wrong.close();
  }
});
await step('long_head', async () => {
  // Parameters travel in the URL: a head far past 8 KiB is still read, each
  // field within the server's 128 KiB.
  const rs = await client.query({
    query: 'SELECT length({a:String}) + length({b:String}) + length({c:String}) AS n',
    query_params: { a: 'x'.repeat(100000), b: 'y'.repeat(100000), c: 'z'.repeat(100000) },
    format: 'JSONEachRow',
  });
  return await rs.json();
});
await step('long_field', async () => {
  // One field past 128 KiB is the server's refusal, however short the head.
  try {
    await client.query({
      query: 'SELECT length({p:String}) AS n',
      query_params: { p: 'x'.repeat(200000) },
      format: 'JSONEachRow',
    });
    return 'no error';
  } catch (e) {
    return { code: e.code };
  }
});
await step('late_exception', async () => {
  // Rows have gone out when the statement fails: the server writes the
  // exception in its tagged block, which the client reads as the error.
  const rows = [];
  try {
    const rs = await client.query({
      // The rows come a little apart, so that some are read before the failure
      // whatever the machine's load (one read could otherwise carry them all).
      query: "SELECT number AS n, throwIf(number = 3, 'boom in the stream') AS t FROM numbers(10) WHERE sleepEachRow(0.2) = 0 SETTINGS max_block_size = 1",
      format: 'JSONEachRow',
    });
    for await (const batch of rs.stream()) for (const row of batch) rows.push(row.json().n);
    return 'no error';
  } catch (e) {
    return { code: e.code, type: e.type, boom: String(e.message).includes('boom in the stream'), before: rows.length > 0 };
  }
});
// readonly = 2 reads and may change settings; readonly = 1 may change none.
const failure = async (fn) => {
  try {
    await fn();
    return 'no error';
  } catch (e) {
    return { code: e.code, type: e.type, message: String(e.message).replace(/ \(version .*$/s, '').trim() };
  }
};
for (const [name, user] of [['readonly_2', reader], ['readonly_1', locked]]) {
  if (!user) continue;
  await step(name, async () => {
    const c = createClient({ url, username: user, password, database, tls });
    try {
      const plain = await (await c.query({ query: 'SELECT 1 AS one', format: 'JSONEachRow' })).json();
      const set = await failure(async () => (await c.query({ query: 'SELECT 1', format: 'JSONEachRow', clickhouse_settings: { max_threads: 3 } })).json());
      const write = await failure(() => c.command({ query: 'CREATE TABLE proof_refused (a UInt8) ENGINE = Memory' }));
      return { plain, set, write };
    } finally {
      await c.close();
    }
  });
}
await client.close();
console.log(JSON.stringify(out));
