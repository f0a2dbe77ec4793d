// Runs each statement of FAKE_STATEMENTS (a JSON array) with the official
// Cassandra Node.js driver, unmodified, as a prepared statement with the
// driver's own paging, and prints one JSON array: the server's refusal
// ({code, message}) or the `v` column of the rows answered.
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
const out = [];
try {
  await client.connect();
  for (const statement of JSON.parse(env('FAKE_STATEMENTS'))) {
    try {
      const rs = await client.execute(statement, [], { prepare: true });
      out.push({ rows: rs.rows.map((r) => (r.v === undefined ? null : r.v)) });
    } catch (e) {
      out.push({ code: e.code, message: e.message });
    }
  }
} catch (e) {
  out.push({ error: String((e && e.stack) || e) });
} finally {
  await client.shutdown();
}
console.log(JSON.stringify(out));
