// The session tab strip in Debian's Chromium against the real program in serve
// mode, on a small window (1024x640) and SQLite connections: each tab opened
// is shown in the strip, the tab menu reaches and closes every tab, a renamed
// or read-only connection redraws its tab at once; deleting a connection,
// closing a table with unsaved edits, clearing the history and deleting a
// saved script ask through the page's own dialog.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/tabs_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('tabs');
let page;
// A native dialog would stall a real user's page: any one fails the test.
const nativeDialogs = [];

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  await page.setViewportSize({ width: 1024, height: 640 });
  page.on('dialog', (d) => { nativeDialogs.push(`${d.type()}: ${d.message()}`); void d.dismiss(); });
});

after(async () => {
  await h.close();
});

const strip = () => page.locator('.titlebar [role=tablist]');
const activeTab = () => strip().locator('[role=tab][aria-selected=true]');

/** The active tab lies wholly inside the strip's visible box, and the strip clear of the buttons beside it. */
async function assertActiveShown(what) {
  const box = await strip().boundingBox();
  const tab = await activeTab().boundingBox();
  assert.ok(tab, `${what}: an active tab`);
  assert.ok(tab.x >= box.x - 0.5 && tab.x + tab.width <= box.x + box.width + 0.5,
    `${what}: the active tab (${tab.x}..${tab.x + tab.width}) inside the strip (${box.x}..${box.x + box.width})`);
  const sync = await page.getByTestId('open-sync').boundingBox();
  assert.ok(box.x + box.width <= sync.x + 0.5, `${what}: the strip ends before Sync`);
}

test('ten tabs on a small window: the active one in view, each reached and closed through the tab menu', h.withShots('ten', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const names = Array.from({ length: 10 }, (_, i) => `tab db ${i + 1}`);
  for (const name of names) await h.saveSqlite(name, h.path(`${name.replaceAll(' ', '_')}.db`));
  for (const [i, name] of names.entries()) {
    await h.connect(name);
    assert.equal(await activeTab().getByTestId('tab-label').textContent(), name);
    await assertActiveShown(`after opening ${i + 1}`);
  }
  await h.shot('ten-open');
  assert.equal(await strip().getByTestId('session-tab').count(), 10);

  // Every tab is reached through the menu, and shown once chosen.
  const list = page.getByTestId('tab-list');
  await list.click();
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-testid=tab-menu-item]')?.dataset.label), 'tab db 10',
    'the open menu has the focus on the active tab');
  await page.keyboard.press('Escape');
  await page.getByTestId('tab-menu').waitFor({ state: 'detached' });
  for (const name of names) {
    await list.click();
    await page.locator(`[data-testid=tab-menu-item][data-label="${name}"]`).getByTestId('tab-menu-select').click();
    assert.equal(await page.getByTestId('tab-menu').count(), 0, 'choosing a tab closes the menu');
    assert.equal(await activeTab().getByTestId('tab-label').textContent(), name);
    await assertActiveShown(`after choosing ${name}`);
  }

  // A tab redraws at once when its connection is renamed or made read-only.
  await h.connectionItem('tab db 1').hover();
  await h.connectionItem('tab db 1').getByTestId('edit-connection').click();
  await page.getByTestId('conn-name').fill('renamed db 1');
  await page.getByTestId('conn-read-only').check();
  await page.getByTestId('save-connection').click();
  const renamed = strip().getByTestId('session-tab').filter({ hasText: 'renamed db 1' });
  await renamed.waitFor();
  await renamed.locator('.badge.read-only').waitFor();

  // Every tab is closed through the menu, which stays open while it is used.
  await list.click();
  await page.getByTestId('tab-menu').waitFor();
  await h.shot('ten-menu');
  for (let left = 10; left > 0; left--) {
    assert.equal(await page.getByTestId('tab-menu-item').count(), left);
    await page.getByTestId('tab-menu-close').first().click();
    await h.until(async () => (await strip().getByTestId('session-tab').count()) === left - 1, `${left - 1} tabs left`);
  }
  assert.equal(await page.getByTestId('tab-menu').count(), 0, 'the menu goes with the last tab');
  assert.deepEqual(nativeDialogs, []);
}));

test('deleting, clearing and closing with unsaved edits ask through the page', h.withShots('ask', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('ask.db');
  execFileSync('sqlite3', [db, 'CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, \'one\');']);
  await h.saveSqlite('ask db', db);
  await h.connect('ask db');
  const tab = h.visibleTab();
  const explorer = tab.getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="notes"]').dblclick();
  const view = tab.locator('[data-testid=table-view][data-table="notes"]');
  await view.waitFor();
  await view.getByTestId('table-add-row').click();
  await view.getByTestId('table-pending').waitFor();

  const dialog = page.getByTestId('confirm-dialog');
  const closeTable = tab.locator('[data-testid=view-close][aria-label="Close notes"]');
  // No keeps the table and its edits; yes closes it.
  await closeTable.click();
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /notes has edits that are not saved/);
  await h.shot('ask-close-table');
  await dialog.getByTestId('confirm-cancel').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await view.getByTestId('table-pending').count(), 1, 'the edits stay');
  await closeTable.click();
  await dialog.getByTestId('confirm-run').click();
  await view.waitFor({ state: 'detached' });

  // The history and the saved scripts ask the same way, each over its own dialog, which stays open.
  await h.setEditor('select 1 as asked');
  await tab.getByTestId('run').click();
  await tab.getByTestId('result-grid').waitFor();
  await page.keyboard.press('Control+S');
  await page.getByTestId('script-name').fill('asked script');
  await page.getByTestId('script-save-new').click();
  await page.getByTestId('scripts-dialog').waitFor({ state: 'detached' });
  for (const { open, list, row, act, text } of [
    { open: 'open-history', list: 'history-dialog', row: 'history-entry', act: 'history-clear', text: /Clear the history of this connection\?/ },
    { open: 'open-scripts', list: 'scripts-dialog', row: 'script-item', act: 'script-delete', text: /Delete the script "asked script"\?/ },
  ]) {
    await tab.getByTestId(open).click();
    const outer = page.getByTestId(list);
    await outer.getByTestId(row).first().waitFor();
    await outer.getByTestId(act).first().click();
    await dialog.waitFor();
    assert.match(await dialog.textContent(), text);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await outer.count(), 1, `${list}: Escape answers the question only`);
    await outer.getByTestId(act).first().click();
    await dialog.getByTestId('confirm-run').click();
    await h.until(async () => (await outer.getByTestId(row).count()) === 0, `${list}: emptied`);
    await page.keyboard.press('Escape');
    await outer.waitFor({ state: 'detached' });
  }

  // A folder is renamed in the app's own dialog: blank is refused, Escape keeps the name, Rename saves it.
  await page.getByTitle('New folder').click();
  await page.getByPlaceholder('Folder name').fill('old shelf');
  await page.getByPlaceholder('Folder name').press('Enter');
  const shelf = page.locator('h3.folder', { hasText: 'old shelf' });
  await shelf.hover();
  await shelf.getByTestId('rename-folder').click();
  const rename = page.getByTestId('rename-folder-dialog');
  await rename.getByTestId('folder-name').fill('  ');
  assert.equal(await rename.getByTestId('rename-folder-save').isDisabled(), true);
  await page.keyboard.press('Escape');
  await rename.waitFor({ state: 'detached' });
  await shelf.hover();
  await shelf.getByTestId('rename-folder').click();
  assert.equal(await rename.getByTestId('folder-name').inputValue(), 'old shelf');
  await rename.getByTestId('folder-name').fill('new shelf');
  await h.shot('rename-folder');
  await rename.getByTestId('rename-folder-save').click();
  await page.locator('h3.folder', { hasText: 'new shelf' }).waitFor();
  assert.deepEqual((await h.command('list_connections', {})).body.folders.map((f) => f.name), ['new shelf']);

  const item = h.connectionItem('ask db');
  await item.hover();
  await item.getByTestId('delete-connection').click();
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Delete the connection ask db\?/);
  await h.shot('ask-delete');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await item.count(), 1, 'a refusal keeps the connection');
  await item.hover();
  await item.getByTestId('delete-connection').click();
  await dialog.getByTestId('confirm-run').click();
  await item.waitFor({ state: 'detached' });
  await h.until(async () => (await page.getByTestId('session-tab').count()) === 0, 'its tab closed');
  assert.deepEqual(nativeDialogs, []);
}));
