// The fake DynamoDB of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: the connection
// editor offers DynamoDB's fields, the explorer shows the region's tables, a
// PartiQL SELECT pages in the grid, and Cancel stops a slow page.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/dynamodb_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary } from './harness.mjs';

const h = new Harness('dynamodb');
let page;

const peer = process.env.ZV_DYNAMODB_HOST
  ? { host: process.env.ZV_DYNAMODB_HOST, port: process.env.ZV_DYNAMODB_PORT, user: process.env.ZV_DYNAMODB_USER,
      password: process.env.ZV_DYNAMODB_PASSWORD, region: process.env.ZV_DYNAMODB_DATABASE, ca: process.env.ZV_DYNAMODB_CA }
  : null;
const required = process.env.ZV_REQUIRE_PEERS === '1';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

async function waitText(locator, re, timeout = 30_000) {
  for (let i = 0; i < timeout / 100; i++) {
    if (re.test((await locator.textContent().catch(() => '')) ?? '')) return;
    await sleep(100);
  }
  assert.match((await locator.textContent()) ?? '', re);
}

test('fake DynamoDB: saved from its own fields, tables listed, a SELECT pages and Cancel stops a slow page', { timeout: 180_000 }, h.withShots('dynamodb', async (t) => {
  if (!haveBinary()) return t.skip(`no program at ${binary}`);
  if (!peer) {
    if (required) assert.fail('no fake DynamoDB (scripts/start-test-peers)');
    return t.skip('no fake DynamoDB (scripts/start-test-peers)');
  }
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved secret');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('dynamodb');
  await page.getByTestId('dynamodb-fields').waitFor();
  await page.getByTestId('dynamodb-auth').selectOption('cli');
  await page.getByTestId('dynamodb-profile').waitFor();
  await page.getByTestId('dynamodb-auth').selectOption('keys');
  await page.getByTestId('conn-name').fill('e2e dynamodb');
  await page.getByTestId('dynamodb-region').fill(peer.region);
  await page.getByTestId('host').fill(peer.host);
  await page.getByTestId('port').fill(String(peer.port));
  await page.getByTestId('user').fill(peer.user);
  await page.getByTestId('password').fill(peer.password);
  await page.getByTestId('ssl-mode').selectOption('verify-full');
  await page.getByTestId('tls-ca_file').fill(peer.ca);
  await h.shot('dynamodb-editor');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e dynamodb').waitFor();
  await h.connect('e2e dynamodb');

  const explorer = tab().getByTestId('explorer');
  for (const name of ['zv_items', 'zv_many', 'zv_slow']) {
    await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).first().waitFor();
  }
  await h.shot('dynamodb-explorer');

  await h.setEditor('SELECT * FROM "zv_many"');
  await tab().getByTestId('run').click();
  const status = tab().getByTestId('row-status');
  await waitText(status, /^500 rows loaded · more available/);
  await tab().getByTestId('fetch-all').click();
  await waitText(status, /^1,200 rows\b/);
  await h.shot('dynamodb-paged');

  await h.setEditor('SELECT * FROM "zv_slow"');
  await tab().getByTestId('run').click();
  const cancel = tab().getByTestId('cancel');
  await h.until(async () => await cancel.isEnabled(), 'the statement to be running');
  await sleep(300);
  await cancel.click();
  await waitText(tab().getByTestId('results'), /cancelled/i, 20_000);
  await h.shot('dynamodb-cancelled');
}));
