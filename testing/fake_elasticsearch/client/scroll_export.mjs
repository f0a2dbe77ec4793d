// Reads a whole index through @elastic/elasticsearch's scroll, unmodified,
// `runs` times (search with a scroll, then scroll until an empty batch, then
// clear the scroll), and prints one JSON object on the last line: the
// documents of each read, the median and each read's milliseconds (Node's
// start-up and the client's first call left out), that first call's
// milliseconds and how far the process's resident memory rose past what it
// held before the first read. The connection variables are connect.mjs's.
//   ZV_ES_URL=http://127.0.0.1:PORT ZV_ES_INDEX=name ZV_ES_SIZE=5000 ZV_ES_RUNS=3 node scroll_export.mjs
import { connect, peakGrowthMib } from './connect.mjs';

const runs = Number(process.env.ZV_ES_RUNS ?? 1);
const size = Number(process.env.ZV_ES_SIZE);
const { client, connect_ms } = await connect();
const before = process.memoryUsage().rss;
const runs_ms = [];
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
  runs_ms.push(Number(process.hrtime.bigint() - started) / 1e6);
}
const sorted = [...runs_ms].sort((a, b) => a - b);
console.log(JSON.stringify({
  rows: docs, docs, median_ms: sorted[Math.floor(runs / 2)], connect_ms, runs_ms,
  peak_growth_mib: peakGrowthMib(before),
}));
await client.close();
