// A DuckDB file in Debian's Chromium against the real program in serve mode:
// the editor's summary line counts rows only where a statement changes rows,
// and a syntax error shows DuckDB's excerpt of the statement once. A file not
// made yet in a folder others can write: Test says connecting creates it, in
// one sentence and the plain colour, with the folder's warning on its own
// line; connecting shows that warning named and only while its tab is in front.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/duckdb_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync } from 'node:fs';
import { Harness, haveBinary, binary, skip, waitForText } from './harness.mjs';

const h = new Harness('duckdb');
let page;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

test('DuckDB: the summary of each statement, and an error that quotes its line once', { timeout: 120_000 }, h.withShots('summary', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveConnection('duckdb', 'e2e duckdb', { 'file-path': h.path('summary.duckdb') });
  await h.connect('e2e duckdb');
  const tab = h.visibleTab();
  const summary = tab.getByTestId('result-summary');
  // Each statement's summary line and the label of its result tab.
  const cases = [
    ['CREATE TABLE t (id INTEGER, name VARCHAR)', /^CREATE · \d+ ms$/, '1 · CREATE'],
    ['INSERT INTO t VALUES (1, \'a\'), (2, \'b\'), (3, \'c\')', /^INSERT · 3 rows affected · \d+ ms$/, '1 · INSERT 3'],
    ['UPDATE t SET name = \'z\' WHERE id = 2', /^UPDATE · 1 row affected · \d+ ms$/, '1 · UPDATE 1'],
    ['DELETE FROM t WHERE id > 100', /^DELETE · 0 rows affected · \d+ ms$/, '1 · DELETE 0'],
    ['CREATE VIEW v AS SELECT * FROM t', /^CREATE · \d+ ms$/, '1 · CREATE'],
    ['BEGIN', /^BEGIN · \d+ ms$/, '1 · BEGIN'],
    ['COMMIT', /^COMMIT · \d+ ms$/, '1 · COMMIT'],
  ];
  const label = tab.getByTestId('result-tab').first();
  for (const [sql, want, named] of cases) {
    // The line before is gone once the next statement runs.
    await h.runScript(`${sql};`);
    await h.until(async () => (await summary.count()) === 1 && want.test((await summary.textContent()) ?? '')
      && (await label.textContent()) === named, `the summary and tab of ${sql}`);
  }
  await h.shot('summary');

  await h.runScript('selec 1;');
  const message = tab.getByTestId('error-message');
  await message.waitFor();
  const text = (await message.textContent()) ?? '';
  assert.match(text, /^Parser Error: syntax error at or near "selec"/);
  assert.equal(text.split('LINE 1:').length - 1, 1, text);
  await h.shot('syntax-error');
}));

test('DuckDB: a new file in a folder others can write, tested and connected', { timeout: 120_000 }, h.withShots('shared-folder', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const shared = h.path('shared');
  mkdirSync(shared, { recursive: true });
  chmodSync(shared, 0o777);
  const file = `${shared}/fresh.duckdb`;
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('duckdb');
  await page.getByTestId('conn-name').fill('shared duckdb');
  await page.getByTestId('file-path').fill(file);
  await page.getByTestId('test-connection').click();
  const status = page.getByTestId('editor-status');
  await waitForText(status, /./);
  assert.equal(await status.textContent(), `${file} does not exist: connecting creates it as a new, empty database.`);
  assert.equal(await status.getAttribute('class'), 'status-note', 'said apart from failures, in the plain colour');
  const warning = page.getByTestId('editor-status-warning');
  assert.match(await warning.textContent(), /^Other users can create files in .*shared, beside this database: /);
  await h.shot('tested');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('shared duckdb').waitFor();

  await h.connect('shared duckdb');
  const tabWarning = page.getByTestId('tab-warning');
  await waitForText(tabWarning, /^shared duckdb: Other users can create files in /);
  await h.shot('connected');
  // Another connection's tab in front: the warning stays with its own tab.
  await h.saveConnection('duckdb', 'private duckdb', { 'file-path': h.path('private.duckdb') });
  await h.connect('private duckdb');
  await h.until(async () => (await tabWarning.count()) === 0, 'no warning above the other connection\'s tab');
  await page.locator('[data-testid=session-tab]', { hasText: 'shared duckdb' }).click();
  await waitForText(tabWarning, /^shared duckdb: Other users can create files in /);
}));
