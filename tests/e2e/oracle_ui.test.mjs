// The fake Oracle client library of scripts/start-test-peers, used as a person
// would in Debian's Chromium against the real program in serve mode: with the
// library's folder in ZORVANTIS_ORACLE_CLIENT, Oracle is offered in the
// connection editor, a saved connection opens and 2000 rows are paged into
// the result grid; started again without the folder, Oracle is offered as
// needing its client, choosing it and Test Connection give the install advice,
// and connecting the saved connection says the library could not be loaded.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/oracle_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { Harness, haveBinary, oracleFake, skip, unmet } from './harness.mjs';

const h = new Harness('oracle');
let page;

const ora = oracleFake();

before(async () => {
  if (!haveBinary() || !ora) return;
  await h.open();
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: ora.client });
});

after(() => h.close());

const tab = () => h.visibleTab();
const offered = () => page.getByTestId('engine').locator('optgroup[label="In this build"] option[value=oracle]');

test('Oracle: offered once its client library loads, a saved connection pages 2000 rows, and without the library connecting says why', { timeout: 180_000 }, h.withShots('oracle', async (t) => {
  if (unmet(t, !ora, 'no fake Oracle client library (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  await page.getByTestId('new-connection').click();
  await offered().waitFor({ state: 'attached' });
  await page.getByTestId('engine').selectOption('oracle');
  await page.getByTestId('conn-name').fill('e2e oracle');
  await page.getByTestId('host').fill(ora.host);
  await page.getByTestId('port').fill(String(ora.port));
  await page.getByTestId('database').fill(ora.service);
  await page.getByTestId('user').fill(ora.user);
  await page.getByTestId('password').fill(ora.password);
  await page.getByTestId('ssl-mode').selectOption('disable');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e oracle').waitFor();
  await h.connect('e2e oracle');

  await h.setEditor('SELECT ID, LABEL FROM ZV_ROWS_250000 WHERE ID <= 2000 ORDER BY ID');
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
  await h.shot('oracle-paged');

  // The same data folder, started with an empty client folder.
  await h.stop();
  const empty = h.path('no-client');
  mkdirSync(empty, { recursive: true });
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: empty });
  await page.getByTestId('new-connection').click();
  // Offered as needing its client, not as missing from the build, and the advice shows on choosing it.
  await page.getByTestId('engines-need-client').locator('option[value=oracle]').waitFor({ state: 'attached' });
  assert.equal(await offered().count(), 0, 'Oracle is not among the engines that can connect');
  assert.equal(await page.getByTestId('engines-unavailable').locator('option[value=oracle]').count(), 0);
  await page.getByTestId('engine').selectOption('oracle');
  const note = page.getByTestId('engine-client-note');
  await note.waitFor();
  // The variable names a folder without the library: the advice names the variable.
  const advice = /The Oracle client library could not be loaded: ZORVANTIS_ORACLE_CLIENT names .*no-client, which holds no libclntsh\.so/;
  assert.match((await note.textContent()) ?? '', advice);
  await h.shot('oracle-needs-client');
  // Test Connection of this new draft answers the same advice.
  await page.getByTestId('conn-name').fill('e2e oracle draft');
  await page.getByTestId('host').fill(ora.host);
  await page.getByTestId('port').fill(String(ora.port));
  await page.getByTestId('database').fill(ora.service);
  await page.getByTestId('user').fill(ora.user);
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  const status = page.getByTestId('editor-status');
  await status.waitFor();
  assert.match((await status.textContent()) ?? '', advice);
  await page.keyboard.press('Escape');
  await h.connectionItem('e2e oracle').locator('.conn-main').click();
  const banner = page.getByTestId('banner');
  await banner.waitFor();
  assert.match((await banner.textContent()) ?? '', /The Oracle client library could not be loaded/);
  await h.shot('oracle-no-client');
}));
