// The explorer on the fake Oracle client library of scripts/start-test-peers,
// used as a person would in Debian's Chromium against the real program in
// serve mode: the tree shows the database, the user's schema and its tables;
// a table opens in the grid with its optimizer estimate, its structure tab
// lists the columns and its definition comes from DBMS_METADATA.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/oracle_catalog_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, oracleFake, skip, unmet } from './harness.mjs';

const h = new Harness('oracle-catalog');
let page;

const ora = oracleFake();

before(async () => {
  if (!haveBinary() || !ora) return;
  await h.open();
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: ora.client });
});

after(() => h.close());

const tab = () => h.visibleTab();

test('Oracle: the explorer tree, a table in the grid with its estimate, structure and definition', { timeout: 180_000 }, h.withShots('oracle-catalog', async (t) => {
  if (unmet(t, !ora, 'no fake Oracle client library (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const name = 'e2e oracle catalog';
  await h.saveConnection('oracle', name, {
    host: ora.host,
    port: ora.port,
    database: ora.service,
    user: ora.user,
    password: ora.password,
    'ssl-mode': 'disable',
  });
  await h.connect(name);

  // The tree: the database, the user's schema, its tables.
  const table = 'ZV_ROWS_250';
  const explorer = tab().getByTestId('explorer');
  const node = (n) => explorer.locator(`[data-testid=tree-node][data-name="${n}"]`);
  await h.until(async () => {
    if (await node(table).count()) return true;
    if (await node('ZV').count()) await node('ZV').click();
    else if (await node('FREE').count()) await node('FREE').click();
    return false;
  }, 'the table in the tree', 30_000);
  await node('ZV_ROWS_250000').waitFor();
  await h.shot('oracle-explorer');

  // The table in the grid with the optimizer's estimate, its structure and its definition.
  await node(table).dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
  await view.waitFor();
  await h.until(async () => Number(await view.getByTestId('table-grid').getAttribute('data-rows')) > 0, 'the first rows');
  await h.until(async () => /250 rows/.test((await view.getByTestId('table-count').textContent()) ?? ''), 'the row count');
  await view.getByTestId('table-tab-structure').click();
  const cols = view.getByTestId('structure-column');
  await cols.first().waitFor();
  assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['ID', 'LABEL']);
  await view.getByTestId('structure').filter({ hasText: 'VARCHAR2(40)' }).waitFor();
  await h.shot('oracle-structure');
  await view.getByTestId('table-tab-ddl').click();
  await h.until(async () => /CREATE TABLE "?ZV_ROWS_250"?[\s\S]*\);/.test(await view.getByTestId('ddl-text').textContent()), 'the definition');
  await h.shot('oracle-definition');
}));
