// Work not yet kept, in Debian's Chromium against the real program in serve
// mode on SQLite: a reload asks the browser's leave-page question while a
// table holds grid edits not saved or a transaction is open, and not once
// both are over; a column fitted to its values grows to show a longer value
// typed in; a result of a transaction rolled back says so.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/unsaved_work_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Harness, haveBinary, binary, skip, waitForText } from './harness.mjs';

const h = new Harness('unsaved');
let page;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const MARKER = 56;
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim();

/**
 * Reloads the page and answers whether the browser asked first; a question is
 * answered "stay", so the page and its work are kept.
 */
async function reloadAsks() {
  let asked = null;
  const onDialog = (d) => { asked = d.type(); void d.dismiss().catch(() => {}); };
  page.on('dialog', onDialog);
  try {
    // A reload the user refused never loads: its wait ends at its bound, which is no failure here.
    let settled = false;
    const reload = page.reload({ timeout: 10_000 }).catch(() => {}).finally(() => { settled = true; });
    await h.until(() => asked != null || settled, 'the reload or its question', 20_000);
    await reload;
  } finally {
    page.off('dialog', onDialog);
  }
  return asked;
}

test('a reload asks while grid edits or a transaction are open; a rolled-back result says so', { timeout: 180_000 }, h.withShots('reload', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('unsaved.db');
  sqlite(db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, qty INTEGER);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) INSERT INTO items SELECT i, 'l' || i, i FROM n;`);
  await h.saveSqlite('unsaved sqlite', db);
  await h.connect('unsaved sqlite');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="items"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="items"]');
  await view.waitFor();
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.locator('td', { hasText: /^l3$/ }).count()) > 0, 'the rows drawn');
  await h.until(async () => (await grid.getAttribute('data-editable')) === 'yes', 'the table editable');

  // An edit: the column fitted to "label" grows to show the longer value.
  const widths = async () => (await grid.getAttribute('data-widths')).split(',').map(Number);
  const before = await widths();
  const box = await grid.boundingBox();
  await page.mouse.dblclick(box.x + MARKER + before[0] + before[1] / 2, box.y + 28 + 12);
  await page.locator('.gdg-growing-entry textarea').waitFor();
  const long = 'a label much longer than any of the others';
  await page.keyboard.type(long);
  await page.keyboard.press('Enter');
  await waitForText(view.getByTestId('table-pending'), /^1 changed row not saved$/, 10_000);
  await h.until(async () => (await widths())[1] > before[1], 'the edited column wider');
  await h.until(async () => (await grid.locator('td', { hasText: long }).count()) > 0, 'the new value drawn');
  await h.shot('edited');

  assert.equal(await reloadAsks(), 'beforeunload', 'a reload with grid edits not saved asks');
  await waitForText(view.getByTestId('table-pending'), /^1 changed row not saved$/, 10_000);
  await view.getByTestId('table-save').click();
  await waitForText(view.getByTestId('table-message'), /^Saved: 0 inserted, 1 updated, 0 deleted/);
  assert.equal(sqlite(db, 'SELECT label FROM items WHERE id = 1'), long);

  // A transaction: open, it asks too; rolled back, its result says nothing was kept.
  const tab = h.visibleTab();
  await tab.getByTestId('view-query').click();
  await tab.getByTestId('begin').click();
  await waitForText(tab.getByTestId('tx-state'), /^Transaction open$/);
  await h.setEditor("UPDATE items SET label = 'changed' WHERE id > 0");
  await tab.getByTestId('run').click();
  const summary = tab.getByTestId('result-summary');
  await waitForText(summary, /^UPDATE · 10 rows affected · \d+ ms$/);
  assert.equal(await reloadAsks(), 'beforeunload', 'a reload with a transaction open asks');
  await waitForText(tab.getByTestId('tx-state'), /^Transaction open$/);
  await tab.getByTestId('rollback').click();
  await waitForText(tab.getByTestId('tx-state'), /^Auto-commit$/);
  await waitForText(summary, /^UPDATE · 10 rows affected · \d+ ms · rolled back$/);
  await waitForText(tab.getByTestId('rolled-back'), /^Rolled back: /);
  assert.equal(sqlite(db, "SELECT count(*) FROM items WHERE label = 'changed'"), '0');
  await h.shot('rolled-back');

  // Within one script: what ran between BEGIN and ROLLBACK is struck through, the rest is not.
  await h.runScript("UPDATE items SET qty = 1 WHERE id = 1;\nBEGIN;\nUPDATE items SET label = 'again' WHERE id > 0;\nROLLBACK;");
  const undone = tab.locator('[data-testid=summary-row][data-rolled-back=yes]');
  await h.until(async () => (await undone.count()) === 1, 'one statement marked rolled back in the summary');
  assert.match(await undone.textContent(), /UPDATE \(rolled back\)/);
  assert.equal(await tab.locator('[data-testid=result-tab].rolled-back').count(), 1);
  await waitForText(tab.getByTestId('rolled-back'), /^Rolled back: the statements struck through /);
  assert.equal(sqlite(db, "SELECT count(*) FROM items WHERE label = 'again'"), '0');
  await h.shot('rolled-back-script');

  // Nothing left to lose: the page reloads without a question.
  assert.equal(await reloadAsks(), null, 'a reload with nothing open asks nothing');
  await page.locator('.brand').waitFor();
}));
