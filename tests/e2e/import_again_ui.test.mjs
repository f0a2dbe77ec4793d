// Importing a file a second time, in Debian's Chromium against the real
// program in serve mode and the ZV_PG_* server of scripts/start-test-peers:
// after a CSV file went into a table without a key, Import asks, naming the
// file and the table, before it runs the same file into that table again; No
// sends nothing and the table keeps its rows, Yes imports again; the same file
// into another table imports at once.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/import_again_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('import-again');
const pg = pgPeer('zv_impagain');
const ROWS = 30_000;
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) psql(`CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

test('Import asks before the same file goes into the same table again; No leaves the table as it was', { timeout: 240_000 }, h.withShots('again', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  // No key: nothing in the table refuses a row imported twice.
  psql('CREATE TABLE landing (id int, name text); CREATE TABLE other_landing (id int, name text);');
  const count = (table) => Number(psql(`SELECT count(*) FROM ${table}`));
  const csv = h.path('rows.csv');
  writeFileSync(csv, `id,name\n${Array.from({ length: ROWS }, (_, i) => `${i + 1},name ${i + 1}`).join('\n')}\n`);

  await h.savePg(pg, 'import again pg');
  await h.connect('import again pg');
  await page.getByTestId('open-tools').click();
  await page.getByTestId('tool-import').click();
  const im = page.getByTestId('import-dialog');
  await im.getByTestId('import-file').fill(csv);
  await im.getByTestId('import-preview').click();
  await im.getByTestId('import-preview-table').waitFor();
  const pick = async (label) => {
    await im.getByTestId('import-table').locator('option', { hasText: new RegExp(`^${label.replace('.', '\\.')}$`) }).waitFor({ state: 'attached' });
    await im.getByTestId('import-table').selectOption({ label });
    await im.locator('[data-testid=mapping-row][data-column="name"]').waitFor();
  };
  await pick('public.landing');
  // The imports sent, and those answered (the answer comes once the job has ended).
  const sent = [];
  const answered = [];
  page.on('request', (r) => { if (r.url().endsWith('/import_data')) sent.push(r.url()); });
  page.on('response', (r) => { if (r.url().endsWith('/import_data')) answered.push(r.status()); });
  // The report of an earlier run is cleared before the next is sent, so the one shown once the answer is in is its own.
  const finished = (n) => h.until(async () => answered.length === n && (await im.getByTestId('import-report-text').count()) > 0,
    `import ${n} answered`, 120_000);

  await im.getByTestId('import-go').click();
  await finished(1);
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 30,000 rows in /);
  assert.equal(count('landing'), ROWS);

  // Again: a question naming the file and the table, and No sends nothing.
  await im.getByTestId('import-go').click();
  const ask = page.getByTestId('confirm-dialog');
  await ask.waitFor({ timeout: 15_000 });
  const asked = await ask.textContent();
  assert.match(asked, new RegExp(`Import ${csv.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} into public\\.landing again\\?`));
  assert.match(asked, /30,000 rows of it were imported into public\.landing already/);
  await h.shot('asked');
  await ask.getByTestId('confirm-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(sent.length, 1, 'No sent the import');
  assert.equal(count('landing'), ROWS);
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 30,000 rows in /);

  // Yes imports it again, as asked for.
  await im.getByTestId('import-go').click();
  await ask.waitFor();
  await ask.getByTestId('confirm-run').click();
  await finished(2);
  assert.equal(count('landing'), 2 * ROWS);

  // Another table: imported at once, with no question.
  await pick('public.other_landing');
  await im.getByTestId('import-go').click();
  await finished(3);
  assert.equal(await ask.count(), 0);
  assert.equal(count('other_landing'), ROWS);
  assert.equal(count('landing'), 2 * ROWS);
  await im.getByTestId('import-close').click();
}));
