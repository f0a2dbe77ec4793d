// What the cluster refuses, through an official client, unmodified: mapping
// changes of a field's type (adding a field is taken), a document id past 512
// bytes, a negative size or from, and a scroll batch past the result window.
// Each answer is the HTTP status and the error's type and reason, or "ok".
// Prints one JSON report on its last line.
//   ZV_ES_URL=https://127.0.0.1:PORT ZV_ES_CA=ca.pem ZV_ES_USER=u ZV_ES_PASSWORD=p
//   ZV_ES_FLAVOR=elasticsearch|opensearch node refusals.mjs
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
  await c.indices.create({
    index: 'kept',
    body: { mappings: { properties: { n: { type: 'integer' }, user: { properties: { age: { type: 'short' } } } } } },
  });
  const put = (properties) => outcome(() => c.indices.putMapping({ index: 'kept', body: { properties } }));
  report.mapping = {
    to_text: await put({ n: { type: 'text' } }),
    to_long: await put({ n: { type: 'long' } }),
    nested_to_keyword: await put({ user: { properties: { age: { type: 'keyword' } } } }),
    object_to_text: await put({ user: { type: 'text' } }),
    leaf_to_object: await put({ n: { properties: { x: { type: 'integer' } } } }),
    same_type: await put({ n: { type: 'integer' } }),
    added: await put({ title: { type: 'text' }, user: { properties: { name: { type: 'keyword' } } } }),
  };
  const mapping = flavor === 'opensearch'
    ? (await c.indices.getMapping({ index: 'kept' })).body
    : await c.indices.getMapping({ index: 'kept' });
  report.mapped = mapping.kept.mappings.properties;
  // The integer field still checks its documents after the refused change.
  report.still_checked = await outcome(() => c.index({ index: 'kept', id: 'x', body: { n: 'abc' } }));

  report.ids = {
    at_limit: await outcome(() => c.index({ index: 'kept', id: 'i'.repeat(512), body: { n: 1 } })),
    past_limit: await outcome(() => c.index({ index: 'kept', id: 'i'.repeat(513), body: { n: 1 } })),
  };
  report.pages = {
    size_body: await outcome(() => c.search({ index: 'kept', body: { size: -1 } })),
    from_body: await outcome(() => c.search({ index: 'kept', body: { from: -2 } })),
    size_param: await outcome(() => c.search({ index: 'kept', size: -1 })),
    from_param: await outcome(() => c.search({ index: 'kept', from: -3 })),
    scroll_batch: await outcome(() => c.search({ index: 'kept', scroll: '1m', body: { size: 10001 } })),
    scroll_at_window: await outcome(() => c.search({ index: 'kept', scroll: '1m', body: { size: 10000 } })),
  };
} catch (e) {
  report.failed = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(report));
