// Editing table cells by double-click in Debian's Chromium against the real
// program in serve mode and the ZV_PG_* server of scripts/start-test-peers: a
// timestamp, a boolean, a JSON and a text cell, each edited both after
// selecting it and at once on a cell not yet selected, leave a pending change
// that Save applies, as psql then reads it. Then: fifty hurried edits between
// reloads and page loads all kept and saved; SQLite's first edit in a freshly
// opened page; a paged result open in the Query tab blocks no save and no
// other program; Discard asks; a double click on a column edge does not sort;
// an enum's labels, a zoned timestamp's picker and a foreign key's referenced
// columns from another schema are offered.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/grid_edit_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip, waitForText } from './harness.mjs';

const h = new Harness('grid-edit');
const pg = pgPeer('zv_gedit');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);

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

const MARKER = 56;

async function cellPoint(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  // The columns are fitted to their values: the grid says how wide each one is.
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const left = widths.slice(0, col).reduce((a, b) => a + b, 0);
  return { x: box.x + MARKER + left + widths[col] / 2, y: box.y + 28 + 24 * row + 12 };
}

const waitText = (locator, re, timeout = 30_000) => waitForText(locator, re, timeout);

// Columns in grid order: id, at, ok, doc, note. One row per case, so that every edit has a cell of its own.
const cases = [
  { row: 1, col: 1, how: 'select', edit: 'viewer-input', value: '2030-06-15 10:20:30', read: 'SELECT at FROM edits WHERE id = 1', want: '2030-06-15 10:20:30' },
  { row: 2, col: 1, how: 'once', edit: 'viewer-picker', value: '2031-07-16T11:21:31', read: 'SELECT at FROM edits WHERE id = 2', want: '2031-07-16 11:21:31' },
  { row: 3, col: 2, how: 'select', edit: 'toggle', read: 'SELECT ok FROM edits WHERE id = 3', want: 't' },
  { row: 4, col: 2, how: 'once', edit: 'toggle', read: 'SELECT ok FROM edits WHERE id = 4', want: 'f' },
  { row: 5, col: 3, how: 'select', edit: 'viewer-text', value: '{"b": [1, 2]}', read: "SELECT doc->'b'->>1 FROM edits WHERE id = 5", want: '2' },
  { row: 6, col: 3, how: 'once', edit: 'viewer-text', value: '{"c": "x"}', read: "SELECT doc->>'c' FROM edits WHERE id = 6", want: 'x' },
  { row: 7, col: 4, how: 'select', edit: 'overlay', value: 'edited seven', read: 'SELECT note FROM edits WHERE id = 7', want: 'edited seven' },
  { row: 8, col: 4, how: 'once', edit: 'overlay', value: 'edited eight', read: 'SELECT note FROM edits WHERE id = 8', want: 'edited eight' },
];

test('double-click edits every type, on a selected cell and at once, and Save applies them', { timeout: 120_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE edits (id int PRIMARY KEY, at timestamp, ok boolean, doc jsonb, note text);
        INSERT INTO edits SELECT g, timestamp '2024-01-02 03:04:05' + g * interval '1 day', g % 2 = 0, jsonb_build_object('n', g), 'note ' || g
        FROM generate_series(1, 8) g;`);
  await h.savePg(pg, 'grid edit pg');
  await h.connect('grid edit pg');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [pg.database, 'public']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="edits"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="edits"]');
  await view.waitFor();
  await waitText(view.getByTestId('table-count'), /^8 rows$/);
  await h.until(async () => (await view.getByTestId('table-grid').locator('td', { hasText: /^note 8$/ }).count()) > 0, 'the rows drawn');

  let changed = 0;
  for (const c of cases) {
    const at = await cellPoint(view, c.col, c.row - 1);
    if (c.how === 'select') {
      await page.mouse.click(at.x, at.y);
      // The grid's own cell for the screen reader says when the click has selected it (the row marker is column 0).
      await view.locator(`[data-testid="glide-cell-${c.col + 1}-${c.row - 1}"][aria-selected="true"]`).waitFor({ state: 'attached' });
    }
    await page.mouse.dblclick(at.x, at.y);
    if (c.edit === 'toggle') {
      // A boolean flips where it stands: no dialog opens.
    } else if (c.edit === 'overlay') {
      // The grid's own text box, as the user sees it before typing.
      await page.locator('.gdg-growing-entry textarea').waitFor();
      await page.keyboard.press('Control+A');
      await page.keyboard.type(c.value, { delay: 20 });
      await page.keyboard.press('Enter');
    } else {
      const editor = page.getByTestId('cell-viewer');
      await editor.waitFor();
      if (c.row === 2) await h.shot('temporal-editor');
      await editor.getByTestId(c.edit).fill(c.value);
      await editor.getByTestId('viewer-set').click();
      await editor.waitFor({ state: 'detached' });
    }
    changed++;
    await waitText(view.getByTestId('table-pending'), new RegExp(`^${changed} changed rows? not saved$`), 5_000)
      .catch((e) => { e.message = `${c.how} edit of column ${c.col}, row ${c.row}: ${e.message}`; throw e; });
  }
  await h.shot('edits');

  await view.getByTestId('table-save').click();
  await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 8 updated, 0 deleted/);
  assert.equal(await view.getByTestId('table-pending').count(), 0);
  for (const c of cases) assert.equal(psql(c.read), c.want, `${c.how} edit of column ${c.col}, row ${c.row}`);
  // The cells not edited kept their values.
  assert.equal(psql("SELECT count(*) FROM edits WHERE note LIKE 'note %'"), '6');
  await h.shot('saved');
}));

/** Scrolls the visible grid's scroller to a fraction of its height and waits for the rows there. */
async function scrollGrid(view, fraction) {
  await view.locator('.dvn-scroller').evaluate((s, f) => { s.scrollTop = (s.scrollHeight - s.clientHeight) * f; }, fraction);
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-loading')) === 'no', 'the rows in view read');
}

/**
 * One edit as a hurried user makes it: a double-click, the text typed after
 * `pause` ms (0: at once, before the editor has shown), then Enter after
 * `settle` ms.
 */
async function quickEdit(view, col, row, text, pause, settle) {
  const at = await cellPoint(view, col, row);
  await page.mouse.dblclick(at.x, at.y);
  if (pause) await sleep(pause);
  await page.keyboard.type(text);
  if (settle) await sleep(settle);
  await page.keyboard.press('Enter');
}

test('50 hurried edits between reloads and page loads are all kept and saved', { timeout: 300_000 }, h.withShots('many', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  // Tall enough for the 50 rows edited to be in view at once.
  await page.setViewportSize({ width: 1440, height: 1900 });
  psql(`CREATE TABLE many (id int PRIMARY KEY, note text);
        INSERT INTO many SELECT g, 'note ' || g FROM generate_series(1, 3000) g;`);
  await h.savePg(pg, 'grid many pg');
  await h.connect('grid many pg');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [pg.database, 'public']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="many"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="many"]');
  await view.waitFor();
  await waitText(view.getByTestId('table-count'), /3,000 rows/);
  const grid = view.getByTestId('table-grid');
  const drawn = () => h.until(async () => (await grid.locator('td', { hasText: /^note 50$|^edit 50$/ }).count()) > 0, 'the first rows drawn');
  await drawn();

  const pauses = [0, 0, 15, 60, 200, 0, 400];
  const settles = [0, 40, 0, 120, 0, 300, 10];
  for (let i = 0; i < 50; i++) {
    if (i % 7 === 3) {
      await view.getByTestId('table-reload').click();
      await drawn();
    }
    if (i % 5 === 1) {
      // Far enough down that the first pages leave memory, then back: they are read again.
      await scrollGrid(view, 1);
      await scrollGrid(view, 0.5);
      await scrollGrid(view, 0);
      await drawn();
    }
    await quickEdit(view, 1, i, `edit ${i + 1}`, pauses[i % pauses.length], settles[i % settles.length]);
    await waitText(view.getByTestId('table-pending'), new RegExp(`^${i + 1} changed rows? not saved$`), 10_000)
      .catch(async (e) => {
        const said = await view.getByTestId('table-message').textContent({ timeout: 1000 }).catch(() => 'nothing');
        e.message = `edit ${i + 1} (the grid said: ${said}): ${e.message}`;
        throw e;
      });
    if (i === 0) await h.shot('many-first');
  }
  await h.shot('many-pending');
  await view.getByTestId('table-save').click();
  await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 50 updated, 0 deleted/);
  assert.equal(psql("SELECT count(*) FROM many WHERE note = 'edit ' || id"), '50');
  assert.equal(psql("SELECT count(*) FROM many WHERE note = 'note ' || id"), '2950');
  await h.shot('many-saved');
  await page.setViewportSize({ width: 1440, height: 900 });
}));

test('SQLite: the first edit in a freshly opened table is kept, and a double click taken in late opens the box', { timeout: 120_000 }, h.withShots('sqlite-first', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  // A fresh page: nothing of the grid's editor is loaded yet.
  await h.stop();
  page = await h.start();
  const db = h.path('first.db');
  execFileSync('sqlite3', [db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) INSERT INTO items SELECT i, 'label ' || i FROM n;`]);
  await h.saveSqlite('grid first sqlite', db);
  await h.connect('grid first sqlite');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="items"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="items"]');
  await view.waitFor();
  await h.until(async () => (await view.getByTestId('table-grid').locator('td', { hasText: /^label 3$/ }).count()) > 0, 'the rows drawn');
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the table editable');
  await quickEdit(view, 1, 2, 'first edit', 0, 0);
  await waitText(view.getByTestId('table-pending'), /^1 changed row not saved$/, 10_000);
  // A double click whose presses the page handles more than half a second apart, as a busy machine
  // does, still opens the box.
  const at = await cellPoint(view, 1, 4);
  await page.mouse.dblclick(at.x, at.y, { delay: 700 });
  await page.locator('.gdg-growing-entry textarea').waitFor({ timeout: 10_000 });
  await page.keyboard.type('late');
  await page.keyboard.press('Enter');
  await waitText(view.getByTestId('table-pending'), /^2 changed rows not saved$/, 10_000);
  await view.getByTestId('table-save').click();
  await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 2 updated, 0 deleted/);
  assert.equal(execFileSync('sqlite3', [db, 'SELECT label FROM items WHERE id = 3'], { encoding: 'utf8' }).trim(), 'first edit');
  assert.equal(execFileSync('sqlite3', [db, 'SELECT label FROM items WHERE id = 5'], { encoding: 'utf8' }).trim(), 'late');
  await h.shot('sqlite-first-saved');
}));

test('SQLite: a paged result left open in the Query tab blocks neither the table\'s Save nor another program', { timeout: 120_000 }, h.withShots('sqlite-paged', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('paged.db');
  execFileSync('sqlite3', [db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO items SELECT i, 'label ' || i FROM n;`]);
  await h.saveSqlite('grid paged sqlite', db);
  await h.connect('grid paged sqlite');
  await h.setEditor('SELECT * FROM items ORDER BY id');
  await h.visibleTab().getByTestId('run').click();
  await waitText(h.visibleTab().getByTestId('row-status'), /^500 rows loaded · more available/);
  await h.shot('sqlite-paged-query');
  // Another program writes the file (the sqlite3 shell waits for no lock).
  const outside = (sql) => execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim();
  await h.until(async () => { try { outside("UPDATE items SET label = 'outside' WHERE id = 2999"); return true; } catch { return false; } },
    'a write from another program', 15_000);
  assert.equal(outside('SELECT count(*) FROM items'), '3000');

  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="items"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="items"]');
  await view.waitFor();
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the table editable');
  await h.until(async () => (await view.getByTestId('table-grid').locator('td', { hasText: /^label 3$/ }).count()) > 0, 'the rows drawn');
  await quickEdit(view, 1, 2, 'saved past the open result', 100, 50);
  await waitText(view.getByTestId('table-pending'), /^1 changed row not saved$/, 10_000);
  await view.getByTestId('table-save').click();
  await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 1 updated, 0 deleted/);
  assert.equal(outside('SELECT label FROM items WHERE id = 3'), 'saved past the open result');
  await h.shot('sqlite-paged-saved');
}));

test('Discard asks before it throws edits away; a double click on a column edge fits the column and does not sort', { timeout: 120_000 }, h.withShots('discard', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('discard.db');
  execFileSync('sqlite3', [db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) INSERT INTO items SELECT i, 'label ' || i FROM n;
    UPDATE items SET label = 'a much longer label than the others, to be fitted' WHERE id = 5;`]);
  await h.saveSqlite('grid discard sqlite', db);
  await h.connect('grid discard sqlite');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="items"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="items"]');
  await view.waitFor();
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.getAttribute('data-editable')) === 'yes', 'the table editable');
  await h.until(async () => (await grid.locator('td', { hasText: /^label 3$/ }).count()) > 0, 'the rows drawn');

  // The edge between the label column and the empty space after it, as a user finds it.
  for (const col of [1]) {
    const box = await grid.boundingBox();
    const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
    const edge = box.x + MARKER + widths.slice(0, col + 1).reduce((a, b) => a + b, 0) - 1;
    // Narrow it first, so that fitting it shows.
    await page.mouse.move(edge, box.y + 14);
    await page.mouse.down();
    await page.mouse.move(edge - 30, box.y + 14, { steps: 5 });
    await page.mouse.up();
    await h.until(async () => Number((await grid.getAttribute('data-widths')).split(',')[col]) < widths[col], `column ${col} narrowed`);
    const narrowed = Number((await grid.getAttribute('data-widths')).split(',')[col]);
    await page.mouse.dblclick(edge - 30, box.y + 14);
    await h.until(async () => Number((await grid.getAttribute('data-widths')).split(',')[col]) !== narrowed, `column ${col} fitted`);
    assert.equal(await view.getByTestId('sort-column').inputValue(), '', `a double click on column ${col}'s edge sorted`);
  }
  await h.shot('discard-fitted');

  await quickEdit(view, 1, 0, 'one', 100, 50);
  await quickEdit(view, 1, 1, 'two', 100, 50);
  await waitText(view.getByTestId('table-pending'), /^2 changed rows not saved$/, 10_000);
  await view.getByTestId('table-discard').click();
  const ask = page.getByTestId('confirm-dialog');
  await waitText(ask, /Discard 2 changed rows\?/);
  await h.shot('discard-ask');
  await ask.getByTestId('confirm-cancel').click();
  await ask.waitFor({ state: 'detached' });
  await waitText(view.getByTestId('table-pending'), /^2 changed rows not saved$/);
  await view.getByTestId('table-discard').click();
  await ask.getByTestId('confirm-run').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await view.getByTestId('table-pending').count(), 0);
  await h.until(async () => (await grid.locator('td', { hasText: /^label 1$/ }).count()) > 0, 'the old value back');
  assert.equal(execFileSync('sqlite3', [db, 'SELECT label FROM items WHERE id = 1'], { encoding: 'utf8' }).trim(), 'label 1');
}));

test('PostgreSQL: an enum cell offers its type\'s labels, a timestamptz cell a picker that keeps the zone', { timeout: 120_000 }, h.withShots('pg-typed', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy', 'it''s fine');
        CREATE TABLE moods (id int PRIMARY KEY, m mood, at timestamptz);
        INSERT INTO moods VALUES (1, 'sad', '2024-01-02 03:04:05+00'), (2, 'ok', '2024-01-02 03:04:05+00');`);
  await h.savePg(pg, 'grid typed pg');
  await h.connect('grid typed pg');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [pg.database, 'public']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="moods"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="moods"]');
  await view.waitFor();
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the table editable');
  await h.until(async () => (await view.getByTestId('table-grid').locator('td', { hasText: /^sad$/ }).count()) > 0, 'the rows drawn');

  let at = await cellPoint(view, 1, 0);
  await page.mouse.dblclick(at.x, at.y);
  const editor = page.getByTestId('cell-viewer');
  await editor.waitFor();
  const labels = await editor.getByTestId('viewer-enum').locator('option').allTextContents();
  assert.deepEqual(labels, ['sad', 'ok', 'happy', "it's fine"]);
  await h.shot('enum-editor');
  await editor.getByTestId('viewer-enum').selectOption("it's fine");
  await editor.getByTestId('viewer-set').click();
  await editor.waitFor({ state: 'detached' });

  at = await cellPoint(view, 2, 0);
  await page.mouse.dblclick(at.x, at.y);
  await editor.waitFor();
  await editor.getByTestId('viewer-picker').fill('2031-07-16T11:21:31');
  const typed = await editor.getByTestId('viewer-input').inputValue();
  // The picked wall time, with the zone the value was shown in.
  assert.match(typed, /^2031-07-16 11:21:31(Z|[+-]\d{2}(:?\d{2})?)$/);
  await h.shot('timestamptz-editor');
  await editor.getByTestId('viewer-set').click();
  await editor.waitFor({ state: 'detached' });
  await waitText(view.getByTestId('table-pending'), /^1 changed row not saved$/);
  await view.getByTestId('table-save').click();
  await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 1 updated, 0 deleted/);
  assert.equal(psql('SELECT m FROM moods WHERE id = 1'), "it's fine");
  assert.equal(psql(`SELECT at = '${typed}'::timestamptz FROM moods WHERE id = 1`), 't');
  assert.equal(psql('SELECT m FROM moods WHERE id = 2'), 'ok');
}));

test('PostgreSQL: a foreign key to a table of another schema offers its columns, its primary key first', { timeout: 120_000 }, h.withShots('pg-fk', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE SCHEMA other; CREATE TABLE other.parents (pid int PRIMARY KEY, label text);
        INSERT INTO other.parents VALUES (1, 'one');
        CREATE TABLE kids (id int PRIMARY KEY, parent int); INSERT INTO kids VALUES (1, 1);`);
  await h.savePg(pg, 'grid fk pg');
  await h.connect('grid fk pg');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [pg.database, 'public']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="kids"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="kids"]');
  await view.waitFor();
  await view.getByTestId('table-tab-structure').click();
  await view.getByTestId('add-foreign-key').click();
  const dialog = page.getByTestId('schema-dialog');
  await dialog.getByTestId('schema-name').fill('kids_parent_fk');
  await dialog.getByTestId('schema-fk-columns').fill('parent');
  await dialog.getByTestId('schema-fk-target').fill('other.parents');
  const chips = dialog.getByTestId('schema-fk-target-pick').getByTestId('column-chip');
  await h.until(async () => (await chips.count()) === 2, "the referenced table's columns offered");
  assert.deepEqual(await chips.evaluateAll((cs) => cs.map((c) => c.dataset.name)), ['pid', 'label']);
  assert.equal(await dialog.getByTestId('schema-fk-target-columns').inputValue(), 'pid');
  await h.shot('fk-columns');
  await dialog.getByTestId('schema-preview').click();
  await dialog.getByTestId('schema-script').waitFor();
  await dialog.getByTestId('schema-apply').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(psql("SELECT confrelid::regclass::text FROM pg_constraint WHERE conname = 'kids_parent_fk'"), 'other.parents');
}));
