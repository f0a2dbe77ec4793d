// Reads a whole index through @elastic/elasticsearch's scroll, unmodified,
// `runs` times (search with a scroll, then scroll until an empty batch, then
// clear the scroll), and prints the median milliseconds of the reads (client
// start-up excluded) and the documents of each, one JSON object on the last line.
//   ZV_ES_URL=http://127.0.0.1:PORT ZV_ES_INDEX=name ZV_ES_SIZE=5000 ZV_ES_RUNS=3 node scroll_export.mjs
import { Client } from '@elastic/elasticsearch';

const client = new Client({ node: process.env.ZV_ES_URL });
const runs = Number(process.env.ZV_ES_RUNS ?? 1);
const size = Number(process.env.ZV_ES_SIZE);
const times = [];
let docs = 0;
for (let i = 0; i < runs; i++) {
  const started = process.hrtime.bigint();
  let r = await client.search({ index: process.env.ZV_ES_INDEX, scroll: '1m', size });
  docs = 0;
  while (r.hits.hits.length > 0) {
    docs += r.hits.hits.length;
    r = await client.scroll({ scroll_id: r._scroll_id, scroll: '1m' });
  }
  await client.clearScroll({ scroll_id: r._scroll_id });
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(runs / 2)], docs }));
