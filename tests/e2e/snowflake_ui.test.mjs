// The fake Snowflake of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: a connection
// signed in with a private key file opens, a result of several chunks is
// paged into the grid, and a held statement is cancelled.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/snowflake_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary } from './harness.mjs';

const h = new Harness('snowflake');
let page;

const sf = process.env.ZV_SNOWFLAKE_HOST
  ? { host: process.env.ZV_SNOWFLAKE_HOST, port: process.env.ZV_SNOWFLAKE_PORT, user: process.env.ZV_SNOWFLAKE_USER,
      database: process.env.ZV_SNOWFLAKE_DATABASE, ca: process.env.ZV_SNOWFLAKE_CA, key: process.env.ZV_SNOWFLAKE_KEY_FILE }
  : null;
const required = process.env.ZV_REQUIRE_PEERS === '1';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

test('Snowflake: a key-pair connection pages a chunked result into the grid and cancels a held statement', { timeout: 180_000 }, h.withShots('snowflake', async (t) => {
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!sf) {
    if (required) assert.fail('no Snowflake peer (scripts/start-test-peers)');
    return t.skip('no Snowflake peer (scripts/start-test-peers)');
  }
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('snowflake');
  await page.getByTestId('conn-name').fill('e2e snowflake');
  await page.getByTestId('host').fill(sf.host);
  await page.getByTestId('port').fill(String(sf.port));
  await page.getByTestId('database').fill(sf.database);
  await page.getByTestId('user').fill(sf.user);
  await page.getByTestId('snowflake-account').fill('ZV_TEST_ACCOUNT');
  await page.getByTestId('snowflake-private-key-file').fill(sf.key);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(sf.ca);
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e snowflake').waitFor();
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
