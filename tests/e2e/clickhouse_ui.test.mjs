// The ClickHouse front over chDB of scripts/start-test-peers, used as a person
// would in Debian's Chromium against the real program in serve mode: a saved
// connection opens, 2000 rows are paged into the result grid, and a long
// query is cancelled; the explorer shows a skip index under its table, the
// table opens with its structure and definition, exports to CSV, and the
// monitor of a production connection kills another client's long query once
// the connection's name is typed.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/clickhouse_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { Harness, haveBinary, skip, unmet } from './harness.mjs';

const h = new Harness('clickhouse');
let page;

const ch = process.env.ZV_CLICKHOUSE_HOST
  ? { host: process.env.ZV_CLICKHOUSE_HOST, port: process.env.ZV_CLICKHOUSE_PORT, user: process.env.ZV_CLICKHOUSE_USER,
      password: process.env.ZV_CLICKHOUSE_PASSWORD, database: process.env.ZV_CLICKHOUSE_DATABASE, ca: process.env.ZV_CLICKHOUSE_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('ClickHouse: a saved connection pages 2000 rows into the grid and cancels a long query', { timeout: 180_000 }, h.withShots('clickhouse', async (t) => {
  if (unmet(t, !ch, 'no ClickHouse peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await h.saveConnection('clickhouse', 'e2e clickhouse', {
    host: ch.host,
    port: ch.port,
    database: ch.database,
    user: ch.user,
    password: ch.password,
    'ssl-mode': 'verify-full',
    'tls-ca_file': ch.ca,
  });
  await h.connect('e2e clickhouse');

  await h.setEditor('SELECT number, toString(number) AS label FROM numbers(2000)');
  await tab().getByTestId('run').click();
  const grid = tab().getByTestId('result-grid');
  await grid.waitFor();
  const shown = async () => Number(await grid.getAttribute('data-rows'));
  await h.until(async () => (await shown()) > 0, 'the first page');
  assert.equal(await grid.getAttribute('data-has-more'), 'yes', 'a first page, not everything');
  assert.ok((await shown()) < 2000, `a first page of ${await shown()} rows`);
  await tab().getByTestId('fetch-all').click();
  await h.until(async () => (await shown()) === 2000 && (await grid.getAttribute('data-has-more')) === 'no',
    'all 2000 rows in the grid', 30_000);
  await h.shot('clickhouse-paged');

  await h.setEditor('SELECT number, sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1');
  await tab().getByTestId('run').click();
  await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await tab().getByTestId('cancelled').waitFor({ timeout: 20_000 });
  await h.shot('clickhouse-cancelled');
}));

/** One statement over the front's HTTP interface, as another client would send it. */
function chSql(sql) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: 'localhost', port: Number(ch.port), method: 'POST', path: `/?database=${encodeURIComponent(ch.database)}`,
      ca: readFileSync(ch.ca), headers: { 'X-ClickHouse-User': ch.user, 'X-ClickHouse-Key': ch.password },
    }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`${res.statusCode}: ${body}`))));
      // A server since 25.11 breaks an answer off after a late exception, without its last chunk.
      res.on('error', reject);
      res.on('close', () => { if (!res.complete) reject(new Error(`the answer was broken off: ${body.slice(-200)}`)); });
    });
    req.on('error', reject);
    req.end(sql);
  });
}

test('ClickHouse: explorer, structure, definition, CSV export and a monitor kill', { timeout: 180_000 }, h.withShots('clickhouse-catalog', async (t) => {
  if (unmet(t, !ch, 'no ClickHouse peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const table = `zv_e2e_${process.pid}`;
  await chSql(`CREATE TABLE ${table} (a UInt32, b String, INDEX ix_e2e b TYPE set(100) GRANULARITY 1) ENGINE = MergeTree ORDER BY a`);
  await chSql(`INSERT INTO ${table} SELECT number, concat('v', toString(number)) FROM numbers(3)`);
  try {
    const name = 'ch prod';
    await h.saveConnection('clickhouse', name, {
      host: ch.host,
      port: ch.port,
      database: ch.database,
      user: ch.user,
      password: ch.password,
      'ssl-mode': 'verify-full',
      'tls-ca_file': ch.ca,
      environment: 'Production',
    });
    await h.connect(name);

    // The tree: database, the table, and its skip index under it.
    const explorer = tab().getByTestId('explorer');
    const node = (n) => explorer.locator(`[data-testid=tree-node][data-name="${n}"]`);
    if (!(await node(table).count())) await node(ch.database).click();
    await node(table).click();
    await node('ix_e2e').waitFor();
    await h.shot('clickhouse-explorer');

    // The table in the grid, its structure with the sorting key's column, and its definition.
    await node(table).dblclick();
    const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
    await view.waitFor();
    await h.until(async () => Number(await view.getByTestId('table-grid').getAttribute('data-rows')) === 3, 'the three rows');
    await view.getByTestId('table-tab-structure').click();
    const cols = view.getByTestId('structure-column');
    await cols.first().waitFor();
    assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['a', 'b']);
    await h.shot('clickhouse-structure');
    await view.getByTestId('table-tab-ddl').click();
    await h.until(async () => /CREATE TABLE[\s\S]*INDEX ix_e2e[\s\S]*;\n?$/.test(await view.getByTestId('ddl-text').textContent()), 'the definition');
    await view.getByTestId('table-tab-data').click();

    // Export to CSV.
    const csv = h.path('ch.csv');
    await page.getByTestId('open-tools').click();
    await page.getByTestId('tool-export').click();
    const ex = page.getByTestId('export-dialog');
    const option = ex.getByTestId('export-table').locator('option', { hasText: table });
    await option.waitFor({ state: 'attached' });
    await ex.getByTestId('export-table').selectOption({ label: await option.textContent() });
    await ex.getByTestId('export-path').fill(csv);
    await ex.getByTestId('export-go').click();
    await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
    assert.deepEqual(readFileSync(csv, 'utf8').trim().split(/\r?\n/), ['a,b', '0,v0', '1,v1', '2,v2']);
    await ex.getByTestId('export-close').click();

    // Another client's long query, killed from the monitor after the typed name. Its tag tells
    // its row from any other long query still on the server (one an earlier case left running).
    const tag = `zv_held_${process.pid}`;
    const held = chSql(`SELECT '${tag}' AS tag, number, sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1`)
      // Rows had begun, so the server ends a killed answer early with its error in the body.
      .then((body) => (body.trim().split('\n').length >= 60 && !body.includes('Exception') ? 'finished' : 'stopped'), (e) => String(e));
    await tab().getByTestId('view-query').click();
    await tab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const row = monitor.locator('[data-testid=monitor-process]', { hasText: tag });
    await h.until(async () => {
      if (await row.count()) return true;
      await monitor.getByTestId('monitor-refresh').click();
      return false;
    }, 'the long query in the monitor', 20_000);
    // Terminate on a production connection asks for the name; ClickHouse ends the statement either way.
    await row.getByTestId('process-terminate').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId('confirm-run').isDisabled(), true, 'the name must be typed first');
    await dialog.getByTestId('confirm-typed').fill(name);
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: /^Terminated process \d+\.$/ }).waitFor();
    assert.notEqual(await held, 'finished', 'the killed query did not run to its end');
    await h.shot('clickhouse-killed');
    await page.keyboard.press('Escape');
  } finally {
    await chSql(`DROP TABLE IF EXISTS ${table}`).catch(() => {});
  }
}));

test('ClickHouse: a cell edited in the table grid is saved as a mutation and read back', { timeout: 180_000 }, h.withShots('clickhouse-edit', async (t) => {
  if (unmet(t, !ch, 'no ClickHouse peer (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const table = `zv_edit_e2e_${process.pid}`;
  await chSql(`CREATE TABLE ${table} (a UInt32, b String) ENGINE = MergeTree ORDER BY a`);
  await chSql(`INSERT INTO ${table} SELECT number, concat('v', toString(number)) FROM numbers(3)`);
  try {
    await h.saveConnection('clickhouse', 'ch edit', {
      host: ch.host, port: ch.port, database: ch.database, user: ch.user, password: ch.password,
      'ssl-mode': 'verify-full', 'tls-ca_file': ch.ca,
    });
    await h.connect('ch edit');
    const explorer = tab().getByTestId('explorer');
    const node = (n) => explorer.locator(`[data-testid=tree-node][data-name="${n}"]`);
    if (!(await node(table).count())) await node(ch.database).click();
    await node(table).dblclick();
    const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
    await view.waitFor();
    const grid = view.getByTestId('table-grid');
    await h.until(async () => Number(await grid.getAttribute('data-rows')) === 3, 'the three rows');
    await h.until(async () => (await grid.locator('td', { hasText: /^v2$/ }).count()) > 0, 'the rows drawn');
    // A table without a primary key is edited by naming each row by all of its columns.
    await view.getByTestId('table-full-row').check();
    // Column b of the second row (a = 1); the grid says how wide each column is.
    const box = await grid.boundingBox();
    const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
    await page.mouse.dblclick(box.x + 56 + widths[0] + widths[1] / 2, box.y + 28 + 24 + 12);
    await page.locator('.gdg-growing-entry textarea').waitFor();
    await page.keyboard.press('Control+A');
    await page.keyboard.type('edited one', { delay: 20 });
    await page.keyboard.press('Enter');
    await h.until(async () => /^1 changed row not saved$/.test((await view.getByTestId('table-pending').textContent().catch(() => '')) ?? ''), 'the pending edit');
    await view.getByTestId('table-save').click();
    await h.until(async () => /^Saved: 0 inserted, 1 updated, 0 deleted/.test((await view.getByTestId('table-message').textContent().catch(() => '')) ?? ''),
      'the saved edit');
    await h.shot('clickhouse-edited');
    assert.equal((await chSql(`SELECT b FROM ${table} ORDER BY a FORMAT TSV`)).trim(), 'v0\nedited one\nv2');
  } finally {
    await chSql(`DROP TABLE IF EXISTS ${table}`).catch(() => {});
  }
}));
