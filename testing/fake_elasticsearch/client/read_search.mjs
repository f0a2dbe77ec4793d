// Reads one search through @elastic/elasticsearch, unmodified, `runs` times,
// and prints the milliseconds of each read (client start-up excluded), one
// JSON array on the last line.
//   ZV_ES_URL=http://127.0.0.1:PORT ZV_ES_INDEX=name ZV_ES_SIZE=10000 ZV_ES_RUNS=3 node read_search.mjs
import { Client } from '@elastic/elasticsearch';

const client = new Client({ node: process.env.ZV_ES_URL });
const runs = Number(process.env.ZV_ES_RUNS ?? 1);
const times = [];
for (let i = 0; i < runs; i++) {
  const started = process.hrtime.bigint();
  const r = await client.search({ index: process.env.ZV_ES_INDEX, size: Number(process.env.ZV_ES_SIZE) });
  if (r.hits.hits.length !== Number(process.env.ZV_ES_SIZE)) throw new Error(`short answer: ${r.hits.hits.length}`);
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
}
console.log(JSON.stringify(times));
