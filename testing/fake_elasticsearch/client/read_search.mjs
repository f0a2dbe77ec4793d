// Reads one search through @elastic/elasticsearch, unmodified, `runs` times,
// and prints one JSON object on the last line: the hits of each read, the
// milliseconds of the client's first call (the cluster's root, which opens the
// connection), each read's milliseconds (Node's start-up and that first call
// left out) and how far the process's resident memory rose past what it held
// before the first read. ZV_ES_CA, ZV_ES_USER and ZV_ES_PASSWORD, when set,
// give the CA to trust alone and the user to sign in as.
//   ZV_ES_URL=http://127.0.0.1:PORT ZV_ES_INDEX=name ZV_ES_SIZE=10000 ZV_ES_RUNS=3 node read_search.mjs
import { connect, peakGrowthMib } from './connect.mjs';

const runs = Number(process.env.ZV_ES_RUNS ?? 1);
const size = Number(process.env.ZV_ES_SIZE);
const { client, connect_ms } = await connect();
const before = process.memoryUsage().rss;
const runs_ms = [];
let rows = 0;
for (let i = 0; i < runs; i++) {
  const started = process.hrtime.bigint();
  const r = await client.search({ index: process.env.ZV_ES_INDEX, size });
  rows = r.hits.hits.length;
  if (rows !== size) throw new Error(`short answer: ${rows}`);
  runs_ms.push(Number(process.hrtime.bigint() - started) / 1e6);
}
console.log(JSON.stringify({ rows, connect_ms, runs_ms, peak_growth_mib: peakGrowthMib(before) }));
await client.close();
