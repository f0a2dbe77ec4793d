// Drives the fake cluster with an official client, unmodified: index, bulk,
// search with search_after, scroll, count, delete, and a 401 with a wrong
// password. Prints one JSON report on its last line.
//   ZV_ES_URL=https://127.0.0.1:PORT ZV_ES_CA=ca.pem ZV_ES_USER=u ZV_ES_PASSWORD=p
//   ZV_ES_FLAVOR=elasticsearch|opensearch node drive.mjs
import { readFileSync } from 'node:fs';

const flavor = process.env.ZV_ES_FLAVOR;
const url = process.env.ZV_ES_URL;
const ca = readFileSync(process.env.ZV_ES_CA);
const user = process.env.ZV_ES_USER;
const password = process.env.ZV_ES_PASSWORD;

async function makeClient(pass) {
  if (flavor === 'opensearch') {
    const { Client } = await import('@opensearch-project/opensearch');
    return new Client({ node: url, auth: { username: user, password: pass }, ssl: { ca } });
  }
  const { Client } = await import('@elastic/elasticsearch');
  return new Client({ node: url, auth: { username: user, password: pass }, tls: { ca } });
}

// The OpenSearch client wraps answers in { body }; Elasticsearch's does not.
const body = (r) => (flavor === 'opensearch' ? r.body : r);

const report = {};
try {
  const c = await makeClient(password);
  report.info = body(await c.info()).version.number;
  await c.indices.create({ index: 'books', body: { mappings: { properties: { n: { type: 'long' } } } } });
  report.indexed = body(await c.index({ index: 'books', id: 'b1', body: { n: 1, title: 'first book' }, refresh: true })).result;
  const ops = [];
  for (let n = 2; n <= 12; n++) ops.push({ index: { _index: 'books', _id: `b${n}` } }, { n, title: `book ${n}` });
  ops.push({ index: { _index: 'books', _id: 'bad' } }, { n: 'not a number' });
  const bulk = body(await c.bulk({ body: ops, refresh: true }));
  report.bulk = { errors: bulk.errors, failed: bulk.items.filter((i) => i.index.error).map((i) => i.index._id) };

  const seen = [];
  let after;
  for (;;) {
    const q = { index: 'books', body: { size: 5, sort: [{ n: 'asc' }], query: { range: { n: { gte: 2 } } } } };
    if (after) q.body.search_after = after;
    const page = body(await c.search(q));
    if (page.hits.hits.length === 0) break;
    for (const h of page.hits.hits) seen.push(h._source.n);
    after = page.hits.hits[page.hits.hits.length - 1].sort;
  }
  report.search_after = seen;

  let scrolled = 0;
  let r = body(await c.search({ index: 'books', scroll: '1m', body: { size: 4, query: { match_all: {} } } }));
  while (r.hits.hits.length > 0) {
    scrolled += r.hits.hits.length;
    r = body(await c.scroll({ body: { scroll_id: r._scroll_id, scroll: '1m' } }));
  }
  report.cleared = body(await c.clearScroll({ body: { scroll_id: r._scroll_id } })).succeeded;
  report.scrolled = scrolled;
  report.count = body(await c.count({ index: 'books', body: { query: { query_string: { query: 'title:book AND NOT n:3' } } } })).count;
  report.deleted = body(await c.delete({ index: 'books', id: 'b2', refresh: true })).result;
  report.after_delete = body(await c.count({ index: 'books' })).count;
  // Sorts the cluster refuses: a text field, and a field no index maps
  // unless the sort names an unmapped_type.
  const sortBy = async (sort) => {
    try {
      const hits = body(await c.search({ index: 'books', body: { size: 1, sort } })).hits.hits;
      return hits.length;
    } catch (e) {
      const err = e.meta?.body?.error;
      return { status: e.meta?.statusCode ?? null, type: err?.root_cause?.[0]?.type ?? null };
    }
  };
  report.sorts = {
    text: await sortBy([{ title: 'asc' }]),
    keyword: await sortBy([{ 'title.keyword': 'asc' }]),
    unmapped: await sortBy([{ nothing: 'asc' }]),
    unmapped_type: await sortBy([{ nothing: { order: 'asc', unmapped_type: 'long' } }]),
  };
  // Values the mapping's types refuse, alone and inside a bulk: the refused
  // ones are the cluster's parsing error and are not stored.
  await c.indices.create({ index: 'typed', body: { mappings: { properties: {
    i: { type: 'integer' }, l: { type: 'long' }, s: { type: 'short' }, b: { type: 'byte' },
    u: { type: 'unsigned_long' }, d: { type: 'date' } } } } });
  const docs = [
    { i: 'abc' }, { i: 2147483648 }, { i: -2147483649 }, { i: 2147483647 }, { i: '12' }, { i: 1.9 },
    { l: '9223372036854775808' }, { l: '9223372036854775807' }, { s: 32768 }, { b: -129 }, { u: -1 },
    { d: '2024-02-30' }, { d: '2023-02-29' }, { d: '2024-02-29' }, { d: '2024-13-01' },
    { d: '2024-01-01T24:00:00Z' }, { d: '2024-01-01T10:20:30.123+02:00' }, { d: 1700000000000 },
    { d: 'yesterday' },
  ];
  const single = [];
  for (const [n, doc] of docs.entries()) {
    try {
      await c.index({ index: 'typed', id: `x${n}`, body: doc });
      single.push(201);
    } catch (e) {
      single.push(`${e.meta?.statusCode} ${e.meta?.body?.error?.type}`);
    }
  }
  const typedOps = docs.flatMap((doc, n) => [{ index: { _index: 'typed', _id: `y${n}` } }, doc]);
  const typedBulk = body(await c.bulk({ body: typedOps, refresh: true }));
  // A partial update is checked as the merged document: x3 holds a valid integer.
  const updates = [];
  for (const doc of [{ i: 2147483648 }, { d: '2024-02-30' }, { i: 7 }]) {
    try {
      updates.push(body(await c.update({ index: 'typed', id: 'x3', body: { doc } })).result);
    } catch (e) {
      updates.push(`${e.meta?.statusCode} ${e.meta?.body?.error?.type}`);
    }
  }
  const bulkUpdate = body(await c.bulk({ body: [{ update: { _index: 'typed', _id: 'y3' } }, { doc: { i: 'abc' } }] }));
  report.typed = {
    single,
    updates,
    bulk_update: bulkUpdate.items.map((i) => `${i.update.status} ${i.update.error?.type}`),
    bulk: typedBulk.items.map((i) => (i.index.error ? `${i.index.status} ${i.index.error.type}` : i.index.status)),
    errors: typedBulk.errors,
    count: body(await c.count({ index: 'typed' })).count,
  };
  // What the engine wrote before this run.
  const theirs = await c.get({ index: 'from_engine', id: 'e1' }).catch((e) => ({ missing: e.message }));
  report.from_engine = body(theirs)?._source ?? null;

  const wrong = await makeClient(password + 'x');
  try {
    await wrong.info();
    report.unauthorized = 'no error';
  } catch (e) {
    report.unauthorized = e.meta?.statusCode ?? e.statusCode ?? String(e);
  }
} catch (e) {
  report.failed = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(report));
