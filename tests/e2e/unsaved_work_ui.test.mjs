// Work not yet kept, in Debian's Chromium against the real program in serve
// mode on SQLite: a reload asks the browser's leave-page question while a
// table holds grid edits not saved or a transaction is open, and not once
// both are over; a column fitted to its values grows to show a longer value
// typed in; a result of a transaction rolled back says so, and so does a
// script's failure that the program rolled back. Closing a tab whose
// text was neither run nor saved asks first, and its text comes back in the
// connection's next tab (also from a layout of the earlier, one-text-per-
// connection form); closing a tab while its statement runs asks first.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/unsaved_work_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { bounded, Harness, haveBinary, binary, skip, waitForText } from './harness.mjs';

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

  // A script failing inside its own transaction: the program rolls it back and says so under the error.
  await h.runScript("BEGIN;\nUPDATE items SET label = 'gone' WHERE id > 0;\nINSERT INTO items VALUES (1, 'dup', 1);");
  await waitForText(tab.getByTestId('script-rolled-back'), /^The script's transaction was rolled back: statements 1-2 were undone\.$/);
  await waitForText(tab.getByTestId('tx-state'), /^Auto-commit$/);
  assert.equal(sqlite(db, "SELECT count(*) FROM items WHERE label = 'gone'"), '0');
  await h.shot('script-rolled-back');

  // Nothing left to lose: the page reloads without a question.
  assert.equal(await reloadAsks(), null, 'a reload with nothing open asks nothing');
  await page.locator('.brand').waitFor();
}));

const sessionTabs = (name) => page.locator('[data-testid=session-tab]').filter({ hasText: name });

test('a second tab\'s text neither run nor saved: closing asks, and the next tab of the connection gets it back', { timeout: 180_000 }, h.withShots('drafts', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('drafts.db');
  sqlite(db, 'CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);');
  await h.saveSqlite('drafts sqlite', db);
  const tabs = sessionTabs('drafts sqlite');
  // One tab to watch, one to work in.
  await h.connect('drafts sqlite');
  await h.runScript('select count(*) from t');
  await waitForText(h.visibleTab().getByTestId('row-status'), /^1 row/);
  await h.connect('drafts sqlite');
  const work = "-- the month's totals\nselect x from t;\nselect x * 2 from t;";
  await h.setEditor(work);
  // Keys typed in the other tab of the connection do not take the work's place.
  await tabs.nth(0).locator('.tab-name').click();
  await h.setEditor('select 1 as watched');
  await tabs.nth(1).locator('.tab-name').click();

  const ask = page.getByTestId('close-draft-dialog');
  await tabs.nth(1).getByTestId('disconnect').click();
  await ask.waitFor();
  assert.match(await ask.textContent(), /The editor of drafts sqlite \(2\) holds text that was not run or saved\./);
  assert.equal(await ask.getByTestId('close-draft-name').inputValue(), "the month's totals");
  await h.shot('drafts-ask');
  await ask.getByTestId('close-draft-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await tabs.count(), 2, 'Cancel keeps the tab');
  assert.equal(await h.editorText(), work);

  await tabs.nth(1).getByTestId('disconnect').click();
  await ask.getByTestId('close-draft-close').click();
  await h.until(async () => (await tabs.count()) === 1, 'the second tab closed');
  // The connection's next tab starts with the closed tab's text, and says where it came from.
  await h.connect('drafts sqlite');
  assert.equal(await h.editorText(), work);
  await waitForText(h.visibleTab().getByTestId('run-message'), /^The editor holds the text of a closed tab of drafts sqlite\.$/);
  // Closed unchanged, it is kept again without a question.
  await tabs.nth(1).getByTestId('disconnect').click();
  await h.until(async () => (await tabs.count()) === 1, 'the unchanged tab closed');
  assert.equal(await ask.count(), 0, 'nothing asked of a closed tab\'s text left as it was');
  await h.connect('drafts sqlite');
  assert.equal(await h.editorText(), work);

  // Changed and saved as a script, the text is kept there, and not kept again for the next tab.
  const more = `${work}\nselect x * 3 from t;`;
  await h.setEditor(more);
  await tabs.nth(1).getByTestId('disconnect').click();
  await ask.waitFor();
  await ask.getByTestId('close-draft-name').fill('month totals');
  await ask.getByTestId('close-draft-save').click();
  await h.until(async () => (await tabs.count()) === 1, 'the tab closed once its text was saved');
  const scripts = await h.command('list_scripts', {});
  assert.deepEqual(scripts.body.filter((s) => s.name === 'month totals').map((s) => s.sql), [more]);
  await h.connect('drafts sqlite');
  assert.equal((await h.editorText()).trim(), '', 'the saved text is not offered again');

  // After a reload each tab of the connection has its own text again.
  await h.setEditor('select 2 as second');
  await h.until(async () => (await h.command('get_ui_state', { key: 'workspace' })).body?.tabs?.some((x) => x.text === 'select 2 as second'),
    'the layout written with the new text');
  await page.reload();
  await h.until(async () => (await tabs.count()) === 2, 'both tabs opened again', 60_000);
  const texts = [];
  for (const i of [0, 1]) {
    await tabs.nth(i).locator('.tab-name').click();
    await h.visibleTab().getByTestId('explorer').waitFor();
    texts.push(await h.editorText());
  }
  assert.deepEqual(texts, ['select 1 as watched', 'select 2 as second']);

  // A layout of the earlier form kept one text per connection: the next tab of the connection still gets it.
  const id = (await h.command('list_connections', {})).body.connections.find((c) => c.name === 'drafts sqlite').id;
  let served;
  const layoutRead = new Promise((ok) => { served = ok; });
  await page.route('**/__zv/ipc/get_ui_state', async (route) => {
    await route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ tabs: [], active: 0, sizes: {}, sidebar_open: null, drafts: { [id]: 'select x from t -- from before' } }),
    });
    served();
  });
  try {
    await page.reload();
    await bounded(layoutRead, 'the page to read the layout');
    await page.locator('.welcome').waitFor();
  } finally {
    await page.unroute('**/__zv/ipc/get_ui_state');
  }
  await h.connect('drafts sqlite');
  assert.equal(await h.editorText(), 'select x from t -- from before');
}));

test('closing a tab while its statement runs asks first', { timeout: 120_000 }, h.withShots('running', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('running sqlite', h.path('running.db'));
  await h.connect('running sqlite');
  const tab = sessionTabs('running sqlite');
  // Counts until it is cancelled.
  await h.runScript('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');
  const cancel = h.visibleTab().getByTestId('cancel');
  await h.until(() => cancel.isEnabled(), 'the statement running');

  const ask = page.getByTestId('close-running-dialog');
  await tab.getByTestId('disconnect').click();
  await ask.waitFor();
  assert.equal(await ask.getByTestId('close-running-text').textContent(), 'A statement is running: closing cancels it. Close anyway?');
  assert.equal(await page.getByTestId('close-draft-dialog').count(), 0, 'the text ran: nothing is asked of it');
  await h.shot('running-ask');
  await ask.getByTestId('close-running-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await tab.count(), 1, 'Cancel keeps the tab');
  assert.ok(await cancel.isEnabled(), 'and its statement running');

  await tab.getByTestId('disconnect').click();
  await ask.getByTestId('close-running-close').click();
  await h.until(async () => (await tab.count()) === 0, 'the tab closed', 30_000);
  // The connection answers again at once: the statement was cancelled, not left running.
  await h.connect('running sqlite');
  await h.runScript('select 7 as seven');
  await waitForText(h.visibleTab().getByTestId('row-status'), /^1 row/);
}));
