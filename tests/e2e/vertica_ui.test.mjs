// The fake Vertica of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: a saved
// connection shows the server's version, the explorer lists its schemas and
// tables, a script's result pages into the grid, BEGIN and COMMIT show the
// transaction state, Escape cancels a sleeping statement, the Monitor
// interrupts a vertica-nodejs session's, and the table view shows a table's
// columns and projections and saves an edit that vertica-nodejs reads back.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/vertica_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Harness, haveBinary, skip, unmet } from './harness.mjs';

const h = new Harness('vertica');
let page;

const vertica = process.env.ZV_VERTICA_HOST
  ? { host: process.env.ZV_VERTICA_HOST, port: process.env.ZV_VERTICA_PORT, user: process.env.ZV_VERTICA_USER,
      password: process.env.ZV_VERTICA_PASSWORD, database: process.env.ZV_VERTICA_DATABASE, ca: process.env.ZV_VERTICA_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('fake Vertica: the explorer lists tables; the editor runs a script, pages, shows a transaction and cancels with Escape', { timeout: 180_000 }, h.withShots('vertica', async (t) => {
  if (unmet(t, !vertica, 'no fake Vertica (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.saveConnection('vertica', 'e2e vertica', {
    host: vertica.host,
    port: vertica.port,
    database: vertica.database,
    user: vertica.user,
    password: vertica.password,
    'ssl-mode': 'verify-full',
    'tls-ca_file': vertica.ca,
  });
  await h.connect('e2e vertica');
  const server = tab().locator('.server');
  await h.until(async () => ((await server.textContent()) ?? '') === 'Vertica 24.1.0-0', 'the version in the session');

  // The explorer opens the database's schemas, and public holds the fixture's tables.
  const explorer = tab().getByTestId('explorer');
  const node = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
  await node('zv_test').waitFor();
  if (!(await node('public').count())) await node('zv_test').click();
  await node('public').waitFor();
  if (!(await node('zv_rows_250').count())) await node('public').click();
  for (const name of ['zv_numbers', 'zv_rows_250', 'zv_rows_2500']) await node(name).waitFor();
  await h.shot('vertica-explorer');

  // The script's last statement is the one whose rows the grid pages.
  await h.runScript('SELECT 1 AS one;\nSELECT n, label FROM zv_rows_2500 ORDER BY n;');
  const grid = tab().getByTestId('result-grid');
  await grid.waitFor();
  const shown = async () => Number(await grid.getAttribute('data-rows'));
  await h.until(async () => (await shown()) > 0 && (await grid.getAttribute('data-has-more')) === 'yes',
    'a first page with more to come', 30_000);
  assert.ok((await shown()) < 2500, `a first page of ${await shown()} rows`);
  await tab().getByTestId('fetch-all').click();
  await h.until(async () => (await shown()) === 2500 && (await grid.getAttribute('data-has-more')) === 'no',
    'all 2500 rows in the grid', 30_000);
  await h.shot('vertica-paged');

  const state = tab().getByTestId('tx-state');
  await h.runScript('BEGIN');
  await state.filter({ hasText: 'Transaction open' }).waitFor();
  await h.shot('vertica-transaction');
  await h.runScript('COMMIT');
  await state.filter({ hasText: 'Auto-commit' }).waitFor();

  await h.setEditor('SELECT sleep(60)');
  await tab().getByRole('button', { name: 'Run', exact: true }).click();
  await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await tab().getByTestId('cancelled').waitFor({ timeout: 20_000 });
  await h.shot('vertica-cancelled');
}));

// vertica-nodejs, unmodified, holds a sleeping statement on the started fake;
// resolves with what its query ended in.
function nodeSleeps() {
  const dir = fileURLToPath(new URL('../../testing/fake_vertica/client/', import.meta.url));
  const script = `const {Client}=require('vertica-nodejs');(async()=>{const c=new Client({host:process.env.ZV_VERTICA_HOST,` +
    `port:Number(process.env.ZV_VERTICA_PORT),user:process.env.ZV_VERTICA_USER,password:process.env.ZV_VERTICA_PASSWORD,` +
    `database:process.env.ZV_VERTICA_DATABASE,tls_mode:'verify-full',tls_trusted_certs:process.env.ZV_VERTICA_CA});` +
    `await c.connect();try{await c.query('SELECT sleep(60)');console.log('answered')}catch(e){console.log(e.code||String(e))}` +
    `await c.end()})()`;
  const child = spawn(process.execPath, ['-e', script], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  return { child, done: new Promise((resolve) => child.on('exit', () => resolve(out.trim()))) };
}

test('fake Vertica: the Monitor lists a vertica-nodejs session and Cancel interrupts its sleep', { timeout: 120_000 }, h.withShots('vertica-monitor', async (t) => {
  if (unmet(t, !vertica, 'no fake Vertica (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  // The connection saved by the test above.
  await h.connectionItem('e2e vertica').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e vertica');
  const held = nodeSleeps();
  try {
    await tab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const row = monitor.locator('[data-testid=monitor-process]').filter({ hasText: 'sleep(60)' });
    // The client's statement shows once it has arrived: refresh until it does.
    await h.until(async () => {
      if (await row.count()) return true;
      await monitor.getByRole('button', { name: 'Refresh' }).click();
      return false;
    }, 'the vertica-nodejs session in the monitor', 30_000);
    await h.shot('vertica-monitor');
    await row.first().getByTestId('process-cancel').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: /^Cancelled process \d+\.$/ }).waitFor();
    assert.equal(await held.done, '57014', 'the sleeping statement ended by the interrupt');
    await page.keyboard.press('Escape');
  } finally {
    held.child.kill();
  }
}));

const clientDir = fileURLToPath(new URL('../../testing/fake_vertica/client/', import.meta.url));

// Statements run by vertica-nodejs, unmodified; the rows of the last.
function official(...statements) {
  const out = execFileSync(process.execPath, ['run_sql.js', ...statements], { cwd: clientDir });
  return JSON.parse(out.toString());
}

async function cellPoint(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const left = widths.slice(0, col).reduce((a, b) => a + b, 0);
  return { x: box.x + 56 + left + widths[col] / 2, y: box.y + 28 + 24 * row + 12 };
}

test('fake Vertica: the explorer shows the sequences group; the table view shows columns and projections, and a row edited there is read back by vertica-nodejs', { timeout: 120_000 }, h.withShots('vertica-table', async (t) => {
  if (unmet(t, !vertica, 'no fake Vertica (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const table = `zv_tv_${process.pid}`;
  const sequence = `zv_seq_${process.pid}`;
  official(`DROP TABLE IF EXISTS ${table}`, `CREATE TABLE ${table} (id INT PRIMARY KEY, note VARCHAR(40))`,
    `INSERT INTO ${table} VALUES (1, 'one'), (2, 'two')`,
    // The fake's sequences are model rows: one gives public its group.
    `INSERT INTO v_catalog.sequences VALUES ('public', '${sequence}', NULL)`);
  try {
    await h.connectionItem('e2e vertica').waitFor();
    if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e vertica');
    const explorer = tab().getByTestId('explorer');
    const node = (name) => explorer.locator(`[data-testid=tree-node][data-name="${name}"]`);
    await node('zv_test').waitFor();
    if (!(await node('public').count())) await node('zv_test').click();
    await node('public').waitFor();
    // The table is newer than the listing the tree may hold: open public, or
    // refresh it from its menu, until the table is listed.
    await h.until(async () => {
      if ((await node(table).count()) && (await node('sequences').count())) return true;
      if ((await node('public').locator('xpath=..').getAttribute('aria-expanded')) !== 'true') {
        await node('public').click();
      } else {
        await node('public').click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Refresh' }).click();
      }
      return false;
    }, 'the new table and the sequences group in the explorer', 30_000);
    await node('sequences').click();
    await node(sequence).waitFor();
    await node(table).dblclick();
    const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
    await view.getByTestId('table-grid').waitFor();
    await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-rows')) === '2', 'the two rows drawn');

    // Rows can be drawn before the structure that makes them editable arrives.
    await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the grid to take edits');
    const at = await cellPoint(view, 1, 0);
    await page.mouse.dblclick(at.x, at.y);
    await page.locator('.gdg-growing-entry textarea').waitFor();
    await page.keyboard.press('Control+A');
    await page.keyboard.type("it's edited", { delay: 20 });
    await page.keyboard.press('Enter');
    await view.getByTestId('table-save').click();
    await h.until(async () => /^Saved: 0 inserted, 1 updated/.test((await view.getByTestId('table-message').textContent().catch(() => '')) ?? ''),
      'the save to land');
    await h.shot('vertica-table-saved');
    const notes = official(`SELECT note FROM ${table} ORDER BY id`).map((r) => r[0]);
    assert.deepEqual(notes.sort(), ["it's edited", 'two'].sort());

    // The structure lists the columns with the key, and the super projection.
    await view.getByTestId('table-tab-structure').click();
    const structure = view.getByTestId('structure');
    await structure.waitFor();
    for (const name of ['id', 'note']) await structure.locator(`[data-testid=structure-column][data-name="${name}"]`).waitFor();
    await structure.locator('[data-testid=structure-column][data-name="id"]').filter({ hasText: 'PK' }).waitFor();
    await structure.filter({ hasText: `${table}_super` }).filter({ hasText: 'super projection: ORDER BY id SEGMENTED BY hash(id) ALL NODES' }).waitFor();
    await h.shot('vertica-table-structure');
    await view.getByTestId('table-tab-ddl').click();
    await view.getByTestId('ddl-text').filter({ hasText: `CREATE TABLE public.${table}` }).waitFor();
    await h.shot('vertica-table-definition');
  } finally {
    official(`DROP TABLE IF EXISTS ${table}`, `DELETE FROM v_catalog.sequences WHERE sequence_name = '${sequence}'`);
  }
}));
