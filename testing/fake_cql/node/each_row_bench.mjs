// The official driver reading a whole table of the fake in server pages of
// 5000 rows with eachRow, for the session benchmark beside our own paging.
// Prints the mean and the median milliseconds of FAKE_RUNS reads.
import { readFileSync } from 'node:fs';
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
  // The started peer speaks TLS only; the in-process one of the session benchmark, plain.
  ...(process.env.FAKE_CA
    ? { sslOptions: { ca: [readFileSync(process.env.FAKE_CA)], host: 'localhost', servername: 'localhost' } }
    : {}),
});
await client.connect();
const runs = Number(process.env.FAKE_RUNS || 5);
const q = `SELECT * FROM ${env('FAKE_KEYSPACE')}.${env('FAKE_TABLE')}`;
const readAll = () => new Promise((resolve, reject) => {
  let rows = 0;
  client.eachRow(q, [], { prepare: false, fetchSize: 5000, autoPage: true }, () => { rows += 1; },
    (err) => (err ? reject(err) : resolve(rows)));
});
await readAll();
const times = [];
let rows = 0;
for (let i = 0; i < runs; ++i) {
  const start = process.hrtime.bigint();
  rows += await readAll();
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const ms = times.reduce((a, b) => a + b, 0) / runs;
const median_ms = [...times].sort((a, b) => a - b)[Math.floor(runs / 2)];
await client.shutdown();
console.log(JSON.stringify({ ms, median_ms, rows: rows / runs }));
