// The fake Snowflake of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: a connection
// signed in with a private key file opens, a result of several chunks is
// paged into the grid, and a held statement is cancelled; the explorer lists
// PUBLIC first with a sequences group, and a table made in the editor opens
// in the grid with its structure and definition, and an edit in it is saved.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/snowflake_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, unmet } from './harness.mjs';

const h = new Harness('snowflake');
let page;

const sf = process.env.ZV_SNOWFLAKE_HOST
  ? { host: process.env.ZV_SNOWFLAKE_HOST, port: process.env.ZV_SNOWFLAKE_PORT, user: process.env.ZV_SNOWFLAKE_USER,
      database: process.env.ZV_SNOWFLAKE_DATABASE, ca: process.env.ZV_SNOWFLAKE_CA, key: process.env.ZV_SNOWFLAKE_KEY_FILE }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('Snowflake: a key-pair connection pages a chunked result into the grid and cancels a held statement', { timeout: 180_000 }, h.withShots('snowflake', async (t) => {
  if (unmet(t, !sf, 'no Snowflake peer (scripts/start-test-peers)')) return;
  await h.saveConnection('snowflake', 'e2e snowflake', {
    host: sf.host,
    port: sf.port,
    database: sf.database,
    user: sf.user,
    'snowflake-account': 'ZV_TEST_ACCOUNT',
    'snowflake-private-key-file': sf.key,
    'ssl-mode': 'verify-full',
    'tls-ca_file': sf.ca,
  });
  await h.connect('e2e snowflake');

  await h.setEditor('SELECT range AS n FROM range(3500) ORDER BY n');
  await tab().getByTestId('run').click();
  const grid = tab().getByTestId('result-grid');
  await grid.waitFor();
  const shown = async () => Number(await grid.getAttribute('data-rows'));
  await h.until(async () => (await shown()) > 0, 'the first page');
  assert.equal(await grid.getAttribute('data-has-more'), 'yes', 'a first page, not everything');
  await tab().getByTestId('fetch-all').click();
  await h.until(async () => (await shown()) === 3500 && (await grid.getAttribute('data-has-more')) === 'no',
    'all 3500 rows in the grid', 30_000);
  await h.shot('snowflake-paged');

  await h.setEditor('SELECT SYSTEM$WAIT(60)');
  await tab().getByTestId('run').click();
  await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  // A cancel before the statement is sent finds nothing to stop: repeat until it ends.
  await h.until(async () => {
    if (await tab().getByTestId('cancelled').count()) return true;
    await page.keyboard.press('Escape');
    return false;
  }, 'the held statement cancelled', 20_000);
  await h.shot('snowflake-cancelled');
}));

async function cellPoint(view, col, row) {
  const grid = view.getByTestId('table-grid');
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  const left = widths.slice(0, col).reduce((a, b) => a + b, 0);
  return { x: box.x + 56 + left + widths[col] / 2, y: box.y + 28 + 24 * row + 12 };
}

test('Snowflake: the explorer, a table\'s rows, structure and definition, and a saved edit', { timeout: 180_000 }, h.withShots('snowflake-catalog', async (t) => {
  if (unmet(t, !sf, 'no Snowflake peer (scripts/start-test-peers)')) return;
  await h.connectionItem('e2e snowflake').waitFor();
  if ((await page.getByTestId('session-tab').count()) === 0) await h.connect('e2e snowflake');
  const table = `ZV_TV_${process.pid}`;
  await h.runScript(`CREATE SCHEMA IF NOT EXISTS ANALYTICS;
CREATE SEQUENCE IF NOT EXISTS ZV_E2E_SEQ;
CREATE TABLE ${table} (ID NUMBER(38,0) NOT NULL, NOTE VARCHAR(40), CONSTRAINT PK_${table} PRIMARY KEY (ID));
INSERT INTO ${table} VALUES (1, 'one'), (2, 'two');`);

  const explorer = tab().getByTestId('explorer');
  const item = (name, kind) => explorer.locator(`[data-testid=tree-node][data-kind=${kind}][data-name="${name}"]`);
  const node = item(table, 'table');
  await h.until(async () => {
    await explorer.getByRole('button', { name: 'Refresh' }).click();
    await sleep(300);
    for (const [p, kind] of [[sf.database, 'database'], ['PUBLIC', 'schema']]) {
      if (await node.count()) break;
      const parent = item(p, kind);
      if (await parent.count()) await parent.first().click();
      await sleep(300);
    }
    return (await node.count()) > 0;
  }, 'the new table in the explorer', 60_000);
  const schemas = await explorer.locator('[data-testid=tree-node][data-kind=schema]')
    .evaluateAll((nodes) => nodes.map((n) => n.dataset.name));
  assert.equal(schemas[0], 'PUBLIC', `schemas listed as ${schemas}`);
  assert.ok(schemas.includes('ANALYTICS'), `schemas listed as ${schemas}`);
  await item('sequences', 'group').waitFor();
  await h.shot('snowflake-explorer');

  await node.dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${table}"]`);
  await view.waitFor();
  const grid = view.getByTestId('table-grid');
  await h.until(async () => (await grid.locator('td', { hasText: /^two$/ }).count()) > 0
    && Boolean(await grid.getAttribute('data-widths')), 'the two rows drawn');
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
  await h.shot('snowflake-table-saved');

  await view.getByTestId('table-tab-structure').click();
  const cols = view.getByTestId('structure-column');
  await cols.first().waitFor();
  assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['ID', 'NOTE']);
  await view.getByTestId('structure').filter({ hasText: 'VARCHAR(40)' }).waitFor();
  await view.getByTestId('structure').filter({ hasText: 'PRIMARY KEY (ID)' }).waitFor();
  await h.shot('snowflake-structure');
  await view.getByTestId('table-tab-ddl').click();
  await view.getByTestId('ddl-text').filter({ hasText: new RegExp(`CREATE TABLE .*${table}`) }).waitFor();
  await h.shot('snowflake-definition');

  // A second session of the same program reads the edit back from the server.
  const saved = (await h.command('list_connections', {})).body.connections.find((c) => c.name === 'e2e snowflake');
  const second = await h.command('connect', { connectionId: saved.id });
  assert.ok(second.ok, JSON.stringify(second.body));
  const sessionId = second.body.session_id;
  const read = await h.command('run_sql', { sessionId, sql: `SELECT NOTE FROM ${table} ORDER BY ID` });
  const rows = read.body?.value?.outcomes?.[0]?.result?.rows ?? [];
  assert.deepEqual(rows.map((r) => r[0].value), ['edited', 'two'], JSON.stringify(read.body));
  await h.command('run_sql', { sessionId, sql: `DROP TABLE ${table}` });
  await h.command('disconnect', { sessionId });
}));
