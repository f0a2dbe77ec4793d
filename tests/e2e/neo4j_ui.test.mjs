// The fake Neo4j of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: the connection
// editor offers the HTTP port, a wrong password shows the back end's message,
// and a saved connection connects and shows the server's version; its editor
// pages, shows a failed transaction and cancels a held statement with Escape;
// the explorer shows the databases and counted labels, and the monitor
// terminates another client's held transaction.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/neo4j_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { Harness, haveBinary, skip, unmet } from './harness.mjs';

const h = new Harness('neo4j');
let page;

const neo4j = process.env.ZV_NEO4J_HOST
  ? { host: process.env.ZV_NEO4J_HOST, port: process.env.ZV_NEO4J_PORT, user: process.env.ZV_NEO4J_USER,
      password: process.env.ZV_NEO4J_PASSWORD, database: process.env.ZV_NEO4J_DATABASE, ca: process.env.ZV_NEO4J_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

test('fake Neo4j: the editor saves a connection that connects and shows the version', { timeout: 120_000 }, h.withShots('neo4j', async (t) => {
  if (unmet(t, !neo4j, 'no fake Neo4j (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('neo4j');
  assert.equal(await page.getByTestId('port').inputValue(), '7474');
  await page.getByTestId('conn-name').fill('e2e neo4j');
  await page.getByTestId('host').fill(neo4j.host);
  await page.getByTestId('port').fill(String(neo4j.port));
  await page.getByTestId('database').fill(neo4j.database);
  await page.getByTestId('user').fill(neo4j.user);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(neo4j.ca);

  await page.getByTestId('password').fill(`${neo4j.password}-wrong`);
  await page.getByRole('button', { name: 'Test' }).click();
  const status = page.getByTestId('editor-status');
  await status.waitFor({ timeout: 45_000 });
  await h.shot('neo4j-wrong-password');
  assert.match((await status.textContent()) ?? '', /The user name or password was not accepted\./);

  await page.getByTestId('password').fill(neo4j.password);
  await page.getByRole('button', { name: 'Test' }).click();
  await h.until(async () => /Neo4j 5\.26\.0 \(enterprise\)/.test((await status.textContent()) ?? ''), 'the tested version');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e neo4j').waitFor();
  await h.connect('e2e neo4j');
  const server = h.visibleTab().locator('.server');
  await h.until(async () => ((await server.textContent()) ?? '') === 'Neo4j 5.26.0 (enterprise)', 'the version in the session');
  // With its two tools (Monitor, Documents) the workspace bar keeps to one row at 1440 px.
  const bar = h.visibleTab().getByRole('toolbar', { name: 'Workspace' });
  const tops = await bar.evaluate((b) => Array.from(b.querySelectorAll('button')).map((x) => Math.round(x.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 1, `the workspace buttons on one row: ${tops}`);
  await h.shot('neo4j-connected');
}));

async function waitStatus(re, timeout = 30_000) {
  const line = h.visibleTab().getByTestId('row-status');
  await line.waitFor({ timeout });
  await h.until(async () => re.test((await line.textContent()) ?? ''), `the row status ${re}`, timeout);
}

test('fake Neo4j: the editor pages 100,000 nodes, and a failed transaction shows until ROLLBACK', { timeout: 180_000 }, h.withShots('neo4j-editor', async (t) => {
  if (unmet(t, !neo4j, 'no fake Neo4j (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  // The connection saved by the test above.
  await h.connectionItem('e2e neo4j').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e neo4j');
  await h.runScript('MATCH (n:Many) RETURN n.i AS i');
  await waitStatus(/more available/);
  await h.visibleTab().getByTestId('fetch-all').click();
  await waitStatus(/^100,000 rows · \d/, 120_000);
  assert.equal(Number(await h.visibleTab().getByTestId('result-grid').getAttribute('data-rows')), 100000);
  await h.shot('neo4j-paged');

  const state = h.visibleTab().getByTestId('tx-state');
  await h.visibleTab().getByTestId('begin').click();
  await state.filter({ hasText: 'Transaction open' }).waitFor();
  await h.runScript('RETURN nope');
  await state.filter({ hasText: 'Transaction failed' }).waitFor();
  await h.shot('neo4j-failed-transaction');
  await h.visibleTab().getByTestId('rollback').click();
  await state.filter({ hasText: 'Auto-commit' }).waitFor();
  await h.runScript('RETURN 40 + 2 AS answer');
  await waitStatus(/^1 row · \d/);

  // Escape cancels a statement the server holds (the fake holds :Slow reads).
  await h.setEditor('MATCH (n:Slow) RETURN n');
  await h.visibleTab().getByRole('button', { name: 'Run', exact: true }).click();
  await h.visibleTab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await h.visibleTab().getByTestId('cancelled').waitFor({ timeout: 15_000 });
  await h.shot('neo4j-cancelled');
}));

test('fake Neo4j: the explorer shows the databases, their three groups and counted labels', { timeout: 120_000 }, h.withShots('neo4j-explorer', async (t) => {
  if (unmet(t, !neo4j, 'no fake Neo4j (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.connectionItem('e2e neo4j').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e neo4j');
  const explorer = h.visibleTab().getByTestId('explorer');
  const node = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
  await node('system').waitFor();
  if (!(await node('labels').count())) await node(neo4j.database).click();
  for (const group of ['labels', 'relationships', 'indexes']) await node(group).waitFor();
  if (!(await node('Many').count())) await node('labels').click();
  await node('Many').waitFor();
  await h.until(async () => /100,001/.test((await node('Many').textContent()) ?? ''), 'the count of :Many');
  await h.shot('neo4j-explorer');
}));

test('fake Neo4j: the document browser pages a label with a filter and a sort through the keyset cursor', { timeout: 120_000 }, h.withShots('neo4j-documents', async (t) => {
  if (unmet(t, !neo4j, 'no fake Neo4j (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.connectionItem('e2e neo4j').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e neo4j');
  // A label of this run's own, so that a second run on the same peer pages the same 45.
  const label = `E2eDoc${process.pid}x${Date.now()}`;
  // A property named id is the node's data, not its identity: the list shows it.
  await h.runScript(`UNWIND range(1, 50) AS i CREATE (n:${label} {id: i, i: i}) RETURN count(n) AS made`);
  await waitStatus(/^1 row · \d/);
  // A write without rows is summed up by kind, not as rows: 30 nodes with three properties are not "120 rows".
  await h.runScript(`UNWIND range(1, 30) AS i CREATE (n:${label}Side {i: i, a: 1, b: 2})`);
  // Waited on by its statement's kind: the run before may have left a summary.
  const summary = h.visibleTab().getByTestId('result-summary').filter({ hasText: /^UNWIND · \d+ ms$/ });
  await summary.waitFor();
  assert.match((await summary.textContent()) ?? '', /^UNWIND · \d+ ms$/);
  assert.deepEqual(await h.visibleTab().locator('.notice-line').allTextContents(), ['30 nodes created, 90 properties set, 30 labels added']);
  const explorer = h.visibleTab().getByTestId('explorer');
  const node = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  await node('system').waitFor();
  if (!(await node('labels').count())) await node(neo4j.database).click();
  await node('labels').waitFor();
  // The refreshed tree keeps the labels open; open them only when closed.
  const labels = explorer.locator('[role=treeitem]').filter({ has: page.locator('[data-testid=tree-node][data-name="labels"]') });
  if ((await labels.last().getAttribute('aria-expanded')) !== 'true') await node('labels').click();
  assert.equal(await node(label).locator('.node-kind').textContent(), 'label');
  await node(label).dblclick();
  const docs = h.visibleTab().getByTestId('document-browser');
  await docs.waitFor();
  assert.equal(await docs.getByTestId('doc-language').textContent(), 'Cypher');
  await docs.getByTestId('doc-filter').fill('n.i > 5');
  await docs.getByTestId('doc-sort').fill('n.i DESC');
  await docs.getByTestId('doc-limit').selectOption('20');
  await docs.getByTestId('doc-find').click();
  const items = docs.getByTestId('doc-item');
  await h.until(async () => (await items.count()) === 20, 'the first page');
  for (const want of [40, 45]) {
    await docs.getByTestId('doc-more').click();
    await h.until(async () => (await items.count()) === want, `${want} documents`);
  }
  assert.equal(await docs.getByTestId('doc-more').count(), 0, 'the paging ended after the last document');
  const previews = await docs.getByTestId('doc-preview').allTextContents();
  assert.deepEqual(previews.map((p) => p.split(' · ').sort().join(' · ')), Array.from({ length: 45 }, (_, k) => `i: ${50 - k} · id: ${50 - k}`));
  // A label's items are its nodes.
  assert.match(await docs.getByTestId('doc-count').textContent(), /\b45 nodes shown\b/);
  assert.match((await items.first().textContent()) ?? '', new RegExp(`^\\(:${label}\\) `));
  await h.shot('neo4j-documents');
  // Nodes are changed with Cypher: the browser offers no edit that would only answer so.
  await items.first().click();
  await docs.getByTestId('doc-view').waitFor();
  assert.equal(await docs.getByTestId('doc-writes-refused').textContent(), 'Change the graph with Cypher in the editor.');
  for (const offer of ['doc-edit', 'doc-delete', 'doc-new']) assert.equal(await docs.getByTestId(offer).count(), 0, offer);
  await h.visibleTab().getByRole('button', { name: `Close ${label}` }).click();
  await h.visibleTab().getByTestId('open-monitor').waitFor();
}));

// Another client's statement, which the started fake holds until it is terminated;
// resolves with the server's answer.
function heldElsewhere() {
  return new Promise((resolve, reject) => {
    const req = request({
      host: neo4j.host, port: neo4j.port, method: 'POST', path: `/db/${neo4j.database}/query/v2`,
      ca: readFileSync(neo4j.ca), servername: 'localhost',
      auth: `${neo4j.user}:${neo4j.password}`,
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
    req.end(JSON.stringify({ statement: 'MATCH (n:Slow) RETURN n /* reporting job */' }));
  });
}

test('fake Neo4j: the monitor lists another client\'s held transaction and Terminate ends it', { timeout: 120_000 }, h.withShots('neo4j-monitor', async (t) => {
  if (unmet(t, !neo4j, 'no fake Neo4j (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.connectionItem('e2e neo4j').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e neo4j');
  const other = heldElsewhere();
  await h.visibleTab().getByTestId('open-monitor').click();
  const monitor = page.getByTestId('monitor');
  await monitor.waitFor();
  const row = monitor.locator('[data-testid=monitor-process]').filter({ hasText: 'reporting job' });
  await h.until(async () => {
    if (await row.count()) return true;
    await monitor.getByTestId('monitor-refresh').click();
    return false;
  }, 'the held transaction in the monitor');
  assert.equal(await monitor.locator('[data-testid=monitor-process]').filter({ hasText: 'SHOW TRANSACTIONS' }).count(), 0);
  await h.shot('neo4j-monitor');
  const pid = await row.getAttribute('data-pid');
  await row.getByTestId('process-terminate').click();
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('confirm-run').click();
  await monitor.getByTestId('monitor-message').filter({ hasText: `Terminated process ${pid}.` }).waitFor();
  assert.match(await other, /Neo\.TransientError\.Transaction\.Terminated/);
  await page.keyboard.press('Escape');
  await monitor.waitFor({ state: 'detached' });
}));
