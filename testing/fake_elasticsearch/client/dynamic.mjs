// What a mapping's `dynamic` setting does with a field it does not map,
// through an official client, unmodified: "strict" refuses the document
// (alone and as a _bulk item) and leaves the mapping as it was, false keeps
// the field in _source without mapping or indexing it, an object's own
// setting rules its fields, and a dotted name is a field of an object.
// Prints one JSON report on its last line.
//   ZV_ES_URL=https://127.0.0.1:PORT ZV_ES_CA=ca.pem ZV_ES_USER=u ZV_ES_PASSWORD=p
//   ZV_ES_FLAVOR=elasticsearch|opensearch node dynamic.mjs
import { readFileSync } from 'node:fs';

const flavor = process.env.ZV_ES_FLAVOR;
const url = process.env.ZV_ES_URL;
const ca = readFileSync(process.env.ZV_ES_CA);
const auth = { username: process.env.ZV_ES_USER, password: process.env.ZV_ES_PASSWORD };

async function makeClient() {
  if (flavor === 'opensearch') {
    const { Client } = await import('@opensearch-project/opensearch');
    return new Client({ node: url, auth, ssl: { ca } });
  }
  const { Client } = await import('@elastic/elasticsearch');
  return new Client({ node: url, auth, tls: { ca } });
}
// The OpenSearch client answers { body }, the Elasticsearch one the body itself.
const body = (r) => (flavor === 'opensearch' ? r.body : r);

const report = {};
const outcome = async (call) => {
  try {
    await call();
    return 'ok';
  } catch (e) {
    const err = e.meta?.body?.error;
    return `${e.meta?.statusCode ?? 'no status'} ${err?.type ?? ''}: ${err?.reason ?? String(e)}`;
  }
};
try {
  const c = await makeClient();
  const mapped = async (index) => body(await c.indices.getMapping({ index }))[index].mappings;
  const hits = async (index, query) =>
    body(await c.search({ index, body: { query } })).hits.hits.map((h) => h._id);

  await c.indices.create({
    index: 'strict_docs',
    body: { mappings: { dynamic: 'strict', properties: { k: { type: 'keyword' }, o: { type: 'object', dynamic: true } } } },
  });
  report.strict = {
    alone: await outcome(() => c.index({ index: 'strict_docs', id: 's1', body: { k: 'a', extra: 1 }, refresh: true })),
    nested: await outcome(() => c.index({ index: 'strict_docs', id: 's2', body: { k: 'a', o: { x: 1 } }, refresh: true })),
    dotted: await outcome(() => c.index({ index: 'strict_docs', id: 's3', body: { 'k2.a': 'x' } })),
  };
  const bulk = body(await c.bulk({
    refresh: true,
    body: [{ index: { _index: 'strict_docs', _id: 'b1' } }, { k: 'b' },
      { index: { _index: 'strict_docs', _id: 'b2' } }, { k: 'c', extra: 2 }],
  }));
  report.strict.bulk = bulk.items.map((i) => [i.index._id, i.index.status, i.index.error?.type ?? null, i.index.error?.reason ?? null]);
  report.strict.mapping = await mapped('strict_docs');
  report.strict.stored = await hits('strict_docs', { match_all: {} });

  await c.indices.create({
    index: 'loose_docs',
    body: { mappings: { dynamic: false, properties: { k: { type: 'keyword' }, inner: { type: 'object', dynamic: 'strict', properties: { a: { type: 'keyword' } } } } } },
  });
  report.loose = {
    kept: await outcome(() => c.index({ index: 'loose_docs', id: 'l1', body: { k: 'a', extra: 'hidden', more: { deep: 'x' } }, refresh: true })),
    inner_strict: await outcome(() => c.index({ index: 'loose_docs', id: 'l2', body: { k: 'b', inner: { b: 1 } }, refresh: true })),
  };
  report.loose.source = body(await c.get({ index: 'loose_docs', id: 'l1' }))._source;
  report.loose.by_extra = await hits('loose_docs', { term: { extra: 'hidden' } });
  report.loose.by_deep = await hits('loose_docs', { match: { 'more.deep': 'x' } });
  report.loose.by_k = await hits('loose_docs', { term: { k: 'a' } });
  report.loose.mapping = await mapped('loose_docs');

  report.dotted = {
    written: await outcome(() => c.index({ index: 'dotted_docs', id: 'd1', body: { 'o.a': 'x', n: 1 }, refresh: true })),
  };
  report.dotted.mapping = await mapped('dotted_docs');
  report.dotted.found = await hits('dotted_docs', { term: { 'o.a.keyword': 'x' } });
  report.dotted.under_concrete = await outcome(() => c.index({ index: 'dotted_docs', id: 'd2', body: { 'n.b': 'y' } }));
  report.dotted.made_strict = await outcome(() => c.indices.putMapping({ index: 'dotted_docs', body: { dynamic: 'strict' } }));
  report.dotted.then = await outcome(() => c.index({ index: 'dotted_docs', id: 'd3', body: { 'o.b': 'y' } }));
} catch (e) {
  report.failed = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(report));
