// The ClickHouse front over chDB of scripts/start-test-peers, used as a person
// would in Debian's Chromium against the real program in serve mode: a saved
// connection opens, 2000 rows are paged into the result grid, and a long
// query is cancelled.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/clickhouse_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary } from './harness.mjs';

const h = new Harness('clickhouse');
let page;

const ch = process.env.ZV_CLICKHOUSE_HOST
  ? { host: process.env.ZV_CLICKHOUSE_HOST, port: process.env.ZV_CLICKHOUSE_PORT, user: process.env.ZV_CLICKHOUSE_USER,
      password: process.env.ZV_CLICKHOUSE_PASSWORD, database: process.env.ZV_CLICKHOUSE_DATABASE, ca: process.env.ZV_CLICKHOUSE_CA }
  : null;
const required = process.env.ZV_REQUIRE_PEERS === '1';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('ClickHouse: a saved connection pages 2000 rows into the grid and cancels a long query', { timeout: 180_000 }, h.withShots('clickhouse', async (t) => {
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!ch) {
    if (required) assert.fail('no ClickHouse peer (scripts/start-test-peers)');
    return t.skip('no ClickHouse peer (scripts/start-test-peers)');
  }
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved password');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('clickhouse');
  await page.getByTestId('conn-name').fill('e2e clickhouse');
  await page.getByTestId('host').fill(ch.host);
  await page.getByTestId('port').fill(String(ch.port));
  await page.getByTestId('database').fill(ch.database);
  await page.getByTestId('user').fill(ch.user);
  await page.getByTestId('password').fill(ch.password);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(ch.ca);
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e clickhouse').waitFor();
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
