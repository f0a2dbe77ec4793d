// The fake CQL peer of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: the connection
// editor offers the datacenter, a wrong password shows its message, a saved
// connection opens, a SELECT of 1200 rows pages into the result grid, and
// the explorer opens a table with its structure and definition.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/cassandra_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary } from './harness.mjs';

const h = new Harness('cassandra');
let page;

const peer = process.env.ZV_CASSANDRA_HOST
  ? { host: process.env.ZV_CASSANDRA_HOST, port: process.env.ZV_CASSANDRA_PORT, user: process.env.ZV_CASSANDRA_USER,
      password: process.env.ZV_CASSANDRA_PASSWORD, keyspace: process.env.ZV_CASSANDRA_DATABASE, ca: process.env.ZV_CASSANDRA_CA }
  : null;
const required = process.env.ZV_REQUIRE_PEERS === '1';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('fake CQL peer: a wrong password is named, then a saved connection pages a SELECT in the grid', { timeout: 180_000 }, h.withShots('cassandra', async (t) => {
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!peer) {
    if (required) assert.fail('no fake CQL peer (scripts/start-test-peers)');
    return t.skip('no fake CQL peer (scripts/start-test-peers)');
  }
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved password');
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
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!peer) {
    if (required) assert.fail('no fake CQL peer (scripts/start-test-peers)');
    return t.skip('no fake CQL peer (scripts/start-test-peers)');
  }
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved password');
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
