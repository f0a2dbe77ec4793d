// The key browser and the users screen in Debian's Chromium against the real
// program in serve mode, as far as a SQLite session takes them: its toolbar
// offers neither, and a page told otherwise gets the back end's refusal
// (SQLite has neither keys nor accounts) shown where the user acted. Also the heap of the page after scrolling a
// 1,000,000-row table to its end, reported (not asserted).
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/admin_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('admin');
let page;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

test('key browser and users on SQLite: the back end\'s refusals are shown', { timeout: 90_000 }, h.withShots('refusals', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('admin sqlite', h.path('admin.db'));
  await h.connect('admin sqlite');
  // SQLite's toolbar offers none of them.
  for (const tool of ['open-keys', 'open-documents', 'open-users', 'open-monitor']) {
    assert.equal(await h.visibleTab().getByTestId(tool).count(), 0, `${tool} on SQLite`);
  }
  await page.getByTestId('disconnect').first().click();
  await page.locator('[data-testid=session-tab]', { hasText: 'admin sqlite' }).waitFor({ state: 'detached' });
  // A page that believes the session has keys and accounts still gets the back end's refusal.
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, keys: { databases: 1, memory_usage: false }, users: { model: 'role', flags: [], roles: false, levels: [] } }) });
  });
  await h.connect('admin sqlite');
  await page.unroute('**/__zv/ipc/connect');
  const tab = h.visibleTab();

  // A session with keys opens on them; the Keys button brings them back otherwise.
  if (await tab.getByTestId('open-keys').isVisible()) await tab.getByTestId('open-keys').click();
  const keys = tab.getByTestId('key-browser');
  await keys.waitFor();
  const scanError = keys.getByTestId('error-message');
  await scanError.waitFor();
  assert.equal(await scanError.textContent(), 'This connection has no key browser.');
  assert.equal(await keys.getByTestId('key-item').count(), 0);

  // The console answers in its log; Up brings the line back.
  const input = keys.getByTestId('console-input');
  await input.fill('GET user:1');
  await input.press('Enter');
  const reply = keys.getByTestId('console-reply').last();
  await reply.waitFor();
  assert.equal(await reply.textContent(), 'This connection has no key browser.');
  assert.match(await reply.getAttribute('class'), /error-text/);
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'GET user:1');
  await h.shot('keys-sqlite');

  // A new key is refused the same way, in its dialog.
  await keys.getByTestId('keys-new').click();
  const dialog = page.getByTestId('key-new-dialog');
  await dialog.getByTestId('new-key-name').fill('k');
  await dialog.getByTestId('new-key-create').click();
  await dialog.getByTestId('error-message').waitFor();
  assert.equal(await dialog.getByTestId('error-message').textContent(), 'This connection has no key browser.');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // Users: the screen says what the back end says, with no account list.
  await tab.getByTestId('view-query').click();
  await tab.getByTestId('open-users').click();
  const users = page.getByTestId('users');
  const note = users.getByTestId('users-unsupported');
  await note.waitFor();
  assert.match(await note.textContent(), /^(User and role management is available for PostgreSQL, CockroachDB, Greenplum, MySQL and MariaDB\.|user_accounts is not available in this build yet\.)$/);
  assert.equal(await users.getByTestId('user-account').count(), 0);
  await h.shot('users-sqlite');
  await page.keyboard.press('Escape');
  await users.waitFor({ state: 'detached' });
}));

test('the page heap after scrolling a 1,000,000-row table to its end', { timeout: 180_000 }, h.withShots('heap', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('million.db');
  execFileSync('sqlite3', [db, `CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, pad TEXT);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000)
    INSERT INTO big SELECT x, 'row ' || x, hex(randomblob(16)) FROM c;`]);
  await h.saveSqlite('million', db);
  await h.connect('million');
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="big"]').dblclick();
  const view = h.visibleTab().locator('[data-testid=table-view][data-table="big"]');
  const grid = view.getByTestId('table-grid');
  await h.until(async () => Number(await grid.getAttribute('data-rows')) === 1_000_000, 'the counted rows', 60_000);
  await grid.hover();
  // Down the table in steps, as a user dragging the scroll bar would, then to the end.
  for (let i = 1; i <= 20; i++) {
    await page.evaluate((f) => {
      const s = document.querySelector('.tab-page:not([hidden]) .object-view:not([hidden]) .dvn-scroller');
      s.scrollTop = s.scrollHeight * f;
    }, i / 20);
    await sleep(150);
  }
  const last = grid.locator('td', { hasText: /^row 1000000$/ });
  await h.until(async () => (await last.count()) > 0, 'the last row drawn', 30_000);
  const held = Number(await grid.getAttribute('data-held'));
  assert.ok(held <= 6 * 200, `rows held: ${held}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const mb = (usedSize / 1024 / 1024).toFixed(1);
  t.diagnostic(`page heap after scrolling 1,000,000 rows to the end: ${mb} MB (rows held: ${held})`);
  await h.shot('million-end');
}));
