// Reads every document of an index through @elastic/elasticsearch's scroll
// helper, unmodified, and prints the count and the milliseconds (client
// start-up excluded) as one JSON object on the last line.
//   ZV_ES_URL=http://127.0.0.1:PORT ZV_ES_INDEX=name ZV_ES_SIZE=1000 node scroll_documents.mjs
import { Client } from '@elastic/elasticsearch';

const client = new Client({ node: process.env.ZV_ES_URL });
const started = process.hrtime.bigint();
let docs = 0;
const scroll = client.helpers.scrollDocuments({
  index: process.env.ZV_ES_INDEX,
  size: Number(process.env.ZV_ES_SIZE),
  query: { match_all: {} },
});
for await (const doc of scroll) if (doc) docs += 1;
const ms = Number(process.hrtime.bigint() - started) / 1e6;
console.log(JSON.stringify({ docs, ms }));
await client.close();
