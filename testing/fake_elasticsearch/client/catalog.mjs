// Builds a small catalog through an official client, unmodified (an index
// with a mapping, an alias, a data stream), then reads back the index
// listing, the mapping and the task list. One JSON report on the last line.
//   ZV_ES_URL=... ZV_ES_CA=... ZV_ES_USER=... ZV_ES_PASSWORD=... ZV_ES_FLAVOR=... node catalog.mjs
import { readFileSync } from 'node:fs';

const flavor = process.env.ZV_ES_FLAVOR;
const ca = readFileSync(process.env.ZV_ES_CA);
const auth = { username: process.env.ZV_ES_USER, password: process.env.ZV_ES_PASSWORD };
const { Client } = flavor === 'opensearch'
  ? await import('@opensearch-project/opensearch')
  : await import('@elastic/elasticsearch');
const c = flavor === 'opensearch'
  ? new Client({ node: process.env.ZV_ES_URL, auth, ssl: { ca } })
  : new Client({ node: process.env.ZV_ES_URL, auth, tls: { ca } });
const body = (r) => (flavor === 'opensearch' ? r.body : r);

const report = {};
try {
  await c.indices.create({ index: 'shop', body: { mappings: { properties: {
    user: { properties: { name: { type: 'keyword' }, age: { type: 'integer' } } },
    total: { type: 'double' } } } } });
  await c.indices.putAlias({ index: 'shop', name: 'shop_read' });
  await c.indices.createDataStream({ name: 'events' });
  report.cat = body(await c.cat.indices({ format: 'json', h: 'index', expand_wildcards: 'open,hidden' }))
    .map((r) => r.index).sort();
  const mapping = body(await c.indices.getMapping({ index: 'shop_read' }));
  report.mapping = Object.keys(mapping.shop.mappings.properties);
  report.aliases = body(await c.cat.aliases({ format: 'json' })).map((r) => `${r.alias}>${r.index}`);
  const tasks = body(await c.tasks.list({ detailed: true }));
  report.task_nodes = Object.keys(tasks.nodes);
} catch (e) {
  report.failed = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(report));
