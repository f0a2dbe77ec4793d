// The official driver running the same INSERT statements as the Cassandra
// edits benchmark with its own concurrency (16 in flight), for comparison
// in one run. Prints the mean milliseconds.
import cassandra from 'cassandra-driver';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const client = new cassandra.Client({
  contactPoints: [`${env('FAKE_HOST')}:${env('FAKE_PORT')}`],
  localDataCenter: 'datacenter1',
  isMetadataSyncEnabled: false,
});
await client.connect();
const count = Number(env('FAKE_STATEMENTS'));
const runs = Number(process.env.FAKE_RUNS || 5);
const statements = [];
for (let i = 0; i < count; ++i) {
  statements.push({ query: `INSERT INTO ${env('FAKE_KEYSPACE')}.${env('FAKE_TABLE')} (k, v) VALUES (${i}, ${i})`, params: [] });
}
const once = () => cassandra.concurrent.executeConcurrent(client, statements, { concurrencyLevel: 16, raiseOnFirstError: true });
await once();
const start = process.hrtime.bigint();
for (let i = 0; i < runs; ++i) await once();
const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
await client.shutdown();
console.log(JSON.stringify({ ms }));
