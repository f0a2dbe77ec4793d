// The workspace screens in Debian's Chromium against the real program in serve
// mode, on SQLite: history searched, filtered and re-opened in the editor; a
// saved script with its unsaved marker, Ctrl+S and a save conflict; snippets by
// prefix; SQL files through the path field; format; settings saved and used
// (page size, editor font) after a restart of the program, with the open tab,
// its text and the panel sizes restored.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/workspace_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('ws');
let page;

/** Starts the program on the run's data folder (again: a restart keeps it) and opens its page. */
async function startProgram() {
  page = await h.start();
}
const stopProgram = () => h.stop();

before(async () => {
  if (haveBinary()) await h.open();
});

after(() => h.close());

const shot = (name) => h.shot(name);
const visibleTab = () => h.visibleTab();
const editorText = () => h.editorText();
const setEditor = (sql) => h.setEditor(sql);
const command = (name, args) => h.command(name, args);
const until = (check, what, timeout) => h.until(check, what, timeout);

test('workspace: history, scripts, snippets, files, format, settings and layout across a restart', { timeout: 180_000 }, async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  try {
    await startProgram();

    await page.getByTestId('new-connection').click();
    await page.getByTestId('engine').selectOption('sqlite');
    await page.getByTestId('conn-name').fill('ws sqlite');
    await page.getByTestId('file-path').fill(h.path('ws.db'));
    await page.getByTestId('save-connection').click();
    const item = page.locator('[data-testid=connection-item][data-name="ws sqlite"]');
    await item.waitFor();
    await item.locator('.conn-main').click();
    await page.getByTestId('session-tab').first().waitFor();

    // ---- history: one success and one failure, searched, filtered, re-opened
    await setEditor('select 41 + 1 as answer');
    await visibleTab().getByTestId('run').click();
    await visibleTab().getByTestId('result-grid').waitFor();
    await setEditor('selec broken');
    await visibleTab().getByTestId('run').click();
    await visibleTab().getByTestId('error-message').waitFor();
    await setEditor('-- scratch');
    await visibleTab().getByTestId('open-history').click();
    const history = page.getByTestId('history-dialog');
    await history.waitFor();
    const entries = history.getByTestId('history-entry');
    await until(async () => (await entries.count()) === 2, 'two history entries');
    await history.getByTestId('history-status').selectOption('error');
    await until(async () => (await entries.count()) === 1 && (await entries.first().getAttribute('data-status')) === 'error', 'the failed entry only');
    await history.getByTestId('history-status').selectOption('');
    await history.getByTestId('history-search').fill('41 + 1');
    await until(async () => (await entries.count()) === 1 && (await entries.first().getAttribute('data-status')) === 'ok', 'the searched entry');
    await shot('history');
    await entries.first().getByTestId('history-open').click();
    await history.waitFor({ state: 'detached' });
    assert.match(await editorText(), /-- scratch\s+select 41 \+ 1 as answer/);
    // Escape closes the dialog.
    await visibleTab().getByTestId('open-history').click();
    await history.waitFor();
    await page.keyboard.press('Escape');
    await history.waitFor({ state: 'detached' });

    // ---- a saved script: Ctrl+S on unsaved text asks for a name
    await setEditor('select 1 as saved_script');
    await page.keyboard.press('Control+S');
    const scripts = page.getByTestId('scripts-dialog');
    await scripts.waitFor();
    await scripts.getByTestId('script-name').fill('e2e script');
    await scripts.getByTestId('script-save-new').click();
    await scripts.waitFor({ state: 'detached' });
    const docName = visibleTab().getByTestId('doc-name');
    await until(async () => (await docName.getAttribute('data-unsaved')) === 'no', 'a saved script');
    assert.match(await docName.textContent(), /e2e script/);
    await visibleTab().locator('[data-testid=sql-editor] .cm-content').focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.insertText(' -- edited');
    await until(async () => (await docName.getAttribute('data-unsaved')) === 'yes', 'the unsaved marker');
    await page.getByTestId('tab-unsaved').waitFor();
    await shot('unsaved');
    await page.keyboard.press('Control+S');
    await until(async () => (await docName.getAttribute('data-unsaved')) === 'no', 'saved again');
    const list = (await command('list_scripts', {})).body;
    assert.equal(list.find((s) => s.name === 'e2e script').sql, 'select 1 as saved_script -- edited');

    // Changed elsewhere: the save does not overwrite it silently.
    const id = list.find((s) => s.name === 'e2e script').id;
    assert.ok((await command('update_script_sql', { id, sql: 'select 2 -- elsewhere' })).ok);
    await page.keyboard.insertText(' again');
    await page.keyboard.press('Control+S');
    const conflict = page.getByTestId('conflict-dialog');
    await conflict.waitFor();
    await shot('conflict');
    await page.keyboard.press('Escape');
    await conflict.waitFor({ state: 'detached' });
    assert.equal((await command('list_scripts', {})).body.find((s) => s.id === id).sql, 'select 2 -- elsewhere');
    await page.keyboard.press('Control+S');
    await conflict.waitFor();
    await conflict.getByTestId('conflict-reload').click();
    await until(async () => (await editorText()) === 'select 2 -- elsewhere', 'the stored text loaded');

    // ---- snippets by prefix
    await visibleTab().getByTestId('open-snippets').click();
    const snippets = page.getByTestId('snippets-dialog');
    await snippets.waitFor();
    await snippets.getByTestId('snippet-name').fill('Count rows');
    await snippets.getByTestId('snippet-prefix').fill('cntx');
    await snippets.getByTestId('snippet-body').fill('select count(*) from sqlite_master');
    await snippets.getByTestId('snippet-save').click();
    await snippets.getByTestId('snippet-item').waitFor();
    await shot('snippets');
    await page.keyboard.press('Escape');
    await snippets.waitFor({ state: 'detached' });
    await setEditor('');
    await page.keyboard.type('cnt');
    await page.keyboard.press('Control+Space');
    // The snippet comes first: its prefix is what was typed.
    await page.locator('.cm-tooltip-autocomplete li[aria-selected=true]').filter({ hasText: 'cntx' }).waitFor();
    await shot('snippet-completion');
    await page.keyboard.press('Enter');
    assert.equal(await editorText(), 'select count(*) from sqlite_master');

    // ---- SQL files through the path field; a failure says why in the dialog
    const file = h.path('out.sql');
    await setEditor('select 3 as from_file');
    await visibleTab().getByTestId('save-file').click();
    const fileDialog = page.getByTestId('file-dialog');
    await fileDialog.getByTestId('file-path-input').fill(file);
    await fileDialog.getByTestId('file-go').click();
    await fileDialog.waitFor({ state: 'detached' });
    assert.equal(readFileSync(file, 'utf8'), 'select 3 as from_file');
    writeFileSync(h.path('in.sql'), 'select 4 as opened');
    await visibleTab().getByTestId('open-file').click();
    await fileDialog.getByTestId('file-path-input').fill(h.path('missing.sql'));
    await fileDialog.getByTestId('file-go').click();
    await fileDialog.getByTestId('ws-error').waitFor();
    await shot('file-error');
    await fileDialog.getByTestId('file-path-input').fill(h.path('in.sql'));
    await fileDialog.getByTestId('file-go').click();
    await fileDialog.waitFor({ state: 'detached' });
    assert.equal(await editorText(), 'select 4 as opened');
    assert.equal(await docName.textContent(), 'in.sql');

    // ---- format
    await setEditor('select a,b from t where a=1 and b=2');
    await visibleTab().getByTestId('format').click();
    await until(async () => (await editorText()) !== 'select a,b from t where a=1 and b=2', 'formatted text');

    // ---- settings: page size, first page, editor font
    await page.getByTestId('open-settings').click();
    const settings = page.getByTestId('settings-dialog');
    await settings.waitFor();
    await settings.getByTestId('setting-page_size').fill('abc');
    await settings.getByTestId('save-settings').click();
    await settings.getByTestId('field-error').waitFor();
    await settings.getByTestId('setting-page_size').fill('37');
    await settings.getByTestId('setting-row_limit').fill('50');
    await settings.getByTestId('setting-editor_font_size').fill('17');
    await shot('settings');
    await settings.getByTestId('save-settings').click();
    await settings.waitFor({ state: 'detached' });

    // The layout: a panel size and the tab's text, kept across the restart.
    await setEditor('with recursive c(x) as (select 1 union all select x+1 from c where x<1000) select x from c');
    const pane = visibleTab().locator('.editor-pane');
    const handle = await visibleTab().getByTestId('editor-splitter').boundingBox();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, handle.y + 72, { steps: 6 });
    await page.mouse.up();
    const height = (await pane.boundingBox()).height;
    await sleep(1000); // the layout is written after a pause
  } catch (e) {
    await shot('failed-before-restart').catch(() => {});
    throw e;
  }

  await stopProgram();
  await startProgram();
  try {
    // The tab of the last run is back, connected, with its text and sizes.
    await page.getByTestId('session-tab').first().waitFor({ timeout: 30_000 });
    await visibleTab().locator('[data-testid=sql-editor] .cm-content').waitFor();
    assert.match(await editorText(), /^with recursive c\(x\)/);
    const height = (await visibleTab().locator('.editor-pane').boundingBox()).height;
    assert.ok(height > 260, `the editor kept its dragged height (${height}px)`);
    await shot('restored');
    const size = await visibleTab().locator('.cm-scroller').evaluate((el) => getComputedStyle(el).fontSize);
    assert.equal(size, '17px');

    // The script is still there.
    await visibleTab().getByTestId('open-scripts').click();
    await page.locator('[data-testid=script-item][data-name="e2e script"]').waitFor();
    await shot('scripts');
    await page.keyboard.press('Escape');

    // The first page has row_limit rows; scrolling fetches page_size more at a time.
    await visibleTab().getByTestId('run-script').click();
    const grid = visibleTab().getByTestId('result-grid');
    await grid.waitFor();
    // (A first page shorter than the grid's height pages in at once.)
    await until(async () => Number(await grid.getAttribute('data-rows')) >= 50, 'the first page');
    const box = await grid.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 100 && Number(await grid.getAttribute('data-rows')) < 50 + 2 * 37; i++) {
      await page.mouse.wheel(0, 2000);
      await sleep(50);
    }
    const rows = Number(await grid.getAttribute('data-rows'));
    assert.ok(rows > 50 && (rows - 50) % 37 === 0, `pages of 37 rows after the first 50: ${rows}`);
    await page.getByTestId('open-settings').click();
    assert.equal(await page.getByTestId('setting-page_size').inputValue(), '37');
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-dialog').waitFor({ state: 'detached' });
    await shot('paged');

    // The theme and the user's key bindings apply as soon as they are saved.
    await page.getByTestId('open-settings').click();
    await page.getByTestId('setting-theme').selectOption('light');
    // Bindings are listed by what they do; the language is a list.
    assert.match(await page.getByTestId('setting-keymap').textContent(), /Run the whole script/);
    assert.deepEqual(await page.getByTestId('setting-language').locator('option').allTextContents(), ['English']);
    await page.getByTestId('setting-keymap-run_script').fill('Ctrl+Alt+R');
    await page.getByTestId('save-settings').click();
    await page.getByTestId('settings-dialog').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    await setEditor('select 1 as a union all select 2');
    await page.keyboard.press('Control+Alt+r');
    await until(async () => Number(await grid.getAttribute('data-rows')) === 2, 'the script run by the bound key');
    await shot('light');
  } catch (e) {
    await shot('failed-after-restart').catch(() => {});
    if (h.stderr.includes("[page]")) e.message += `\n${h.stderr.slice(h.stderr.indexOf("[page]"))}`;
    throw e;
  }
});
