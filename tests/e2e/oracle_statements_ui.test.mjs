// The editor's statements against the fake Oracle client library of
// scripts/start-test-peers, in Debian's Chromium against the real program in
// serve mode: Cancel stops a statement that waits on the server, with the
// cancelled message, and Explain shows the statement's plan as a tree with
// the server's formatted text.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/oracle_statements_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary } from './harness.mjs';

const h = new Harness('oracle-statements');
let page;

const ora = process.env.ZV_ORACLE_CLIENT
  ? { client: process.env.ZV_ORACLE_CLIENT, host: process.env.ZV_ORACLE_HOST, port: process.env.ZV_ORACLE_PORT,
      user: process.env.ZV_ORACLE_USER, password: process.env.ZV_ORACLE_PASSWORD, service: process.env.ZV_ORACLE_DATABASE }
  : null;
const required = process.env.ZV_REQUIRE_PEERS === '1';

before(async () => {
  if (!haveBinary() || !ora) return;
  await h.open();
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: ora.client });
});

after(() => h.close());

const tab = () => h.visibleTab();

test('Oracle: Cancel stops a waiting statement and Explain shows its plan tree', { timeout: 180_000 }, h.withShots('oracle-statements', async (t) => {
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!ora) {
    if (required) assert.fail('no fake Oracle client library (scripts/start-test-peers)');
    return t.skip('no fake Oracle client library (scripts/start-test-peers)');
  }
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved password');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('oracle');
  await page.getByTestId('conn-name').fill('e2e oracle statements');
  await page.getByTestId('host').fill(ora.host);
  await page.getByTestId('port').fill(String(ora.port));
  await page.getByTestId('database').fill(ora.service);
  await page.getByTestId('user').fill(ora.user);
  await page.getByTestId('password').fill(ora.password);
  await page.getByTestId('ssl-mode').selectOption('disable');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e oracle statements').waitFor();
  await h.connect('e2e oracle statements');

  await h.setEditor('SELECT zv_sleep(120000) FROM dual');
  await tab().getByTestId('run').click();
  await tab().getByTestId('cancel').and(page.locator(':enabled')).waitFor();
  await tab().getByTestId('cancel').click();
  await tab().getByTestId('cancelled').waitFor({ timeout: 30_000 });
  assert.match((await tab().getByTestId('cancelled').textContent()) ?? '', /The statement was cancelled/);
  await h.shot('oracle-cancelled');

  await h.setEditor('SELECT ID, LABEL FROM ZV_ROWS_250 WHERE ID < 10 ORDER BY LABEL');
  await tab().getByTestId('explain').click();
  const view = tab().getByTestId('plan-view');
  await view.waitFor({ timeout: 30_000 });
  assert.equal(await view.getByTestId('plan-node').first().getAttribute('data-label'), 'SELECT STATEMENT');
  await view.locator('[data-testid=plan-detail]', { hasText: 'ZV.ZV_ROWS_250' }).first().waitFor();
  assert.match((await view.getByTestId('plan-raw').textContent()) ?? '', /Plan hash value: \d+/);
  await h.shot('oracle-plan');
}));
