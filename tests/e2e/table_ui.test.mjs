// The table screens in Debian's Chromium against the real program in serve
// mode, on SQLite and on the ZV_PG_* server of scripts/start-test-peers: a
// 100,000-row table opened from the explorer, scrolled to its end with only a
// few pages held, sorted, filtered to rows, a cell edited, a row inserted and
// one deleted, the SQL previewed, saved and seen from a second connection; a
// save the database refuses keeps the edits; the cell viewer; the structure
// and definition tabs; the schema editor shows the back end's answer.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/table_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip, waitForText, waitForCell } from './harness.mjs';

const h = new Harness('table');
const pg = pgPeer('zv_tbl');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
const ROWS = 100_000;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg) psql(`CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

const tab = () => h.visibleTab();
const tableView = (name) => tab().locator(`[data-testid=table-view][data-table="${name}"]`);
const MARKER = 56;

/** The middle of column `col` from the grid's left: the columns are fitted to their values, and the grid says how wide each one is. */
async function columnMiddle(grid, col) {
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  return MARKER + widths.slice(0, col).reduce((a, b) => a + b, 0) + widths[col] / 2;
}

/** Clicks the grid cell at (column, row) of the rows now drawn; row 0 is the first row in view. */
async function clickCell(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  await page.mouse.click(box.x + await columnMiddle(grid, col), box.y + 28 + 24 * row + 12);
  await sleep(100);
}

/** Types into the selected cell's editor and commits with Enter (which moves the selection down). */
async function typeCell(view, col, row, text) {
  await clickCell(view, col, row);
  await page.keyboard.type(text);
  await sleep(100);
  await page.keyboard.press('Enter');
  await sleep(100);
}

const waitCell = (view, re, timeout = 30_000) => waitForCell(view.getByTestId('table-grid'), re, timeout);

const waitText = (locator, re, timeout = 30_000) => waitForText(locator, re, timeout);

/** Opens a table from the explorer by a double click, after opening the nodes above it. */
async function openFromExplorer(path, name) {
  const explorer = tab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of path) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).dblclick();
  const view = tableView(name);
  await view.waitFor();
  return view;
}

/**
 * The whole journey on one engine. `outside(sql)` reads the database through
 * a second connection that is not the program's session.
 */
async function journey(engine, view, outside) {
  const grid = view.getByTestId('table-grid');
  await waitText(view.getByTestId('table-count'), /^100,000 rows$|≈\d/);
  await waitCell(view, /^label 1$/);
  await h.shot(`${engine}-opened`);

  // Scrolled to the end: the last row is drawn while only a few pages stay in memory.
  await grid.hover();
  await page.evaluate(() => {
    const s = document.querySelector('.tab-page:not([hidden]) .object-view:not([hidden]) .dvn-scroller');
    s.scrollTop = s.scrollHeight;
  });
  await waitCell(view, new RegExp(`^label ${ROWS}$`));
  const held = Number(await grid.getAttribute('data-held'));
  assert.ok(held > 0 && held <= 6 * 200, `rows held in the page: ${held}`);
  assert.equal(Number(await grid.getAttribute('data-rows')), ROWS);
  await h.shot(`${engine}-end`);

  // A header click sorts ascending, a second one descending: the last row comes first.
  await page.evaluate(() => {
    const s = document.querySelector('.tab-page:not([hidden]) .object-view:not([hidden]) .dvn-scroller');
    s.scrollTop = 0;
  });
  const box = await grid.boundingBox();
  const header = { x: box.x + await columnMiddle(grid, 0), y: box.y + 14 };
  await page.mouse.click(header.x, header.y);
  await waitText(view.getByTestId('table-status'), /Sorted by id ascending/);
  await page.mouse.click(header.x, header.y);
  await waitText(view.getByTestId('table-status'), /Sorted by id descending/);
  await waitCell(view, new RegExp(`^label ${ROWS}$`));
  await h.shot(`${engine}-sorted`);
  // The sort can be chosen without the mouse too.
  await view.getByTestId('sort-column').selectOption('label');
  await waitText(view.getByTestId('table-status'), /Sorted by label descending/);
  await view.getByTestId('sort-column').selectOption('');

  // Filtered to two rows by a condition on a column and a free condition.
  await view.getByTestId('filter-add').click();
  await view.getByTestId('condition-column').selectOption('id');
  await view.getByTestId('condition-op').selectOption('gte');
  await view.getByTestId('condition-value').fill('4242');
  await view.getByTestId('filter-free').fill('id <= 4243');
  await view.getByTestId('filter-apply').click();
  await waitText(view.getByTestId('table-count'), /^2 rows match$/);
  await h.until(async () => Number(await grid.getAttribute('data-rows')) === 2, 'two filtered rows');
  await waitCell(view, /^label 4242$/);
  await h.shot(`${engine}-filtered`);

  // A value the column cannot take is refused before it joins the edits.
  await typeCell(view, 2, 0, 'lots');
  await waitText(view.getByTestId('table-message'), /qty takes a number/);
  assert.equal(await view.getByTestId('table-pending').count(), 0);

  // Edit the label of 4242, add a row, delete 4243.
  await typeCell(view, 1, 0, "it's edited");
  await waitText(view.getByTestId('table-pending'), /1 changed/);
  await view.getByTestId('table-add-row').click();
  // The new row is drawn first.
  await typeCell(view, 0, 0, '900001');
  await typeCell(view, 1, 0, 'inserted');
  await clickCell(view, 0, 2);
  await view.getByTestId('table-delete-rows').click();
  await waitText(view.getByTestId('table-pending'), /^1 new, 1 changed, 1 deleted rows not saved$/);
  await h.shot(`${engine}-edits`);

  await view.getByTestId('table-preview').click();
  const preview = page.getByTestId('preview-sql');
  await preview.waitFor();
  const sqlText = await preview.textContent();
  await h.shot(`${engine}-preview`);
  const lines = sqlText.trim().split('\n');
  assert.equal(lines.length, 3, sqlText);
  // The update also matches the label it read, so a change made meanwhile is not overwritten.
  assert.match(lines[0], /^UPDATE .*items.* SET .*label.* = 'it''s edited' WHERE .*id.* = '4242' AND .*label.* = 'label 4242';$/);
  assert.match(lines[1], /^INSERT INTO .*items.* \(.*id.*, .*label.*\) VALUES \('900001', 'inserted'\);$/);
  // The delete matches what it read too, so a row changed meanwhile is not deleted.
  assert.match(lines[2], /^DELETE FROM .*items.* WHERE .*id.* = '4243' AND .*label.* = 'label 4243'.*;$/);
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });

  // Saved with Ctrl+S; the table changed as a second connection sees it.
  await grid.hover();
  await page.keyboard.press('Control+s');
  await waitText(view.getByTestId('table-message'), /^Saved: 1 inserted, 1 updated, 1 deleted/);
  assert.equal(await view.getByTestId('table-pending').count(), 0);
  assert.equal(outside('SELECT label FROM items WHERE id = 4242'), "it's edited");
  assert.equal(outside('SELECT label FROM items WHERE id = 900001'), 'inserted');
  assert.equal(outside('SELECT count(*) FROM items WHERE id = 4243'), '0');
  await h.shot(`${engine}-saved`);

  // A save the database refuses (a duplicate key) says why, keeps the edits and marks the row refused.
  await view.getByTestId('table-add-row').click();
  await typeCell(view, 0, 0, '900002');
  await typeCell(view, 1, 0, 'fine');
  await view.getByTestId('table-add-row').click();
  await typeCell(view, 0, 1, '4242');
  await typeCell(view, 1, 1, 'duplicate');
  await view.getByTestId('table-save').click();
  await view.getByTestId('error-message').waitFor();
  await waitText(view.getByTestId('table-pending'), /^2 new rows not saved$/);
  assert.equal(await grid.getAttribute('data-failed-row'), '1', 'the second new row, whose insert was refused, is marked');
  assert.equal(outside('SELECT count(*) FROM items WHERE id = 900002'), '0');
  await h.shot(`${engine}-refused`);
  // Discard asks first: edits not saved are not thrown away by one click.
  await view.getByTestId('table-discard').click();
  await waitText(page.getByTestId('confirm-dialog'), /Discard 2 new rows\?/);
  await page.getByTestId('confirm-run').click();
  await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
  assert.equal(await view.getByTestId('table-pending').count(), 0);

  // The cell viewer: the whole value, as JSON when it is JSON, written to a file.
  await view.getByTestId('filter-clear').click();
  await view.getByTestId('filter-free').fill('id = 7');
  await view.getByTestId('filter-apply').click();
  await waitText(view.getByTestId('table-count'), /^1 row match$/);
  await waitCell(view, /^label 7$/);
  await clickCell(view, 4, 0);
  await view.getByTestId('table-view-cell').click();
  const viewer = page.getByTestId('cell-viewer');
  await viewer.waitFor();
  await viewer.getByTestId('viewer-mode-json').click();
  assert.match(await viewer.getByTestId('viewer-text').inputValue(), /^\{\n {2}"n": 7,\n {2}"tags": \[/);
  await viewer.getByTestId('viewer-save-file').click();
  const file = h.path(`${engine}-cell.json`);
  await viewer.getByTestId('viewer-path').fill(file);
  await viewer.getByTestId('viewer-write').click();
  await waitText(viewer.getByTestId('viewer-saved'), /^Wrote \d+ bytes/);
  await h.shot(`${engine}-viewer`);
  await page.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
  return file;
}

async function structureAndSchema(engine, view) {
  await view.getByTestId('table-tab-structure').click();
  const cols = view.getByTestId('structure-column');
  await cols.first().waitFor();
  assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['id', 'label', 'qty', 'price', 'meta']);
  assert.match(await cols.first().textContent(), /PK/);
  await h.shot(`${engine}-structure`);

  // The schema editor builds the change and asks the back end for its statements.
  await view.getByTestId('add-column').click();
  const dialog = page.getByTestId('schema-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('schema-preview').click();
  await waitText(dialog.getByTestId('schema-problem'), /Enter the name and the type/);
  await dialog.getByTestId('schema-col-name').fill('note');
  await dialog.getByTestId('schema-col-type').fill('text');
  await dialog.getByTestId('schema-preview').click();
  // Until the schema commands land the back end says they are not there; once they are, the script shows.
  await Promise.race([dialog.getByTestId('schema-script').waitFor(), dialog.getByTestId('error-message').waitFor()]);
  await h.shot(`${engine}-schema-dialog`);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  await view.getByTestId('table-tab-ddl').click();
  await waitText(view.getByTestId('ddl-text'), /CREATE TABLE/i);
  await h.shot(`${engine}-ddl`);
  await view.getByTestId('table-tab-data').click();
}

test('table screens on SQLite', { timeout: 240_000 }, h.withShots('sqlite', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('table.db');
  execFileSync('sqlite3', [db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT NOT NULL, qty INTEGER, price REAL, meta TEXT);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${ROWS})
    INSERT INTO items SELECT x, 'label ' || x, x % 100, x / 4.0, json_object('n', x, 'tags', json_array('a', 'b')) FROM c;
    CREATE TABLE loose (a TEXT, b INTEGER); INSERT INTO loose VALUES ('x', 1);`]);
  await h.saveSqlite('tbl sqlite', db);
  await h.connect('tbl sqlite');
  const view = await openFromExplorer(['main'], 'items');
  const outside = (q) => execFileSync('sqlite3', [db, q], { encoding: 'utf8' }).trim();
  const file = await journey('sqlite', view, outside);
  assert.equal(JSON.parse(execFileSync('cat', [file], { encoding: 'utf8' })).n, 7);
  await structureAndSchema('sqlite', view);

  // A table without a key cannot be edited until rows are named by all their columns.
  const loose = await openFromExplorer([], 'loose');
  await loose.getByTestId('table-no-key').waitFor();
  assert.ok(await loose.getByTestId('table-add-row').isDisabled());
  // A double click before the opt-in shows the value and says why it cannot be changed there.
  await waitCell(loose, /^x$/);
  const looseGrid = loose.getByTestId('table-grid');
  const looseBox = await looseGrid.boundingBox();
  await page.mouse.dblclick(looseBox.x + await columnMiddle(looseGrid, 0), looseBox.y + 28 + 12);
  const looseViewer = page.getByTestId('cell-viewer');
  await looseViewer.waitFor();
  assert.equal(await looseViewer.getByTestId('viewer-locked').textContent(),
    'This table has no primary or unique key. To edit its rows, tick “Edit anyway” above the grid.');
  assert.equal(await looseViewer.getByTestId('viewer-set').count(), 0);
  await page.keyboard.press('Escape');
  await looseViewer.waitFor({ state: 'detached' });
  await loose.getByTestId('table-full-row').check();
  assert.ok(await loose.getByTestId('table-add-row').isEnabled());
  await h.shot('sqlite-no-key');

  // Opening the same table again shows its tab rather than a second one; Enter on a tree node opens it too.
  await tab().getByTestId('view-query').click();
  await openFromExplorer([], 'items');
  assert.equal(await tab().locator('[data-testid=view-tab][data-name="items"]').count(), 1);
  await tab().getByTestId('view-query').click();
  const explorer = tab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="loose"]').focus();
  await page.keyboard.press('Enter');
  await loose.waitFor({ state: 'visible' });
  assert.equal(await tab().getByTestId('view-tab').count(), 2);

  // A new table from the explorer's menu: the form, then the back end's statements (or its refusal until it has them).
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click({ button: 'right' });
  await tab().getByTestId('menu-new-table').click();
  const dialog = page.getByTestId('schema-dialog');
  await dialog.getByTestId('schema-table-name').fill('fresh');
  const row = dialog.getByTestId('schema-new-column').first();
  await row.getByLabel('Column name').fill('id');
  await row.getByLabel('Type').fill('integer');
  await dialog.getByTestId('schema-preview').click();
  await Promise.race([dialog.getByTestId('schema-script').waitFor(), dialog.getByTestId('error-message').waitFor()]);
  await h.shot('sqlite-new-table');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}));

test('table screens on PostgreSQL', { timeout: 240_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE items (id int PRIMARY KEY, label text NOT NULL, qty int, price numeric(10,2), meta jsonb);
        INSERT INTO items SELECT g, 'label ' || g, g % 100, g / 4.0, jsonb_build_object('n', g, 'tags', jsonb_build_array('a', 'b')) FROM generate_series(1, ${ROWS}) g;
        ANALYZE items;`);
  await h.savePg(pg, 'tbl pg');
  await h.connect('tbl pg');
  const view = await openFromExplorer([pg.database, 'public'], 'items');
  await journey('pg', view, (q) => psql(q));
  await structureAndSchema('pg', view);

  // The index of a unique constraint is dropped with its constraint, under Keys; a plain index's drop names the index.
  psql(`CREATE TABLE customers (id int PRIMARY KEY, email text UNIQUE, city text); CREATE INDEX customers_city_idx ON customers (city);`);
  const customers = await openFromExplorer([], 'customers');
  await customers.getByTestId('table-tab-structure').click();
  const indexRow = (name) => customers.getByTestId('structure-index').filter({ hasText: new RegExp(`^${name} `) });
  await indexRow('customers_email_key').waitFor();
  assert.match(await indexRow('customers_email_key').textContent(), /of the constraint customers_email_key/);
  assert.equal(await indexRow('customers_email_key').getByRole('button', { name: 'Drop' }).count(), 0);
  assert.equal(await indexRow('customers_pkey').getByRole('button', { name: 'Drop' }).count(), 0);
  const keyRow = customers.getByTestId('structure-constraint').filter({ hasText: /^customers_email_key / });
  assert.equal(await keyRow.getByRole('button', { name: 'Drop' }).count(), 1);
  await indexRow('customers_city_idx').getByRole('button', { name: 'Drop' }).click();
  const dialog = page.getByTestId('schema-dialog');
  await dialog.waitFor();
  assert.match(await dialog.getByTestId('schema-title').textContent(), /^Drop the index customers_city_idx public\.customers/);
  await h.shot('pg-drop-index');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}));

test('the tables open beside the editor come back after a restart', { timeout: 90_000 }, h.withShots('restart', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const sessionTab = () => page.locator('[data-testid=session-tab]', { hasText: 'tbl sqlite' });
  if (!(await sessionTab().count())) return skip(t, 'the SQLite test did not leave its tab open');
  await sleep(1000); // the layout is written after a pause
  await h.stop();
  page = await h.start();
  await sessionTab().locator('.tab-name').click();
  const names = tab().getByTestId('view-tab');
  await h.until(async () => (await names.count()) === 2, 'the two table tabs');
  assert.deepEqual(await names.evaluateAll((b) => b.map((x) => x.dataset.name)), ['items', 'loose']);
  await names.first().click();
  await waitCell(tableView('items'), /^label 1$/);
  await h.shot('restored');
}));
