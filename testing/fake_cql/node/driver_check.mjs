// Drives the fake CQL peer with the official Cassandra Node.js driver,
// unmodified, over TLS with the test CA: connect (falling back to protocol
// v4) and schema metadata, prepared statements of every type, paging by
// pageState, a logged batch, a conditional insert, a conditional batch
// refused whole and one refused for spanning partitions, non-key columns in a
// write's WHERE refused, the system keyspaces, a traced query read back with the driver's trace reader,
// the client connections view and an InvalidRequest error. Prints one JSON
// object.
import cassandra from 'cassandra-driver';
import { readFileSync } from 'node:fs';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const client = new cassandra.Client({
  contactPoints: [`${env('FAKE_HOST')}:${env('FAKE_PORT')}`],
  localDataCenter: 'datacenter1',
  authProvider: new cassandra.auth.PlainTextAuthProvider(env('FAKE_USER'), env('FAKE_PASSWORD')),
  sslOptions: { ca: [readFileSync(env('FAKE_CA'))], host: 'localhost', servername: 'localhost' },
});
if (process.env.FAKE_DEBUG) client.on('log', (level, cls, msg) => level !== 'verbose' && console.error(level, cls, msg));

const { types } = cassandra;
const out = {};
const step = async (name, fn) => {
  try {
    out[name] = await fn();
  } catch (e) {
    out[name] = { error: String((e && e.message) || e), code: e && e.code };
  }
};

// Every type's value as a text the C++ side compares with its own.
const text = (v) => {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return '0x' + v.toString('hex');
  if (v instanceof Date) return v.toISOString();
  if (Array.isArray(v)) return JSON.stringify(v.map(text));
  if (v instanceof Set) return JSON.stringify([...v].map(text));
  if (v instanceof Map) return JSON.stringify(Object.fromEntries([...v].map(([k, x]) => [k, text(x)])));
  if (v.constructor === Object) return JSON.stringify(Object.fromEntries(Object.entries(v).map(([k, x]) => [k, text(x)])));
  if (v instanceof types.Tuple) return JSON.stringify(v.values().map(text));
  if (v && typeof v.toString === 'function' && typeof v !== 'number' && typeof v !== 'boolean') return v.toString();
  return String(v);
};

try {
  await client.connect();
  const ks = env('FAKE_KEYSPACE');
  out.version = client.getState().getConnectedHosts().map((h) => h.cassandraVersion);
  await step('table', async () => {
    const t = await client.metadata.getTable(ks, 'every_type');
    return { columns: t.columns.map((c) => c.name), partitionKeys: t.partitionKeys.map((c) => c.name) };
  });
  await step('readOurs', async () => {
    const rs = await client.execute(`SELECT * FROM ${ks}.every_type WHERE k = ?`, [1], { prepare: true });
    return Object.fromEntries(rs.columns.map((c) => [c.name, text(rs.rows[0][c.name])]));
  });
  await step('writeTheirs', async () => {
    const r = await client.execute(`SELECT * FROM ${ks}.every_type WHERE k = ?`, [1], { prepare: true });
    const row = r.rows[0];
    const cols = r.columns.map((c) => c.name).filter((n) => n !== 'k');
    const q = `INSERT INTO ${ks}.every_type (k, ${cols.join(', ')}) VALUES (?, ${cols.map(() => '?').join(', ')})`;
    await client.execute(q, [2, ...cols.map((n) => row[n])], { prepare: true });
    return true;
  });
  await step('pages', async () => {
    const seen = [];
    let pageState;
    let pages = 0;
    do {
      const rs = await client.execute(`SELECT n FROM ${ks}.zv_numbers`, [], { prepare: true, fetchSize: 2, pageState });
      seen.push(...rs.rows.map((r) => r.n));
      pageState = rs.pageState;
      pages += 1;
    } while (pageState);
    return { seen: seen.sort((a, b) => a - b), pages };
  });
  await step('batch', async () => {
    await client.batch(
      [
        { query: `INSERT INTO ${ks}.zv_numbers (n, name) VALUES (?, ?)`, params: [10, 'ten'] },
        { query: `INSERT INTO ${ks}.zv_numbers (n, name) VALUES (?, ?)`, params: [11, 'eleven'] },
      ],
      { prepare: true, logged: true },
    );
    const rs = await client.execute(`SELECT COUNT(*) FROM ${ks}.zv_numbers`);
    return Number(rs.rows[0].count);
  });
  await step('lwt', async () => {
    const first = await client.execute(`INSERT INTO ${ks}.zv_numbers (n, name) VALUES (?, ?) IF NOT EXISTS`, [1, 'x'], { prepare: true });
    const second = await client.execute(`INSERT INTO ${ks}.zv_numbers (n, name) VALUES (?, ?) IF NOT EXISTS`, [12, 'x'], { prepare: true });
    return { existing: first.wasApplied(), current: first.rows[0].name, fresh: second.wasApplied() };
  });
  await step('conditionalBatch', async () => {
    // Conditions in one partition: the batch is refused whole.
    const rs = await client.batch(
      [
        { query: `UPDATE ${ks}.zv_numbers SET name = ? WHERE n = ? IF EXISTS`, params: ['changed', 1] },
        { query: `UPDATE ${ks}.zv_numbers SET name = ? WHERE n = ? IF name = ?`, params: ['changed', 1, 'nope'] },
      ],
      { prepare: true, logged: true },
    );
    const one = await client.execute(`SELECT name FROM ${ks}.zv_numbers WHERE n = 1`);
    return { applied: rs.wasApplied(), name: one.rows[0].name };
  });
  const refusal = async (fn) => {
    try {
      await fn();
      return 'answered';
    } catch (e) {
      return { code: e.code, message: e.message };
    }
  };
  await step('conditionalBatchSpanning', () =>
    refusal(() =>
      client.batch(
        [
          { query: `UPDATE ${ks}.zv_numbers SET name = ? WHERE n = ? IF EXISTS`, params: ['changed', 1] },
          { query: `UPDATE ${ks}.zv_numbers SET name = ? WHERE n = ? IF EXISTS`, params: ['changed', 2] },
        ],
        { prepare: true, logged: true },
      ),
    ),
  );
  await step('nonKeyWhere', async () => ({
    update: await refusal(() =>
      client.execute(`UPDATE ${ks}.zv_numbers SET name = ? WHERE n = ? AND name = ?`, ['x', 1, 'row 1'], { prepare: true }),
    ),
    delete: await refusal(() => client.execute(`DELETE FROM ${ks}.zv_numbers WHERE n = 1 AND name = 'row 1'`)),
    name: (await client.execute(`SELECT name FROM ${ks}.zv_numbers WHERE n = 1`)).rows[0].name,
  }));
  await step('keyspaces', async () => {
    const rs = await client.execute('SELECT keyspace_name FROM system_schema.keyspaces');
    return rs.rows.map((r) => r.keyspace_name).filter((n) => n.startsWith('system')).sort();
  });
  await step('trace', async () => {
    const rs = await client.execute(`SELECT name FROM ${ks}.zv_numbers WHERE n = 1`, [], { traceQuery: true });
    const trace = await client.metadata.getTrace(rs.info.traceId);
    return { duration: trace.duration > 0, activities: trace.events.map((e) => e.activity) };
  });
  await step('clients', async () => {
    const rs = await client.execute('SELECT address, port, driver_name FROM system_views.clients');
    return [...new Set(rs.rows.map((r) => r.driver_name))].sort();
  });
  await step('invalid', async () => {
    try {
      await client.execute(`SELECT * FROM ${ks}.no_such_table`);
      return 'answered';
    } catch (e) {
      return { code: e.code, name: e.name };
    }
  });
} catch (e) {
  out.error = String((e && e.stack) || e);
} finally {
  await client.shutdown();
}
console.log(JSON.stringify(out));
