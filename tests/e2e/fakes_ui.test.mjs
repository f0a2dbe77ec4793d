// The fake SQL Server and the fake MongoDB of scripts/start-test-peers, used as
// a person would in Debian's Chromium against the real program in serve mode:
// a table made in the editor shows in the explorer and opens in the grid with
// its rows; documents inserted in the editor show in the document browser,
// page by page.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/fakes_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, skip, unmet, waitForText } from './harness.mjs';

const h = new Harness('fakes');
let page;

const mssql = process.env.ZV_MSSQL_HOST
  ? { host: process.env.ZV_MSSQL_HOST, port: process.env.ZV_MSSQL_PORT, user: process.env.ZV_MSSQL_USER,
      password: process.env.ZV_MSSQL_PASSWORD, database: process.env.ZV_MSSQL_DATABASE, ca: process.env.ZV_MSSQL_CA }
  : null;
const mongo = process.env.ZV_MONGODB_HOST
  ? { host: process.env.ZV_MONGODB_HOST, port: process.env.ZV_MONGODB_PORT, user: process.env.ZV_MONGODB_USER,
      password: process.env.ZV_MONGODB_PASSWORD, database: process.env.ZV_MONGODB_DATABASE, ca: process.env.ZV_MONGODB_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

const waitText = (locator, re, timeout = 30_000) => waitForText(locator, re, timeout);

/** Fills and saves the connection editor for one of the fake peers, verified against the run's CA. */
async function savePeer(engine, peer, name) {
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption(engine);
  await page.getByTestId('conn-name').fill(name);
  await page.getByTestId('host').fill(peer.host);
  await page.getByTestId('port').fill(String(peer.port));
  await page.getByTestId('database').fill(peer.database);
  await page.getByTestId('user').fill(peer.user);
  await page.getByTestId('password').fill(peer.password);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(peer.ca);
  await page.getByTestId('save-connection').click();
  await h.connectionItem(name).waitFor();
}


test('fake SQL Server: a table made in the editor opens in the grid with its rows', { timeout: 180_000 }, h.withShots('mssql', async (t) => {
  if (unmet(t, !mssql, 'no fake SQL Server (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await savePeer('sqlserver', mssql, 'e2e mssql');
  await h.connect('e2e mssql');
  const table = `items_${Date.now()}`;
  const values = Array.from({ length: 30 }, (_, i) => `(${i + 1}, N'item ${i + 1}', ${(i + 1) * 1.5})`).join(', ');
  await h.runScript(`CREATE TABLE dbo.${table} (id int PRIMARY KEY, label nvarchar(50) NOT NULL, price decimal(10,2));
INSERT INTO dbo.${table} (id, label, price) VALUES ${values};`);
  await h.shot('mssql-created');

  // The explorer is read again until the new table shows under its database and schema.
  const explorer = tab().getByTestId('explorer');
  const node = explorer.locator(`[data-testid=tree-node][data-name="${table}"]`);
  await h.until(async () => {
    await explorer.getByRole('button', { name: 'Refresh' }).click();
    await sleep(300);
    for (const p of [mssql.database, 'dbo', 'Tables']) {
      if (await node.count()) break;
      const parent = explorer.locator(`[data-testid=tree-node][data-name="${p}"]`);
      if (await parent.count()) await parent.first().click();
      await sleep(300);
    }
    return (await node.count()) > 0;
  }, 'the new table in the explorer', 60_000);
  await node.dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
  await view.waitFor();
  await waitText(view.getByTestId('table-count'), /^30 rows$/);
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.locator('td', { hasText: /^item 1$/ }).count()) > 0, 'the first row drawn');
  await h.until(async () => (await grid.locator('td', { hasText: /^1\.50$/ }).count()) > 0, 'a decimal drawn');
  await h.shot('mssql-grid');
}));

test('fake MongoDB: documents inserted in the editor show in the document browser, page by page', { timeout: 180_000 }, h.withShots('mongo', async (t) => {
  if (unmet(t, !mongo, 'no fake MongoDB (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await savePeer('mongodb', mongo, 'e2e mongo');
  await h.connect('e2e mongo');
  // The peer is a standalone server, which refuses transactions: Begin is not offered.
  await tab().getByTestId('tx-state').waitFor();
  assert.equal(await tab().getByTestId('begin').count(), 0, 'Begin on a standalone server');
  const collection = `people_${Date.now()}`;
  const docs = Array.from({ length: 120 }, (_, i) => `{ _id: ${i + 1}, name: "person ${i + 1}", age: ${20 + (i % 50)} }`).join(', ');
  await h.runScript(`db.${collection}.insertMany([${docs}])`);
  await h.shot('mongo-inserted');

  // The explorer calls a collection a collection.
  const explorer = tab().getByTestId('explorer');
  await explorer.getByLabel('Refresh').click();
  const db = explorer.locator(`[data-testid=tree-node][data-kind=database][data-name="${mongo.database}"]`);
  const node = explorer.locator(`[data-testid=tree-node][data-name="${collection}"]`);
  await h.until(async () => {
    if (await node.count()) return true;
    // The database's item says whether it is open; open it, or read the tree again.
    if ((await db.locator('xpath=..').getAttribute('aria-expanded')) !== 'true') await db.click();
    else await explorer.getByLabel('Refresh').click();
    await sleep(300);
    return false;
  }, 'the new collection in the explorer', 20_000);
  assert.equal(await node.locator('.node-kind').textContent(), 'collection');

  await tab().getByTestId('open-documents').click();
  const browser = tab().getByTestId('document-browser');
  await browser.getByTestId('doc-collection').fill(collection);
  await browser.getByTestId('doc-open').click();
  const items = browser.getByTestId('doc-item');
  const keys = () => items.evaluateAll((els) => els.map((e) => e.getAttribute('data-key')));
  await h.until(async () => {
    if ((await items.count()) > 0) return true;
    await browser.getByTestId('doc-open').click();
    await sleep(500);
    return false;
  }, 'the first page of documents', 60_000);
  const first = await keys();
  assert.ok(first.length < 120, `a first page, not everything: ${first.length}`);
  // Each document is listed with its first fields.
  assert.match(await items.first().getByTestId('doc-preview').textContent(), /^name: person \d+ · age: \d+$/);
  // The next page adds documents the first did not hold.
  await browser.getByTestId('doc-more').click();
  await h.until(async () => (await keys()).length > first.length, 'a second page');
  const both = await keys();
  assert.equal(new Set(both).size, both.length, 'no document shown twice');
  await h.shot('mongo-documents');
}));
