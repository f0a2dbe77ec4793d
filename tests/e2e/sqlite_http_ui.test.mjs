// The fake libSQL server and the fake Cloudflare D1 API of
// scripts/start-test-peers, used as a person would in Debian's Chromium against
// the real program in serve mode: the connection editor saves the connection
// (D1's database picked from the account's listing), the explorer lists a
// table, the editor pages a result into the grid, Escape cancels a long
// statement, and a row edited in the table view is read back by the official
// client of each service.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/sqlite_http_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, root, skip, unmet } from './harness.mjs';

const h = new Harness('sqlite-http');
let page;

const peers = {
  libsql: process.env.ZV_LIBSQL_PORT
    ? { port: process.env.ZV_LIBSQL_PORT, token: process.env.ZV_LIBSQL_PASSWORD, ca: process.env.ZV_LIBSQL_CA }
    : null,
  d1: process.env.ZV_D1_PORT
    ? { port: process.env.ZV_D1_PORT, token: process.env.ZV_D1_PASSWORD, ca: process.env.ZV_D1_CA,
        account: process.env.ZV_D1_USER, database: process.env.ZV_D1_DATABASE }
    : null,
};

/** One statement through the service's official client, outside the program; answers its rows. */
function official(engine, sql) {
  const p = peers[engine];
  const url = `https://localhost:${p.port}`;
  const args = engine === 'libsql' ? [url, p.token, sql] : [url, p.token, p.account, p.database, sql];
  const out = execFileSync(process.execPath, ['read.mjs', ...args], {
    cwd: join(root, 'testing', `fake_${engine}`, 'node'),
    env: { ...process.env, NODE_EXTRA_CA_CERTS: p.ca },
    encoding: 'utf8',
  });
  const rows = JSON.parse(out);
  assert.ok(Array.isArray(rows), `the official client: ${out}`);
  return rows;
}

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();
const tableView = (name) => tab().locator(`[data-testid=table-view][data-table="${name}"]`);
const MARKER = 56;

async function waitText(locator, re, timeout = 30_000) {
  await h.until(async () => re.test((await locator.textContent()) ?? ''), `text matching ${re}`, timeout);
}

/** Clicks the table grid's cell at (column, row); row 0 is the first row drawn. */
async function clickCell(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const x = MARKER + widths.slice(0, col).reduce((a, b) => a + b, 0) + widths[col] / 2;
  const box = await grid.boundingBox();
  await page.mouse.click(box.x + x, box.y + 28 + 24 * row + 12);
  await sleep(100);
}

async function saveConnection(engine, name) {
  const p = peers[engine];
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption(engine);
  await page.getByTestId('conn-name').fill(name);
  await page.getByTestId('host').fill('localhost');
  await page.getByTestId('port').fill(String(p.port));
  await page.getByTestId('password').fill(p.token);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(p.ca);
  if (engine === 'd1') {
    await page.getByTestId('d1-account').fill(p.account);
    await page.getByTestId('d1-load').click();
    const picker = page.getByTestId('d1-database');
    await picker.waitFor({ timeout: 30_000 });
    await picker.selectOption(p.database);
    assert.equal(await page.getByTestId('database').inputValue(), p.database);
  }
  await page.getByTestId('save-connection').click();
  await h.connectionItem(name).waitFor();
}

for (const [engine, label] of [['libsql', 'libSQL'], ['d1', 'D1']]) {
  test(`${label}: a saved connection lists a table, pages a result, cancels with Escape and saves an edit the official client reads`,
    { timeout: 180_000 }, h.withShots(engine, async (t) => {
      if (unmet(t, !peers[engine], `no fake ${label} peer (scripts/start-test-peers)`)) return;
      if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved token');
      // A table of this run's own: other tests share the fake's file.
      const table = `e2e_${engine}_${randomBytes(4).toString('hex')}`;
      official(engine, `CREATE TABLE ${table} (id INTEGER PRIMARY KEY, label TEXT)`);
      official(engine, `INSERT INTO ${table} (id, label) VALUES (1, 'one'), (2, 'two'), (3, 'three')`);
      try {
        const name = `e2e ${engine}`;
        await saveConnection(engine, name);
        await h.connect(name);

        const explorer = tab().getByTestId('explorer');
        await explorer.getByRole('button', { name: 'Refresh' }).click();
        await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
        const node = explorer.locator(`[data-testid=tree-node][data-name="${table}"]`);
        await node.waitFor();
        await h.shot(`${engine}-explorer`);

        await h.setEditor('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3500) SELECT x, \'row \' || x AS label FROM c');
        await tab().getByTestId('run').click();
        const grid = tab().getByTestId('result-grid');
        await grid.waitFor();
        const shown = async () => Number(await grid.getAttribute('data-rows'));
        await h.until(async () => (await shown()) > 0, 'the first page', 30_000);
        assert.equal(await grid.getAttribute('data-has-more'), 'yes', 'a first page, not everything');
        assert.ok((await shown()) < 3500, `a first page of ${await shown()} rows`);
        await tab().getByTestId('fetch-all').click();
        await h.until(async () => (await shown()) === 3500 && (await grid.getAttribute('data-has-more')) === 'no',
          'all 3500 rows in the grid', 30_000);
        await h.shot(`${engine}-paged`);

        // Seconds of SQLite work on the server: the fakes have no sleep.
        await h.setEditor('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) SELECT count(*) FROM c');
        await tab().getByTestId('run').click();
        await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
        // A cancel before the request is sent finds nothing to stop: repeat until it ends.
        await h.until(async () => {
          if (await tab().getByTestId('cancelled').count()) return true;
          await page.keyboard.press('Escape');
          return false;
        }, 'the long statement cancelled', 30_000);
        await h.shot(`${engine}-cancelled`);

        await node.dblclick();
        const view = tableView(table);
        await view.getByTestId('table-grid').waitFor();
        await h.until(async () => Number(await view.getByTestId('table-grid').getAttribute('data-rows')) === 3,
          'three rows in the table view', 30_000);
        await view.getByTestId('filter-free').fill('id = 2');
        await view.getByTestId('filter-apply').click();
        await h.until(async () => Number(await view.getByTestId('table-grid').getAttribute('data-rows')) === 1,
          'the filtered row', 30_000);
        // Enter on a cell opens its text box only once the table's structure has said it can be edited.
        await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the table editable');
        await clickCell(view, 1, 0);
        // The editor is opened first and waited for: typed into a cell, the first key opens it,
        // and on a loaded machine it could arrive before the editor does.
        await page.keyboard.press('Enter');
        await page.locator('.gdg-growing-entry textarea').waitFor();
        await page.keyboard.press('Control+A');
        await page.keyboard.type("it's edited", { delay: 20 });
        await sleep(100);
        await page.keyboard.press('Enter');
        await waitText(view.getByTestId('table-pending'), /1 changed/);
        await view.getByTestId('table-save').click();
        await waitText(view.getByTestId('table-message'), /^Saved: 0 inserted, 1 updated, 0 deleted/);
        await h.shot(`${engine}-saved`);
        assert.deepEqual(official(engine, `SELECT id, label FROM ${table} ORDER BY id`),
          [[1, 'one'], [2, "it's edited"], [3, 'three']]);
      } finally {
        official(engine, `DROP TABLE IF EXISTS ${table}`);
      }
    }));
}
