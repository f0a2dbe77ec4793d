// The fake Elasticsearch cluster of scripts/start-test-peers, used as a person
// would in Debian's Chromium against the real program in serve mode: a console
// request with a body runs in the editor, its hits fill the grid and Fetch all
// reaches the last one; Escape during a held search shows it cancelled. The
// explorer lists indices, data streams and aliases, and the monitor lists a
// held search of another client, which its Cancel ends.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/elasticsearch_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { Harness, haveBinary, skip, unmet } from './harness.mjs';

const h = new Harness('elasticsearch');
let page;

const es = process.env.ZV_ELASTICSEARCH_HOST
  ? { host: process.env.ZV_ELASTICSEARCH_HOST, port: process.env.ZV_ELASTICSEARCH_PORT,
      user: process.env.ZV_ELASTICSEARCH_USER, password: process.env.ZV_ELASTICSEARCH_PASSWORD,
      ca: process.env.ZV_ELASTICSEARCH_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

/** A request of the test's own to the fake cluster, beside the program. */
function send(method, path, body = '', type = 'application/json') {
  return new Promise((resolve, reject) => {
    const req = request({
      host: es.host, port: es.port, path, method, ca: readFileSync(es.ca), servername: 'localhost',
      auth: `${es.user}:${es.password}`, headers: body ? { 'Content-Type': type } : {},
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => (res.statusCode < 300 ? resolve(text) : reject(new Error(`${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('fake Elasticsearch: a console search fills the grid, pages to the end and is cancelled by Escape', { timeout: 180_000 }, h.withShots('es', async (t) => {
  if (unmet(t, !es, 'no fake Elasticsearch (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const index = `e2e_orders_${Date.now()}`;
  let bulk = '';
  for (let n = 1; n <= 1500; n++) bulk += `{"index":{"_index":"${index}","_id":"o${n}"}}\n{"n":${n},"customer":"customer ${n}"}\n`;
  await send('POST', '/_bulk?refresh=true', bulk, 'application/x-ndjson');

  await h.saveConnection('elasticsearch', 'e2e es', {
    host: es.host,
    port: es.port,
    user: es.user,
    password: es.password,
    'ssl-mode': 'verify-full',
    'tls-ca_file': es.ca,
  });
  await h.connect('e2e es');
  // The caret on the empty line that the last Enter opened still means the request above it.
  await h.setEditor(`GET /${index}/_search\n{\n  "size": 3\n}\n`);
  await tab().getByRole('button', { name: 'Run', exact: true }).click();
  await tab().locator('[data-testid=result-grid][data-rows="3"]').waitFor({ timeout: 30_000 });
  assert.equal(await tab().getByTestId('run-message').count(), 0);

  await h.runScript(`GET /${index}/_search\n{\n  "size": 1500,\n  "sort": [{"n": "asc"}]\n}`);
  const grid = tab().getByTestId('result-grid');
  await grid.waitFor();
  const first = Number(await grid.getAttribute('data-rows'));
  assert.ok(first > 0 && first < 1500, `first page ${first}`);
  await h.until(async () => (await grid.locator('td', { hasText: /^customer 1$/ }).count()) > 0, 'the first hit drawn');
  await h.shot('first-page');
  await tab().getByTestId('fetch-all').click();
  await h.until(async () => Number(await grid.getAttribute('data-rows')) === 1500 &&
    (await grid.getAttribute('data-has-more')) === 'no', 'every hit fetched');
  await h.shot('fetched');

  await send('POST', '/_zv/hold', JSON.stringify({ index }));
  try {
    await h.runScript(`GET /${index}/_search`);
    await send('POST', '/_zv/wait_held', JSON.stringify({ index }));
    await tab().locator('[data-testid=sql-editor] .cm-content').focus();
    await page.keyboard.press('Escape');
    await tab().getByText(/Cancelled/).first().waitFor({ timeout: 30_000 });
    await h.shot('cancelled');
  } finally {
    await send('POST', '/_zv/release', JSON.stringify({ index }));
    await send('DELETE', `/${index}`);
  }
}));

test('fake Elasticsearch: the explorer lists indices, streams and aliases; the monitor cancels a held search', { timeout: 180_000 }, h.withShots('es-catalog', async (t) => {
  if (unmet(t, !es, 'no fake Elasticsearch (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const stamp = Date.now();
  const index = `e2e_shop_${stamp}`;
  const stream = `e2e_events_${stamp}`;
  const alias = `e2e_read_${stamp}`;
  await send('PUT', `/${index}`, JSON.stringify({ mappings: { properties: { n: { type: 'long' } } } }));
  await send('PUT', `/_data_stream/${stream}`);
  await send('POST', '/_aliases', JSON.stringify({ actions: [{ add: { index, alias } }] }));
  await send('POST', `/${index}/_doc/a1?refresh=true`, '{"n": 1}');

  // A connection of its own, so that its tree is read after the objects exist.
  await h.saveConnection('elasticsearch', 'e2e es catalog', {
    host: es.host,
    port: es.port,
    user: es.user,
    password: es.password,
    'ssl-mode': 'verify-full',
    'tls-ca_file': es.ca,
  });
  await h.connect('e2e es catalog');
  const explorer = tab().getByTestId('explorer');
  const cluster = explorer.locator('[data-testid=tree-node][data-name="zv-cluster"]');
  await cluster.waitFor();
  if (!(await explorer.locator(`[data-testid=tree-node][data-name="${index}"]`).count())) await cluster.click();
  for (const name of [index, stream, alias]) await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).waitFor();
  assert.equal(await explorer.locator(`[data-testid=tree-node][data-name^=".ds-${stream}"]`).count(), 0, 'no backing index');
  await h.shot('explorer');

  await send('POST', '/_zv/hold', JSON.stringify({ index }));
  const held = send('POST', `/${index}/_search`, '{"query":{"match_all":{}}}').then(() => 'answered', (e) => String(e));
  try {
    await send('POST', '/_zv/wait_held', JSON.stringify({ index }));
    await tab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const row = monitor.locator('[data-testid=monitor-process]').first();
    await row.waitFor();
    await h.shot('monitor');
    await row.getByTestId('process-cancel').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: /^Cancelled process \d+\.$/ }).waitFor();
    assert.match(await held, /task_cancelled_exception/, 'the held search ended by its cancel');
    await page.keyboard.press('Escape');
  } finally {
    await send('POST', '/_zv/release', JSON.stringify({ index }));
    await held;
    await send('DELETE', `/_data_stream/${stream}`);
    await send('DELETE', `/${index}`);
  }
}));

test('fake Elasticsearch: the document browser pages past 10,000 with a sort, and inserts, replaces and deletes', { timeout: 240_000 }, h.withShots('es-docs', async (t) => {
  if (unmet(t, !es, 'no fake Elasticsearch (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  // The official client checks each write, beside the program.
  const { Client } = await import(new URL('../../testing/fake_elasticsearch/client/node_modules/@elastic/elasticsearch/index.js', import.meta.url));
  const official = new Client({ node: `https://${es.host}:${es.port}`, auth: { username: es.user, password: es.password },
    tls: { ca: readFileSync(es.ca), servername: 'localhost' } });
  const index = `e2e_docs_${Date.now()}`;
  const total = 10_050;
  let bulk = '';
  for (let n = 0; n < total; n++) bulk += `{"index":{"_index":"${index}","_id":"d${n}"}}\n{"n":${n}}\n`;
  await send('POST', '/_bulk?refresh=true', bulk, 'application/x-ndjson');
  try {
    // A connection of its own, whose tree is read after the index exists; the
    // index opens from the explorer as a collection.
    await h.saveConnection('elasticsearch', 'e2e es docs', {
      host: es.host,
      port: es.port,
      user: es.user,
      password: es.password,
      'ssl-mode': 'verify-full',
      'tls-ca_file': es.ca,
    });
    await h.connect('e2e es docs');
    const explorer = tab().getByTestId('explorer');
    const node = explorer.locator(`[data-testid=tree-node][data-name="${index}"]`);
    if (!(await node.count())) await explorer.locator('[data-testid=tree-node][data-name="zv-cluster"]').click();
    await node.dblclick();
    const docs = tab().getByTestId('document-browser');
    await docs.waitFor();
    await docs.getByTestId('doc-sort').fill('n');
    await docs.getByTestId('doc-limit').selectOption('500');
    await docs.getByTestId('doc-find').click();
    await h.until(async () => (await docs.getByTestId('doc-item').count()) === 500, 'the first page', 60_000);
    for (let n = 2; n <= 21; n++) {
      await docs.getByTestId('doc-more').click();
      const want = Math.min(n * 500, total);
      await h.until(async () => (await docs.getByTestId('doc-item').count()) === want, `page ${n}`, 60_000);
    }
    assert.equal(await docs.getByTestId('doc-more').count(), 0, 'the paging ended after the last document');
    await h.shot('paged');

    await docs.getByTestId('doc-new').click();
    const editor = page.getByTestId('doc-editor');
    await editor.getByTestId('doc-editor-text').fill('{"n": -1, "note": "from the browser"}');
    await editor.getByTestId('doc-editor-save').click();
    await editor.waitFor({ state: 'detached' });
    const inserted = await official.search({ index, query: { term: { n: -1 } } });
    assert.equal(inserted.hits.hits.length, 1, 'the official client sees the insert');
    const id = inserted.hits.hits[0]._id;

    await docs.getByTestId('doc-find').click();
    await h.until(async () => ((await docs.getByTestId('doc-item').first().textContent()) ?? '').includes(id), 'the new document first');
    await docs.getByTestId('doc-item').first().click();
    await docs.getByTestId('doc-edit').click();
    await editor.getByTestId('doc-editor-text').fill('{"n": -2}');
    await editor.getByTestId('doc-editor-save').click();
    await editor.waitFor({ state: 'detached' });
    const replaced = await official.get({ index, id });
    assert.deepEqual(replaced._source, { n: -2 }, 'the official client reads the replaced document whole');

    // After a save the pane stays on the document saved, not on the first of the page read again.
    await docs.getByTestId('doc-find').click();
    await h.until(async () => ((await docs.getByTestId('doc-item').first().textContent()) ?? '').includes(id), 'the list read again');
    const third = docs.getByTestId('doc-item').nth(2);
    const thirdLabel = await third.locator('.node-name').textContent();
    await third.click();
    await h.until(async () => (await docs.getByTestId('doc-label').textContent()) === thirdLabel, 'the third document shown');
    await docs.getByTestId('doc-edit').click();
    await editor.getByTestId('doc-editor-text').fill('{"n": 1, "edited": "yes"}');
    await editor.getByTestId('doc-editor-save').click();
    await editor.waitFor({ state: 'detached' });
    await docs.getByTestId('doc-message').filter({ hasText: /^Saved / }).waitFor();
    await h.until(async () => ((await docs.getByTestId('doc-view').textContent()) ?? '').includes('edited'), 'the saved document shown');
    assert.equal(await docs.getByTestId('doc-label').textContent(), thirdLabel);
    await h.shot('saved-stays');

    await docs.getByTestId('doc-find').click();
    await h.until(async () => ((await docs.getByTestId('doc-item').first().textContent()) ?? '').includes(id), 'the replaced document first');
    await docs.getByTestId('doc-item').first().click();
    await docs.getByTestId('doc-delete').click();
    const ask = page.getByTestId('confirm-dialog');
    await ask.waitFor();
    if (await ask.getByTestId('confirm-typed').count()) await ask.getByTestId('confirm-typed').fill('e2e es docs');
    await ask.getByTestId('confirm-run').click();
    await docs.getByTestId('doc-message').filter({ hasText: /^Deleted / }).waitFor();
    assert.equal(await official.exists({ index, id }), false, 'the official client no longer finds it');
    await h.shot('written');
  } finally {
    await send('DELETE', `/${index}`);
  }
}));
