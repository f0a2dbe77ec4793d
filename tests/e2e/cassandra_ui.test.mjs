// The fake CQL peer of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: the connection
// editor offers the datacenter, a wrong password shows its message, a saved
// connection opens, a SELECT of 1200 rows pages into the result grid, and
// the explorer opens a table with its structure and definition, two rows
// edited in the table view are saved and read back by the official driver,
// and the monitor lists the connections and shows why it cannot end one.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/cassandra_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { Harness, haveBinary, skip, unmet } from './harness.mjs';

const h = new Harness('cassandra');
let page;

const peer = process.env.ZV_CASSANDRA_HOST
  ? { host: process.env.ZV_CASSANDRA_HOST, port: process.env.ZV_CASSANDRA_PORT, user: process.env.ZV_CASSANDRA_USER,
      password: process.env.ZV_CASSANDRA_PASSWORD, keyspace: process.env.ZV_CASSANDRA_DATABASE, ca: process.env.ZV_CASSANDRA_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('fake CQL peer: a wrong password is named, then a saved connection pages a SELECT in the grid', { timeout: 180_000 }, h.withShots('cassandra', async (t) => {
  if (unmet(t, !peer, 'no fake CQL peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('cassandra');
  assert.equal(await page.getByTestId('port').inputValue(), '9042');
  await page.getByTestId('conn-name').fill('e2e cassandra');
  await page.getByTestId('host').fill(peer.host);
  await page.getByTestId('port').fill(String(peer.port));
  await page.getByTestId('database').fill(peer.keyspace);
  await page.getByTestId('cql-datacenter').fill('datacenter1');
  await page.getByTestId('user').fill(peer.user);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(peer.ca);

  await page.getByTestId('password').fill(`${peer.password}-wrong`);
  await page.getByRole('button', { name: 'Test' }).click();
  const status = page.getByTestId('editor-status');
  await status.waitFor({ timeout: 45_000 });
  await h.shot('cassandra-wrong-password');
  assert.match((await status.textContent()) ?? '', /Authentication failed: /);

  await page.getByTestId('password').fill(peer.password);
  await page.getByRole('button', { name: 'Test' }).click();
  await h.until(async () => /Cassandra 4\.1\.3/.test((await status.textContent()) ?? ''), 'the tested version');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e cassandra').waitFor();
  await h.connect('e2e cassandra');

  await h.setEditor('SELECT n, label FROM zv_many');
  await tab().getByTestId('run').click();
  const grid = tab().getByTestId('result-grid');
  await grid.waitFor();
  const shown = async () => Number(await grid.getAttribute('data-rows'));
  await h.until(async () => (await shown()) > 0, 'the first page');
  assert.equal(await grid.getAttribute('data-has-more'), 'yes', 'a first page, not everything');
  await tab().getByTestId('fetch-all').click();
  await h.until(async () => (await shown()) === 1200 && (await grid.getAttribute('data-has-more')) === 'no',
    'all 1200 rows in the grid', 30_000);
  await h.shot('cassandra-paged');
}));

const tableView = (name) => tab().locator(`[data-testid=table-view][data-table="${name}"]`);

async function waitText(locator, re, timeout = 30_000) {
  await h.until(async () => re.test((await locator.textContent()) ?? ''), `text matching ${re}`, timeout);
}

test('fake CQL peer: the explorer lists keyspaces, tables and groups, and a table opens with its structure and definition', { timeout: 180_000 }, h.withShots('cassandra-catalog', async (t) => {
  if (unmet(t, !peer, 'no fake CQL peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  // The first test saved and connected "e2e cassandra".
  const explorer = tab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  const item = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
  await item(peer.keyspace).waitFor();
  await item('Sales').waitFor();
  await item(peer.keyspace).click();
  await item('zv_keyed').waitFor();
  await item('types').waitFor();
  await h.shot('cassandra-explorer');

  await item('zv_keyed').dblclick();
  const view = tableView('zv_keyed');
  await view.waitFor();
  await view.getByTestId('table-tab-structure').click();
  const cols = view.getByTestId('structure-column');
  await cols.first().waitFor();
  assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['a', 'b', 'c', 'note']);
  for (let i = 0; i < 3; i++) assert.match(await cols.nth(i).textContent(), /PK/);
  assert.doesNotMatch(await cols.nth(3).textContent(), /PK/);
  await h.shot('cassandra-structure');

  await view.getByTestId('table-tab-ddl').click();
  await waitText(view.getByTestId('ddl-text'),
    new RegExp(`CREATE TABLE ${peer.keyspace}\\.zv_keyed[\\s\\S]*PRIMARY KEY \\(\\(a, b\\), c\\)[\\s\\S]*CLUSTERING ORDER BY \\(c DESC\\)`));
  await h.shot('cassandra-ddl');
}));

/** Runs statements with the official Node.js driver and answers the last one's rows. */
async function officialDriver(...statements) {
  const cassandra = createRequire(new URL('../../testing/fake_cql/node/package.json', import.meta.url))('cassandra-driver');
  const client = new cassandra.Client({
    contactPoints: [`${peer.host}:${peer.port}`],
    localDataCenter: 'datacenter1',
    keyspace: peer.keyspace,
    authProvider: new cassandra.auth.PlainTextAuthProvider(peer.user, peer.password),
    sslOptions: { ca: [readFileSync(peer.ca)], host: 'localhost', servername: 'localhost' },
  });
  try {
    let rows = [];
    for (const s of statements) rows = (await client.execute(s)).rows;
    return rows;
  } finally {
    await client.shutdown();
  }
}

async function cellPoint(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const left = widths.slice(0, col).reduce((a, b) => a + b, 0);
  return { x: box.x + 56 + left + widths[col] / 2, y: box.y + 28 + 24 * row + 12 };
}

test('fake CQL peer: two rows edited in the grid are saved, and the monitor refuses to end a connection', { timeout: 180_000 }, h.withShots('cassandra-edits', async (t) => {
  if (unmet(t, !peer, 'no fake CQL peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const table = `zv_grid_${process.pid}_${Date.now()}`;
  await officialDriver(`CREATE TABLE ${table} (k int PRIMARY KEY, note text)`,
    `INSERT INTO ${table} (k, note) VALUES (1, 'one')`, `INSERT INTO ${table} (k, note) VALUES (2, 'two')`);
  // The first test saved and connected "e2e cassandra".
  const explorer = tab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  const item = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
  await item(peer.keyspace).waitFor();
  // The keyspace may still be open from the test before: close it so that
  // opening it reads its tables again.
  if ((await item('zv_keyed').count()) > 0) {
    await item(peer.keyspace).click();
    await item('zv_keyed').waitFor({ state: 'detached' });
  }
  await item(peer.keyspace).click();
  await item(table).dblclick();
  const view = tableView(table);
  await view.waitFor();
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-rows')) === '2', 'the rows drawn');
  for (const row of [0, 1]) {
    // Rows can be drawn before the structure that makes them editable arrives.
    await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the grid to take edits');
    const at = await cellPoint(view, 1, row);
    await page.mouse.dblclick(at.x, at.y);
    await page.locator('.gdg-growing-entry textarea').waitFor();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(`edited ${row}`, { delay: 20 });
    await page.keyboard.press('Enter');
    await page.locator('.gdg-growing-entry textarea').waitFor({ state: 'detached' });
  }
  await view.getByTestId('table-save').click();
  await h.until(async () => /^Saved: 0 inserted, 2 updated/.test((await view.getByTestId('table-message').textContent().catch(() => '')) ?? ''),
    'the save to land');
  await h.shot('cassandra-grid-saved');
  const rows = await officialDriver(`SELECT note FROM ${table}`);
  assert.deepEqual(rows.map((r) => r.note).sort(), ['edited 0', 'edited 1']);

  await tab().getByTestId('view-query').click();
  await tab().getByTestId('open-monitor').click();
  const monitor = page.getByTestId('monitor');
  await monitor.waitFor();
  const proc = monitor.locator('[data-testid=monitor-process]').first();
  await proc.waitFor();
  assert.match(await proc.getByTestId('process-client').textContent(), /^127\.0\.0\.1:\d+$/);
  await h.shot('cassandra-monitor');
  await proc.getByTestId('process-terminate').click();
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('confirm-run').click();
  // The program's own connection is asked about a second time.
  const refusal = monitor.getByTestId('error-message');
  const second = dialog.filter({ hasText: "program's own" });
  await h.until(async () => (await refusal.count()) > 0 || (await second.count()) > 0, 'a refusal or a second question');
  if ((await refusal.count()) === 0) await second.getByTestId('confirm-run').click();
  await waitText(refusal, /^Cassandra cannot end another client's requests\.$/);
  await h.shot('cassandra-monitor-refusal');
  await page.keyboard.press('Escape');
  await monitor.waitFor({ state: 'detached' });
  await officialDriver(`DROP TABLE ${table}`);
}));
