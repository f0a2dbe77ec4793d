// The front end in Debian's Chromium against the real program in serve mode.
// SQLite: a connection made through the editor, a script whose result pages in
// as the grid scrolls, a confirmation dialog that is modal, a confirmed delete,
// an error marked in the editor. PostgreSQL (the ZV_PG_* server of
// scripts/start-test-peers): Ctrl+Enter runs only the statement at the caret,
// the explorer and completion know the tables and columns, a 50,000-row result
// fetched whole, closing a tab with an open transaction, reconnecting after the
// server ended the session, and the message of a wrong password.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, bounded, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip, waitForCell, waitForText } from './harness.mjs';

const h = new Harness('serve');
const pg = pgPeer('zv_e2e');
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

const shot = (name) => h.shot(name);
const withShots = (name, body) => h.withShots(name, body);
const visibleTab = () => h.visibleTab();
const editorText = () => h.editorText();
const setEditor = (sql, caret) => h.setEditor(sql, caret);
const runScript = (sql) => h.runScript(sql);
const step = (what) => h.step(what);
const press = (key) => h.press(key);
const count = (locator, what) => bounded(locator.count(), `the count of ${what}`);

/** Waits until the visible tab's grid renders a cell whose text matches (Glide's accessibility table is hidden). */
const waitCell = (re, timeout) => waitForCell(visibleTab().getByTestId('result-grid'), re, timeout);

/** Waits until the visible tab's status line matches. */
const waitStatus = (re, timeout = 30_000) => waitForText(visibleTab().getByTestId('row-status'), re, timeout);

/** True when every toolbar action of the visible tab lies inside the window. */
async function toolbarReachable() {
  const size = page.viewportSize();
  for (const b of await bounded(visibleTab().locator('.toolbar button').all(), 'the toolbar buttons')) {
    const box = await b.boundingBox();
    if (!box || box.x < 0 || box.y < 0 || box.x + box.width > size.width || box.y + box.height > size.height) return false;
  }
  return true;
}

test('serve mode with SQLite: page through 2000 rows, a modal confirmation, a confirmed delete, an error marked', { timeout: 120_000 }, withShots('sqlite', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);

  step('the page loads');
  await page.locator('.brand').waitFor();
  assert.equal(await bounded(page.title(), 'the page title'), 'Zorvantis');
  assert.ok(!page.url().includes('token='), 'the token leaves the address bar');

  // A SQLite connection through the editor; Escape closes an editor without saving.
  step('a SQLite connection saved');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('connection-editor').waitFor();
  await press('Escape');
  await page.getByTestId('connection-editor').waitFor({ state: 'detached' });
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('sqlite');
  await page.getByTestId('conn-name').fill('e2e sqlite');
  await page.getByTestId('file-path').fill(h.path('e2e.db'));
  await shot('editor');
  await page.getByTestId('save-connection').click();
  const item = page.locator('[data-testid=connection-item][data-name="e2e sqlite"]');
  await item.waitFor();

  step('the connection opened');
  await item.locator('.conn-main').click();
  await page.getByTestId('session-tab').first().waitFor();
  await page.getByTestId('explorer').waitFor();

  step('the 2000-row script run');
  await runScript(
    'create table t(a); with recursive c(x) as (select 1 union all select x+1 from c where x<2000) insert into t select x from c; select * from t;',
  );
  const grid = visibleTab().getByTestId('result-grid');
  await grid.waitFor();
  const first = Number(await grid.getAttribute('data-rows'));
  assert.ok(first > 0 && first <= 2000, `first page ${first}`);
  // The new table shows in the explorer after a refresh, with its column.
  step('the new table in the explorer');
  const explorer = visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="t"]').click();
  await explorer.getByTestId('tree-column').filter({ hasText: /^\s*a/ }).waitFor();
  // The script's summary lists all three statements.
  step('the summary of the script');
  await visibleTab().getByTestId('summary-tab').click();
  assert.equal(await count(visibleTab().getByTestId('summary-row'), 'summary rows'), 3);
  await shot('summary');
  await visibleTab().getByTestId('result-tab').nth(2).click();
  await shot('result');

  // Scrolling pages the rest in, until row 2000 is on screen. The rows and
  // the rendered cell are checked once more after the wait, so that its
  // failure says which of them was missing.
  step('scrolling to row 2000');
  const box = await grid.boundingBox();
  await bounded(page.mouse.move(box.x + box.width / 2, box.y + box.height / 2), 'the pointer over the grid');
  const lastRow = grid.locator('td', { hasText: /^2000$/ });
  await h.until(async () => {
    const rows = Number(await grid.getAttribute('data-rows'));
    const more = await grid.getAttribute('data-has-more');
    if (rows === 2000 && more === 'no' && (await lastRow.count()) > 0) return true;
    await page.mouse.wheel(0, 4000);
    return false;
  }, 'row 2000 paged in and rendered', 60_000).catch(() => {});
  assert.equal(Number(await grid.getAttribute('data-rows')), 2000);
  assert.equal(await grid.getAttribute('data-has-more'), 'no');
  assert.ok((await count(lastRow, 'cells of row 2000')) > 0, 'row 2000 is rendered');
  await waitStatus(/^2,000 rows · \d/);
  await shot('scrolled');

  // A delete without a filter asks first, in a modal: keys typed behind it do
  // not reach the editor, Ctrl+Enter does not send anything, Escape cancels.
  step('a delete without a filter, cancelled');
  await runScript('delete from t');
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  assert.match(await dialog.getByTestId('confirm-statement').first().textContent(), /Line 1: delete from t/);
  await bounded(page.keyboard.type('xyz'), 'keys typed behind the dialog');
  await press('Control+Enter');
  await press('Tab');
  await bounded(page.keyboard.type('q'), 'a key typed behind the dialog');
  assert.equal(await editorText(), 'delete from t', 'the editor behind the dialog is unchanged');
  assert.equal(await count(dialog, 'dialogs'), 1);
  await shot('confirm');
  await press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await visibleTab().getByTestId('run-message').filter({ hasText: 'Nothing was run.' }).waitFor();
  // Nothing was deleted: all 2000 rows are still there to update.
  // Each wait names its statement: a summary still shown from the run before
  // must not pass for this one while this one runs (and ignores the keys).
  step('an update of every row');
  await runScript('update t set a = a where a > 0');
  await visibleTab().getByTestId('result-summary').filter({ hasText: /^UPDATE · 2000 rows affected/ }).waitFor();

  step('a confirmed delete');
  await runScript('delete from t');
  await dialog.waitFor();
  const typed = page.getByTestId('confirm-typed');
  if (await count(typed, 'typed confirmations')) await typed.fill('e2e sqlite');
  await page.getByTestId('confirm-run').click();
  await visibleTab().getByTestId('result-summary').filter({ hasText: /^DELETE/ }).waitFor();
  assert.match(await visibleTab().getByTestId('result-summary').textContent(), /^DELETE · 2000 rows affected/);

  // A selection runs exactly the selection.
  step('a selection run');
  await setEditor('select 7 as v;\nselect 8 as v;', 15);
  await press('Shift+End');
  await press('Control+Enter');
  await waitCell(/^8$/);
  assert.equal(await count(visibleTab().getByTestId('result-tab'), 'result tabs'), 1);

  // A bad statement (the whole script run with Ctrl+Shift+Enter): its message,
  // its line and column, and its position marked in the editor.
  step('a bad statement marked');
  await setEditor('select 1;\nselec * from t;');
  await press('Control+Shift+Enter');
  await visibleTab().getByTestId('error-message').waitFor();
  assert.ok((await visibleTab().getByTestId('error-message').textContent()).length > 0);
  await visibleTab().getByTestId('error-position').waitFor();
  assert.match(await visibleTab().getByTestId('error-position').textContent(), /^Line 2, column 1\.$/);
  const marked = await visibleTab().locator('.cm-sql-error').first().textContent();
  assert.equal(marked, 'selec');
  await shot('error');

  // The splitter under the editor moves the border between editor and results.
  step('the splitter dragged');
  const pane = visibleTab().locator('.editor-pane');
  const before = (await pane.boundingBox()).height;
  const handle = await visibleTab().getByTestId('editor-splitter').boundingBox();
  await bounded(page.mouse.move(handle.x + handle.width / 2, handle.y + 2), 'the pointer on the splitter');
  await bounded(page.mouse.down(), 'the button pressed on the splitter');
  await bounded(page.mouse.move(handle.x + handle.width / 2, handle.y + 62, { steps: 6 }), 'the splitter drag');
  await bounded(page.mouse.up(), 'the button released');
  const grown = (await pane.boundingBox()).height - before;
  assert.ok(grown > 50 && grown < 70, `the editor grew by ${grown}px`);

  // Small windows: every toolbar action stays on screen.
  for (const [width, height] of [[1024, 640], [800, 600]]) {
    step(`the toolbar at ${width}x${height}`);
    await bounded(page.setViewportSize({ width, height }), `the window at ${width}x${height}`);
    await sleep(200);
    await shot(`small-${width}x${height}`);
    assert.ok(await toolbarReachable(), `toolbar reachable at ${width}x${height}`);
  }
  // The connection list folds away and comes back.
  step('the connection list folded');
  await page.getByTestId('toggle-sidebar').click();
  await page.locator('.sidebar').waitFor({ state: 'detached' });
  await shot('small-800x600-folded');
  assert.ok(await toolbarReachable());
  await page.getByTestId('toggle-sidebar').click();
  await page.locator('.sidebar').waitFor();
  await bounded(page.setViewportSize({ width: 1440, height: 900 }), 'the window at 1440x900');
  step('the tab closed and opened again');
  await page.getByTestId('disconnect').first().click();
  await page.getByTestId('session-tab').waitFor({ state: 'detached' });
  // The editor text outlives the tab: the next tab of the connection starts with it.
  await item.locator('.conn-main').click();
  await page.getByTestId('session-tab').waitFor();
  assert.equal(await editorText(), 'select 1;\nselec * from t;');
  await page.getByTestId('disconnect').first().click();
  await page.getByTestId('session-tab').waitFor({ state: 'detached' });
}));

const fillPgEditor = (name, password, environment) => h.fillPgEditor(pg, name, password, environment);

test('serve mode with PostgreSQL: a wrong password says so', { timeout: 60_000 }, withShots('pg-password', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  await fillPgEditor('e2e wrong password', `${pg.password}-wrong`);
  await page.getByRole('button', { name: 'Test' }).click();
  const status = page.getByTestId('editor-status');
  await status.waitFor({ timeout: 45_000 });
  await shot('pg-wrong-password');
  const text = await status.textContent();
  await page.keyboard.press('Escape');
  await page.getByTestId('connection-editor').waitFor({ state: 'detached' });
  assert.match(text, /password authentication failed/);
}));

test('serve mode with PostgreSQL: statement at the caret, explorer, completion, fetch all, transactions, reconnect', { timeout: 240_000 }, withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');

  psql(`CREATE TABLE items (id int PRIMARY KEY, label text NOT NULL, qty int);
        CREATE TABLE orders (id int PRIMARY KEY, item_id int REFERENCES items(id), placed timestamptz);
        INSERT INTO items VALUES (1, 'one', 10), (2, 'two', 20);`);

  await fillPgEditor('e2e pg', pg.password, 'Production');
  // The TLS files show for the verify modes.
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(process.env.ZV_PG_CA ?? '');
  await shot('pg-editor-tls');
  await page.getByText('SSH tunnel').click();
  await page.getByTestId('ssh-secret-0').waitFor();
  await shot('pg-editor-ssh');
  await page.getByText('SSH tunnel').click();
  await page.getByTestId('ssl-mode').selectOption('prefer');
  assert.equal(await page.getByTestId('tls-files').count(), 0);
  await page.getByTestId('save-connection').click();
  const item = page.locator('[data-testid=connection-item][data-name="e2e pg"]');
  await item.waitFor();
  await item.locator('.conn-main').click();
  const tab = page.locator('[data-testid=session-tab]', { hasText: 'e2e pg' });
  await tab.waitFor();
  await visibleTab().getByTestId('explorer').locator('[data-testid=tree-node]').first().waitFor();
  const run = visibleTab().getByTestId('run');
  // A production connection marks its tab and its editor's frame.
  assert.match(await tab.getAttribute('class'), /env-tab-Production/);
  assert.match(await tab.textContent(), /PROD/);

  // Ctrl+Enter with the caret on the first of two statements runs only that one.
  const two = 'select qty from items where id = 1;\nupdate items set qty = 99 where id = 1;';
  await setEditor(two, 5);
  await page.keyboard.press('Control+Enter');
  // What runs is highlighted for a moment.
  assert.equal(await visibleTab().locator('.cm-ran').first().textContent(), 'select qty from items where id = 1');
  await visibleTab().getByTestId('result-grid').waitFor();
  assert.equal(await visibleTab().getByTestId('result-tab').count(), 1, 'one statement ran');
  assert.match(await visibleTab().getByTestId('result-tab').first().textContent(), /SELECT/);
  assert.equal(psql('SELECT qty FROM items WHERE id = 1'), '10', 'the UPDATE did not run');
  await shot('pg-caret');

  // The explorer: database, schema, table, and the table's columns with their types.
  const explorer = visibleTab().getByTestId('explorer');
  await explorer.locator(`[data-testid=tree-node][data-name="${pg.database}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="public"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="items"]').click();
  const columns = explorer.getByTestId('tree-column');
  await columns.first().waitFor();
  const colText = await columns.allTextContents();
  assert.ok(colText.some((c) => /PK.*id.*integer/.test(c)), `id column: ${colText}`);
  assert.ok(colText.some((c) => /label.*text NN/.test(c)), `label column: ${colText}`);
  await explorer.locator('[data-testid=tree-node][data-name="orders"]').click();
  await explorer.getByTestId('tree-column').filter({ hasText: 'item_id' }).waitFor();
  assert.match(await explorer.getByTestId('tree-column').filter({ hasText: 'item_id' }).textContent(), /FK/);
  await shot('pg-explorer');
  // A refresh keeps what was open.
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  await sleep(300);
  await explorer.getByTestId('tree-column').filter({ hasText: 'item_id' }).waitFor();

  // Completion offers a table and a column of the session.
  await setEditor('select * from ite');
  await page.keyboard.press('Control+Space');
  await page.locator('.cm-tooltip-autocomplete').filter({ hasText: 'items' }).waitFor();
  await shot('pg-complete-table');
  await page.keyboard.press('Escape');
  await setEditor('select items.');
  await page.keyboard.press('Control+Space');
  await page.locator('.cm-tooltip-autocomplete').filter({ hasText: 'label' }).waitFor();
  await shot('pg-complete-column');
  await page.keyboard.press('Escape');

  // 50,000 rows: the first page, then "fetch all" shows the whole count.
  await runScript('select g, md5(g::text) as h from generate_series(1, 50000) g');
  await waitStatus(/more available/);
  await visibleTab().getByTestId('fetch-all').click();
  await waitStatus(/^50,000 rows · \d/, 120_000);
  assert.equal(Number(await visibleTab().getByTestId('result-grid').getAttribute('data-rows')), 50000);
  await shot('pg-fetch-all');

  // A run while "fetch all" pages stops the paging: the new result shows
  // alone, with no error from the closed result and no rows of it.
  await runScript('select g from generate_series(1, 3000000) g');
  await waitStatus(/more available/);
  await visibleTab().getByTestId('fetch-all').click();
  await visibleTab().getByTestId('stop-fetch').waitFor();
  await sleep(300);
  await runScript('select 7 as seven');
  await waitCell(/^7$/);
  await waitStatus(/^1 row · \d/);
  await sleep(500);
  assert.equal(await visibleTab().getByTestId('error-box').count(), 0, 'no error from the earlier paging');
  assert.equal(Number(await visibleTab().getByTestId('result-grid').getAttribute('data-rows')), 1);

  // Closing a tab with an open transaction asks; Cancel keeps the session.
  await visibleTab().getByTestId('begin').click();
  await visibleTab().getByTestId('tx-state').filter({ hasText: 'Transaction open' }).waitFor();
  await tab.getByTestId('disconnect').click();
  const ask = page.getByTestId('close-tx-dialog');
  await ask.waitFor();
  assert.match(await ask.textContent(), /Commit, roll back or cancel\?/);
  await shot('pg-close-tx');
  await page.getByTestId('close-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await tab.count(), 1, 'the tab stays');
  await runScript('select 42 as answer');
  await waitCell(/^42$/);
  assert.match(await visibleTab().getByTestId('tx-state').textContent(), /Transaction open/);
  await visibleTab().getByTestId('rollback').click();
  await visibleTab().getByTestId('tx-state').filter({ hasText: 'Auto-commit' }).waitFor();

  // The server ends the session's backend: the tab says the connection was
  // lost and reconnects in place, the editor text kept.
  const kept = 'select label from items order by id';
  await setEditor(kept);
  const ended = psql(`SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '${pg.database}' AND pid <> pg_backend_pid()`);
  assert.ok(Number(ended) >= 1, `backends ended: ${ended}`);
  await run.click();
  await visibleTab().getByTestId('session-lost').waitFor({ timeout: 30_000 });
  assert.match(await visibleTab().getByTestId('session-lost').textContent(), /connection to the server was lost/);
  await shot('pg-lost');
  await visibleTab().getByTestId('reconnect').click();
  await visibleTab().getByTestId('session-lost').waitFor({ state: 'detached', timeout: 30_000 });
  assert.equal(await editorText(), kept, 'the editor text survives the reconnect');
  await run.click();
  await waitCell(/^two$/);
  await shot('pg-reconnected');

  // Escape cancels a running statement, shown as cancelled rather than as an error.
  await setEditor('select pg_sleep(30)');
  await run.click();
  await visibleTab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await visibleTab().getByTestId('cancelled').waitFor({ timeout: 10_000 });
  assert.equal(await visibleTab().locator('.cm-sql-error').count(), 0, 'a cancelled statement is not marked as an error');
  await shot('pg-cancelled');

  // A second tab of the connection is numbered.
  await item.locator('.conn-main').click();
  await page.locator('[data-testid=tab-label]', { hasText: 'e2e pg (2)' }).waitFor();
  assert.equal(await tab.count(), 2);
  await shot('pg-two-tabs');

  // Deleting the connection closes its tabs.
  await item.hover();
  await item.getByTestId('delete-connection').click();
  await page.getByTestId('confirm-run').click();
  await item.waitFor({ state: 'detached' });
  await h.until(async () => (await tab.count()) === 0, 'the deleted connection\'s tabs to close', 5_000);
}));
