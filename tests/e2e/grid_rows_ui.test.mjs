// Which row a grid edit lands in, in Debian's Chromium against the real
// program in serve mode and the ZV_PG_* server of scripts/start-test-peers:
// editing down a column as a keyboard user does (click the cell, Enter to open
// its box, type, Enter to commit and move down) puts each value into the row
// that was clicked, as psql then reads the saved table; so do a box closed by
// Tab and one closed by a click on another cell.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/grid_rows_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('grid-rows');
const pg = pgPeer('zv_grows');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) psql(`CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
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

// Until the page has drawn twice: what the last input started (a box opening, its focus) is done.
const drawn = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));

/** Until no cell box is open and the grid shows `text` (the value just committed). */
async function committed(view, text) {
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await page.locator('.gdg-growing-entry').count()) === 0
    && (await grid.locator('td', { hasText: new RegExp(`^${text}$`) }).count()) > 0, `"${text}" committed`);
}

const rows = () => psql("SELECT string_agg(id || '=' || note, ', ' ORDER BY id) FROM notes");

/** Saves the pending edits and answers what the grid said (the pending edits are gone only once it is done). */
async function save(view) {
  const message = view.getByTestId('table-message');
  await view.getByTestId('table-save').click();
  await h.until(async () => (await view.getByTestId('table-pending').count()) === 0
    && /^Saved:/.test((await message.textContent().catch(() => '')) ?? ''), 'the save');
  return message.textContent();
}

test('click, Enter, type, Enter down a column puts every value into the row clicked', { timeout: 180_000 }, h.withShots('column', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE notes (id int PRIMARY KEY, note text);
        INSERT INTO notes SELECT g, 'note ' || g FROM generate_series(1, 12) g;`);
  await h.savePg(pg, 'grid rows pg');
  await h.connect('grid rows pg');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [pg.database, 'public']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator('[data-testid=tree-node][data-name="notes"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="notes"]');
  await view.waitFor();
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.getAttribute('data-editable')) === 'yes', 'the table editable');
  await h.until(async () => (await grid.locator('td', { hasText: /^note 12$/ }).count()) > 0, 'the rows drawn');

  // Rows 1 to 6: after each Enter the selection has moved down onto the next row, so every click
  // after the first is a click on the cell already selected.
  for (let row = 0; row < 6; row++) {
    const at = await cellPoint(view, 1, row);
    await page.mouse.click(at.x, at.y);
    await drawn();
    await page.keyboard.press('Enter');
    await page.keyboard.type(`edit ${row + 1}`);
    await page.keyboard.press('Enter');
    await committed(view, `edit ${row + 1}`);
  }
  await h.shot('column');
  let said = await save(view);
  // The rows first: they say more than the count when a value went astray.
  assert.equal(rows(), '1=edit 1, 2=edit 2, 3=edit 3, 4=edit 4, 5=edit 5, 6=edit 6, 7=note 7, 8=note 8, 9=note 9, 10=note 10, 11=note 11, 12=note 12');
  assert.match(said, /^Saved: 0 inserted, 6 updated, 0 deleted/);

  // The save reads the rows again: they are back before the next edits.
  await h.until(async () => (await grid.getAttribute('data-loading')) === 'no'
    && (await grid.locator('td', { hasText: /^note 12$/ }).count()) > 0, 'the rows read again');

  // Row 8 closed by Tab, row 10 by a click on row 12 (which is not edited).
  for (const [row, close] of [[7, 'Tab'], [9, 'click']]) {
    const at = await cellPoint(view, 1, row);
    await page.mouse.click(at.x, at.y);
    await drawn();
    await page.keyboard.press('Enter');
    await page.locator('.gdg-growing-entry textarea').waitFor();
    await page.keyboard.type(`edit ${row + 1}`);
    if (close === 'Tab') await page.keyboard.press('Tab');
    else {
      const away = await cellPoint(view, 1, 11);
      await page.mouse.click(away.x, away.y);
    }
    await committed(view, `edit ${row + 1}`);
  }

  said = await save(view);
  assert.equal(rows(), '1=edit 1, 2=edit 2, 3=edit 3, 4=edit 4, 5=edit 5, 6=edit 6, 7=note 7, 8=edit 8, 9=note 9, 10=edit 10, 11=note 11, 12=note 12');
  assert.match(said, /^Saved: 0 inserted, 2 updated, 0 deleted/);
}));
