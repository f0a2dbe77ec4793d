// The fake BigQuery of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: a BigQuery
// connection signed in with the run's key file is tested, saved and opened;
// a broken key file's test shows the back end's own message; the editor runs
// a query job with its cost notice, pages it to the end and cancels a held job;
// a row edited in the table view is read back by the official client, and the
// view shows the table's structure and definition; the
// monitor lists the official client's held job and Cancel stops it.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/bigquery_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Harness, haveBinary, unmet } from './harness.mjs';

const h = new Harness('bigquery');
let page;

const bq = process.env.ZV_BIGQUERY_HOST
  ? { host: process.env.ZV_BIGQUERY_HOST, port: process.env.ZV_BIGQUERY_PORT, project: process.env.ZV_BIGQUERY_DATABASE,
      ca: process.env.ZV_BIGQUERY_CA, keyFile: process.env.ZV_BIGQUERY_KEY_FILE }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

async function fillEditor(name, keyFile) {
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('bigquery');
  await page.getByTestId('conn-name').fill(name);
  await page.getByTestId('bq-project').fill(bq.project);
  await page.getByTestId('bq-endpoint').fill(`https://${bq.host}:${bq.port}`);
  await page.getByTestId('bq-auth').selectOption('password');
  await page.getByTestId('bq-key-file').fill(keyFile);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(bq.ca);
}

test('fake BigQuery: a key-file connection tests, saves and connects', { timeout: 120_000 }, h.withShots('bigquery', async (t) => {
  if (unmet(t, !bq, 'no fake BigQuery (scripts/start-test-peers)')) return;
  const broken = join(h.work, 'broken-key.json');
  writeFileSync(broken, '{"type":"service_account"}', { mode: 0o600 });
  await fillEditor('e2e bigquery', broken);
  await page.getByRole('button', { name: 'Test' }).click();
  const status = page.getByTestId('editor-status');
  await status.waitFor();
  assert.match((await status.textContent()) ?? '', /The key file is not a usable Google credentials file: client_email is missing\./);
  await h.shot('bigquery-broken-key');

  await page.getByTestId('bq-key-file').fill(bq.keyFile);
  await page.getByRole('button', { name: 'Test' }).click();
  await h.until(async () => /Connected: BigQuery \(REST API v2\)/.test((await status.textContent().catch(() => '')) ?? ''),
    'the test to pass');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e bigquery').waitFor();
  await h.connectionItem('e2e bigquery').locator('.conn-main').click();
  await page.locator('[data-testid=session-tab]', { hasText: 'e2e bigquery' }).first().waitFor();
  await h.shot('bigquery-connected');
}));

async function waitStatus(re, timeout = 30_000) {
  const line = h.visibleTab().getByTestId('row-status');
  await line.waitFor({ timeout });
  await h.until(async () => re.test((await line.textContent()) ?? ''), `the row status ${re}`, timeout);
}

test('fake BigQuery: the editor runs a query job, pages it to the end and cancels a held job', { timeout: 120_000 }, h.withShots('bigquery-editor', async (t) => {
  if (unmet(t, !bq, 'no fake BigQuery (scripts/start-test-peers)')) return;
  // The connection saved by the test above.
  await h.connectionItem('e2e bigquery').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e bigquery');
  await h.runScript('SELECT range AS n FROM range(1200) ORDER BY n');
  await waitStatus(/more available/);
  const notice = h.visibleTab().locator('.notice-line', { hasText: 'BigQuery:' });
  await notice.first().waitFor();
  assert.match((await notice.first().textContent()) ?? '', /^BigQuery: .* processed/);
  await h.shot('bigquery-first-page');
  await h.visibleTab().getByTestId('fetch-all').click();
  await waitStatus(/^1,200 rows · \d/);
  assert.equal(Number(await h.visibleTab().getByTestId('result-grid').getAttribute('data-rows')), 1200);

  // The fake holds a job that names zv_hold until it is cancelled.
  await h.setEditor('SELECT 1 AS zv_hold');
  await h.visibleTab().getByRole('button', { name: 'Run', exact: true }).click();
  await h.visibleTab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await h.visibleTab().getByTestId('cancelled').waitFor({ timeout: 15_000 });
  await h.shot('bigquery-cancelled');
}));

const nodeDir = join(dirname(fileURLToPath(import.meta.url)), '../../testing/fake_bigquery/node');

// Statements run by the official client, unmodified; the rows of the last.
function officialClient(...statements) {
  const out = execFileSync(process.execPath, ['run_sql.mjs', ...statements], {
    cwd: nodeDir,
    env: { ...process.env, FAKE_TOKEN: process.env.ZV_BIGQUERY_TOKEN, FAKE_PROJECT: bq.project,
      FAKE_ENDPOINT: `https://${bq.host}:${bq.port}`, NODE_EXTRA_CA_CERTS: bq.ca },
  });
  return JSON.parse(out.toString());
}

async function cellPoint(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const left = widths.slice(0, col).reduce((a, b) => a + b, 0);
  return { x: box.x + 56 + left + widths[col] / 2, y: box.y + 28 + 24 * row + 12 };
}

test('fake BigQuery: a row edited in the table view is read back by the official client', { timeout: 120_000 }, h.withShots('bigquery-table', async (t) => {
  if (unmet(t, !bq || !process.env.ZV_BIGQUERY_TOKEN, 'no fake BigQuery (scripts/start-test-peers)')) return;
  const table = `tv_${process.pid}`;
  officialClient(`CREATE TABLE zv_sales.${table} (id INT64, note STRING, PRIMARY KEY (id) NOT ENFORCED) CLUSTER BY note`,
    `INSERT INTO zv_sales.${table} VALUES (1, 'one'), (2, 'two')`);
  await h.connectionItem('e2e bigquery').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e bigquery');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of [bq.project, 'zv_sales']) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator(`[data-testid=tree-node][data-name="${table}"]`).dblclick();
  const view = h.visibleTab().locator(`[data-testid=table-view][data-table="${table}"]`);
  await view.waitFor();
  await h.until(async () => (await view.getByTestId('table-grid').locator('td', { hasText: /^two$/ }).count()) > 0
    || (await view.getByTestId('table-grid').getAttribute('data-rows')) === '2', 'the rows drawn');
  // Rows can be drawn before the structure that makes them editable arrives.
  await h.until(async () => (await view.getByTestId('table-grid').getAttribute('data-editable')) === 'yes', 'the grid to take edits');
  const at = await cellPoint(view, 1, 0);
  await page.mouse.dblclick(at.x, at.y);
  await page.locator('.gdg-growing-entry textarea').waitFor();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('edited', { delay: 20 });
  await page.keyboard.press('Enter');
  await view.getByTestId('table-save').click();
  await h.until(async () => /^Saved: 0 inserted, 1 updated/.test((await view.getByTestId('table-message').textContent().catch(() => '')) ?? ''),
    'the save to land');
  await h.shot('bigquery-table-saved');
  const rows = officialClient(`SELECT note FROM zv_sales.${table} ORDER BY id`);
  assert.deepEqual(rows.map((r) => r.note).sort(), ['edited', 'two']);

  // Its structure shows the informational key and the clustering, and its
  // definition the CREATE TABLE BigQuery keeps.
  await view.getByTestId('table-tab-structure').click();
  await view.getByTestId('structure').filter({ hasText: 'PRIMARY KEY (id) NOT ENFORCED' }).waitFor();
  await view.getByTestId('structure').filter({ hasText: 'CLUSTER BY note' }).waitFor();
  await view.getByTestId('table-tab-ddl').click();
  await view.getByTestId('ddl-text').filter({ hasText: `CREATE TABLE \`${bq.project}.zv_sales.${table}\`` }).waitFor();
  await view.getByTestId('ddl-text').filter({ hasText: 'CLUSTER BY note;' }).waitFor();
  await h.shot('bigquery-table-definition');
}));

test('fake BigQuery: the monitor lists another client\'s held job and Cancel stops it', { timeout: 120_000 }, h.withShots('bigquery-monitor', async (t) => {
  if (unmet(t, !bq || !process.env.ZV_BIGQUERY_TOKEN, 'no fake BigQuery (scripts/start-test-peers)')) return;
  await h.connectionItem('e2e bigquery').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e bigquery');
  // The official client's job runs until something cancels it.
  const statement = `SELECT ${process.pid} AS zv_hold`;
  const child = spawn(process.execPath, ['run_sql.mjs', statement], {
    cwd: nodeDir, stdio: 'ignore',
    env: { ...process.env, FAKE_TOKEN: process.env.ZV_BIGQUERY_TOKEN, FAKE_PROJECT: bq.project,
      FAKE_ENDPOINT: `https://${bq.host}:${bq.port}`, NODE_EXTRA_CA_CERTS: bq.ca },
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    await h.visibleTab().getByTestId('view-query').click();
    await h.visibleTab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const row = monitor.locator('[data-testid=monitor-process]', { hasText: statement });
    await h.until(async () => {
      if ((await row.count()) > 0) return true;
      await monitor.getByTestId('monitor-refresh').click();
      return false;
    }, 'the held job listed');
    const pid = await row.getAttribute('data-pid');
    await h.shot('bigquery-monitor-listed');
    await row.getByTestId('process-cancel').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: `Cancelled process ${pid}.` }).waitFor();
    assert.notEqual(await exited, 0, 'the official client saw its job cancelled');
    await page.keyboard.press('Escape');
    await monitor.waitFor({ state: 'detached' });
  } finally {
    child.kill();
  }
}));
