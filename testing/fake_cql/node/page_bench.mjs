// The official driver reading one 5000-row page of the fake's mixed table,
// for the benchmark beside our own reader. Prints the mean milliseconds.
import cassandra from 'cassandra-driver';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const client = new cassandra.Client({
  contactPoints: [`${env('FAKE_HOST')}:${env('FAKE_PORT')}`],
  localDataCenter: 'datacenter1',
  authProvider: new cassandra.auth.PlainTextAuthProvider(env('FAKE_USER'), env('FAKE_PASSWORD')),
  isMetadataSyncEnabled: false,
});
await client.connect();
const runs = Number(process.env.FAKE_RUNS || 20);
const q = `SELECT * FROM ${env('FAKE_KEYSPACE')}.mixed`;
await client.execute(q, [], { fetchSize: 5000 });
const start = process.hrtime.bigint();
let rows = 0;
for (let i = 0; i < runs; ++i) rows += (await client.execute(q, [], { fetchSize: 5000 })).rows.length;
const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
await client.shutdown();
console.log(JSON.stringify({ ms, rows: rows / runs }));
