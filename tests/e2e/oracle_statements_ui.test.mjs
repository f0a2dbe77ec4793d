// The editor's statements against the fake Oracle client library of
// scripts/start-test-peers, in Debian's Chromium against the real program in
// serve mode: Cancel stops a statement that waits on the server, with the
// cancelled message, and Explain shows the statement's plan as a tree with
// the server's formatted text; a cell edited in a table's grid is saved and
// read back.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/oracle_statements_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, oracleFake, skip, unmet } from './harness.mjs';

const h = new Harness('oracle-statements');
let page;

const ora = oracleFake();

before(async () => {
  if (!haveBinary() || !ora) return;
  await h.open();
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: ora.client });
});

after(() => h.close());

const tab = () => h.visibleTab();

test('Oracle: Cancel stops a waiting statement and Explain shows its plan tree', { timeout: 180_000 }, h.withShots('oracle-statements', async (t) => {
  if (unmet(t, !ora, 'no fake Oracle client library (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.saveConnection('oracle', 'e2e oracle statements', {
    host: ora.host,
    port: ora.port,
    database: ora.service,
    user: ora.user,
    password: ora.password,
    'ssl-mode': 'disable',
  });
  await h.connect('e2e oracle statements');

  await h.setEditor('SELECT zv_sleep(120000) FROM dual');
  await tab().getByTestId('run').click();
  await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await tab().getByTestId('cancel').click();
  await tab().getByTestId('cancelled').waitFor({ timeout: 30_000 });
  assert.match((await tab().getByTestId('cancelled').textContent()) ?? '', /The statement was cancelled/);
  await h.shot('oracle-cancelled');

  await h.setEditor('SELECT ID, LABEL FROM ZV_ROWS_250 WHERE ID < 10 ORDER BY LABEL');
  await tab().getByTestId('explain').click();
  const view = tab().getByTestId('plan-view');
  await view.waitFor({ timeout: 30_000 });
  assert.equal(await view.getByTestId('plan-node').first().getAttribute('data-label'), 'SELECT STATEMENT');
  await view.locator('[data-testid=plan-detail]', { hasText: 'ZV.ZV_ROWS_250' }).first().waitFor();
  assert.match((await view.getByTestId('plan-raw').textContent()) ?? '', /Plan hash value: \d+/);
  await h.shot('oracle-plan');
}));

test('Oracle: a cell edited in a table grid is saved and read back', { timeout: 180_000 }, h.withShots('oracle-grid-edit', async (t) => {
  if (unmet(t, !ora, 'no fake Oracle client library (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  // A table of this run's own: the peer's database outlives one run.
  const table = `ZV_E2E_EDIT_${process.pid}_${Date.now() % 1_000_000}`;
  const run = async (sql, done) => {
    await h.setEditor(sql);
    await tab().getByTestId('run').click();
    await h.until(async () => done.test((await tab().getByTestId('result-summary').textContent().catch(() => '')) ?? ''),
      `the answer to ${sql}`, 30_000);
  };
  await run(`CREATE TABLE ${table} (ID NUMBER PRIMARY KEY, LABEL VARCHAR2(40))`, /^CREATE/);
  await run(`INSERT INTO ${table} SELECT 1, 'first label' FROM dual UNION ALL SELECT 2, 'second label' FROM dual`,
    /^INSERT · 2 rows affected/);

  const explorer = tab().getByTestId('explorer');
  const node = (n) => explorer.locator(`[data-testid=tree-node][data-name="${n}"]`);
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  await h.until(async () => {
    if (await node(table).count()) return true;
    if (await node('ZV').count()) await node('ZV').click();
    else if (await node('FREE').count()) await node('FREE').click();
    return false;
  }, 'the new table in the tree', 30_000);
  await node(table).dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
  await view.waitFor();
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.locator('td', { hasText: /^second label$/ }).count()) > 0, 'the rows drawn');
  // The rows can come before the table's structure, which says that they can be edited: a double
  // click before it opens the value's viewer, not the text box.
  await h.until(async () => (await grid.getAttribute('data-editable')) === 'yes', 'the table editable');

  // The second column of the first row, through the grid's own text box.
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const x = box.x + 56 + widths[0] + widths[1] / 2, y = box.y + 28 + 12;
  await page.mouse.dblclick(x, y);
  await page.locator('.gdg-growing-entry textarea').waitFor();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('edited label', { delay: 20 });
  await page.keyboard.press('Enter');
  await h.until(async () => /^1 changed row not saved$/.test((await view.getByTestId('table-pending').textContent().catch(() => '')) ?? ''),
    'the pending change', 10_000);
  await view.getByTestId('table-save').click();
  await h.until(async () => /^Saved: 0 inserted, 1 updated, 0 deleted/.test((await view.getByTestId('table-message').textContent().catch(() => '')) ?? ''),
    'the saved message', 30_000);
  await h.shot('oracle-grid-saved');

  // Read back: the table opened afresh reads its rows from the server again.
  await tab().getByTestId('view-close').first().click();
  await view.waitFor({ state: 'detached' });
  await node(table).dblclick();
  await view.waitFor();
  await h.until(async () => (await grid.locator('td', { hasText: /^second label$/ }).count()) > 0, 'the rows drawn again');
  assert.equal(await grid.locator('td', { hasText: /^edited label$/ }).count(), 1);
  assert.equal(await grid.locator('td', { hasText: /^first label$/ }).count(), 0);
}));
