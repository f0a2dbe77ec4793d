// Export and import in Debian's Chromium against the real program in serve
// mode: a 100,000-row table of the ZV_PG_* server of scripts/start-test-peers
// written to CSV with its progress and report, then that file previewed,
// mapped onto a SQLite table and imported, checked with sqlite3 from outside
// the program; a file with a bad row gives the error report and imports
// nothing; the options of each format; a result of the editor exported from
// its grid with its statement, where a writing one is still refused; an
// export through a link asks to write there while its target does not exist,
// and to replace it once it does.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/transfer_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('transfer');
const pg = pgPeer('zv_xfer');
const ROWS = 100_000;
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
const sqlite = (file, sql) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) {
    psql(`CREATE DATABASE ${pg.database}`, 'postgres');
    psql(`CREATE TABLE src (id integer PRIMARY KEY, name text, amount numeric(10,2), note text);
          INSERT INTO src SELECT i, 'name ' || i, i / 100.0, CASE WHEN i % 10 = 0 THEN NULL ELSE 'a "quoted", note' END
          FROM generate_series(1, ${ROWS}) i`);
  }
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

const dialog = (id) => page.getByTestId(id);

async function openTool(name) {
  await page.getByTestId('open-tools').click();
  await page.getByTestId(`tool-${name}`).click();
}

test('export 100,000 rows to CSV, then preview, map and import them into SQLite', { timeout: 180_000 }, h.withShots('csv', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  const csv = h.path('src.csv');
  await h.savePg(pg, 'xfer pg');
  await h.connect('xfer pg');

  await openTool('export');
  const ex = dialog('export-dialog');
  await ex.getByTestId('export-table').locator('option', { hasText: 'public.src' }).waitFor({ state: 'attached' });
  await ex.getByTestId('export-table').selectOption({ label: 'public.src' });
  // Each format shows its own options.
  await ex.getByTestId('export-format').selectOption('sql_insert');
  assert.equal(await ex.getByTestId('sql-options').count(), 1);
  assert.equal(await ex.getByTestId('csv-options').count(), 0);
  await ex.getByTestId('export-format').selectOption('csv');
  assert.equal(await ex.getByTestId('sql-options').count(), 0);
  // A relative path and a bad delimiter are refused in the page; nothing is sent.
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/export_data')) sent.push(JSON.parse(r.postData())); });
  await ex.getByTestId('export-path').fill('src.csv');
  await ex.getByTestId('export-go').click();
  assert.match(await ex.getByTestId('export-problem').textContent(), /absolute path/);
  await ex.getByTestId('export-path').fill(csv);
  await ex.getByTestId('export-delimiter').fill('"');
  await ex.getByTestId('export-go').click();
  assert.equal(await ex.getByTestId('export-problem').textContent(), 'The delimiter and the quote must be different characters.');
  await ex.getByTestId('export-delimiter').fill(',');
  await ex.getByTestId('export-null').fill('NULL');
  await ex.getByTestId('export-go').click();
  await ex.getByTestId('export-report').waitFor({ timeout: 60_000 });
  assert.match(await ex.getByTestId('export-report').textContent(), /^Wrote 100,000 rows \(.+\) to .*src\.csv in /);
  assert.equal(await ex.getByTestId('job').getAttribute('data-state'), 'done');
  assert.equal(await ex.getByTestId('job-bar').getAttribute('data-fraction'), '1.000');
  await h.shot('exported');
  assert.equal(sent.length, 1);
  assert.deepEqual([sent[0].source.type, sent[0].source.object.database, sent[0].source.object.schema, sent[0].source.object.name], ['table', pg.database, 'public', 'src']);
  assert.equal(sent[0].format, 'csv');
  assert.equal(sent[0].options.null_text, 'NULL');
  assert.match(sent[0].jobId, /^export-[0-9a-f]{24}$/);
  const lines = readFileSync(csv, 'utf8').split('\n');
  assert.equal(lines[0], 'id,name,amount,note');
  assert.equal(lines[1], '1,name 1,0.01,"a ""quoted"", note"');
  assert.equal(lines[10], '10,name 10,0.10,NULL');
  assert.equal(lines.filter((l) => l !== '').length, ROWS + 1);
  await ex.getByTestId('export-close').click();

  // The SQLite side: a table whose columns are named a little differently.
  const db = h.path('dst.db');
  sqlite(db, 'CREATE TABLE dst (ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, amount REAL, note TEXT, extra TEXT)');
  await h.saveSqlite('xfer sqlite', db);
  await h.connect('xfer sqlite');
  await openTool('import');
  const im = dialog('import-dialog');
  await im.getByTestId('import-file').fill(csv);
  await im.getByTestId('import-null').fill('NULL');
  await im.getByTestId('import-preview').click();
  await im.getByTestId('import-preview-table').waitFor();
  assert.deepEqual(await im.getByTestId('preview-header').allTextContents(), ['id', 'name', 'amount', 'note']);
  assert.equal(await im.getByTestId('preview-row').count(), 20);
  assert.deepEqual(await im.getByTestId('preview-row').nth(9).locator('td').allTextContents(), ['10', 'name 10', '0.10', 'NULL']);
  await im.getByTestId('import-table').selectOption({ label: 'dst' });
  const field = (column) => im.locator(`[data-testid=mapping-row][data-column="${column}"] [data-testid=mapping-field]`);
  await field('ID').waitFor();
  // Matched by name without regard to case; a column the file lacks is left out.
  const picked = async (column) => (await field(column).locator('option:checked').textContent());
  assert.deepEqual([await picked('ID'), await picked('Name'), await picked('amount'), await picked('note'), await picked('extra')],
    ['id', 'name', 'amount', 'note', '(leave out)']);
  await h.shot('mapping');
  const importSent = [];
  page.on('request', (r) => { if (r.url().endsWith('/import_data')) importSent.push(JSON.parse(r.postData())); });
  await im.getByTestId('import-go').click();
  await im.getByTestId('import-report-text').waitFor({ timeout: 120_000 });
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 100,000 rows in /);
  assert.equal(await im.getByTestId('job').getAttribute('data-state'), 'done');
  await h.shot('imported');
  assert.deepEqual(importSent[0].mapping, [
    { column: 'ID', field: 0 }, { column: 'Name', field: 1 }, { column: 'amount', field: 2 }, { column: 'note', field: 3 },
  ]);
  assert.equal(sqlite(db, 'SELECT count(*), sum(ID), count(note), count(extra) FROM dst'), `${ROWS}|${(ROWS * (ROWS + 1)) / 2}|${ROWS - ROWS / 10}|0`);
  assert.equal(sqlite(db, 'SELECT Name, amount, note FROM dst WHERE ID = 7'), 'name 7|0.07|a "quoted", note');

  // A file with bad rows: the report lists them and nothing goes in.
  const bad = h.path('bad.csv');
  writeFileSync(bad, 'id,name\n200001,fine\nseven,bad id\n200003,\n');
  await im.getByTestId('import-file').fill(bad);
  await im.getByTestId('import-null').fill('');
  await im.getByTestId('import-empty-null').check();
  await im.getByTestId('import-preview').click();
  // The rows of the file read before stay until the new ones are in: wait for the new file's two columns.
  await h.until(async () => (await im.getByTestId('preview-header').count()) === 2, 'the preview of the file with bad rows');
  await im.getByTestId('preview-row').nth(2).waitFor();
  assert.deepEqual(await im.getByTestId('preview-row').nth(2).locator('td').allTextContents(), ['200003', 'NULL']);
  await im.getByTestId('import-go').click();
  await im.getByTestId('import-errors').waitFor({ timeout: 30_000 });
  assert.equal(await im.getByTestId('import-report-text').textContent(), 'Nothing was imported. Fix the rows below, or choose to skip invalid rows.');
  const errors = await im.getByTestId('import-error').evaluateAll((rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
  assert.deepEqual(errors.map((e) => e.slice(0, 2)), [['2', 'ID'], ['3', 'Name']]);
  assert.match(errors[0][2], /`seven` is not a whole number/);
  await h.shot('errors');
  assert.equal(sqlite(db, 'SELECT count(*) FROM dst'), String(ROWS));
  // Skipping them imports the good row alone.
  await im.getByTestId('import-skip-invalid').check();
  await im.getByTestId('import-go').click();
  await im.getByTestId('import-report-text').filter({ hasText: 'Imported 1 row' }).waitFor({ timeout: 30_000 });
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 1 row in .+\. 2 invalid rows skipped\.$/);
  assert.equal(sqlite(db, 'SELECT count(*) FROM dst'), String(ROWS + 1));
  await im.getByTestId('import-close').click();
}));

test('a query exported to JSON and read back by key; a writing query is refused', { timeout: 120_000 }, h.withShots('json', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'xfer pg' }).count())) return skip(t, 'the CSV test did not leave its tabs open');
  await page.locator('[data-testid=session-tab]', { hasText: 'xfer pg' }).click();
  await openTool('export');
  const ex = dialog('export-dialog');
  await ex.getByTestId('export-source').selectOption('query');
  await ex.getByTestId('export-format').selectOption('json');
  assert.equal(await ex.getByTestId('csv-options').count(), 0);
  const json = h.path('few.json');
  await ex.getByTestId('export-path').fill(json);
  // Only reading statements are exported; the table is left as it was.
  await ex.getByTestId('export-sql').fill('DELETE FROM src');
  await ex.getByTestId('export-go').click();
  await ex.getByTestId('error-message').waitFor({ timeout: 30_000 });
  assert.equal(await ex.getByTestId('error-message').textContent(), 'Only read-only statements can be exported.');
  assert.equal(psql('SELECT count(*) FROM src'), String(ROWS));
  await ex.getByTestId('export-sql').fill('SELECT id, name, note FROM src WHERE id <= 30 ORDER BY id');
  await ex.getByTestId('export-go').click();
  await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
  assert.match(await ex.getByTestId('export-report').textContent(), /^Wrote 30 rows /);
  const written = JSON.parse(readFileSync(json, 'utf8'));
  assert.equal(written.length, 30);
  // Numbers go out as text, so that no digit of a decimal is lost.
  assert.deepEqual(written[9], { id: '10', name: 'name 10', note: null });
  await ex.getByTestId('export-close').click();

  const db = h.path('dst.db');
  sqlite(db, 'CREATE TABLE j (note TEXT, id INTEGER PRIMARY KEY, name TEXT)');
  await page.locator('[data-testid=session-tab]', { hasText: 'xfer sqlite' }).click();
  await openTool('import');
  const im = dialog('import-dialog');
  await im.getByTestId('import-file').fill(json);
  assert.equal(await im.getByTestId('import-kind').inputValue(), 'json');
  await im.getByTestId('import-preview').click();
  await im.getByTestId('import-preview-table').waitFor();
  assert.deepEqual(await im.getByTestId('preview-header').allTextContents(), ['id', 'name', 'note']);
  assert.equal(await im.getByTestId('preview-row').count(), 20);
  await im.getByTestId('import-table').locator('option', { hasText: /^j$/ }).waitFor({ state: 'attached' });
  await im.getByTestId('import-table').selectOption({ label: 'j' });
  const sent = page.waitForRequest((r) => r.url().endsWith('/import_data'));
  await im.getByTestId('import-go').click();
  assert.deepEqual(JSON.parse((await sent).postData()).mapping, [{ column: 'note', key: 'note' }, { column: 'id', key: 'id' }, { column: 'name', key: 'name' }]);
  await im.getByTestId('import-report-text').waitFor({ timeout: 30_000 });
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 30 rows in /);
  assert.equal(sqlite(db, 'SELECT count(*), count(note), max(name) FROM j'), '30|27|name 9');
  await im.getByTestId('import-close').click();
}));

test('a result exported from its grid with the statement that gave it; a writing one is refused', { timeout: 120_000 }, h.withShots('grid', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'xfer pg' }).count())) return skip(t, 'the CSV test did not leave its tabs open');
  await page.locator('[data-testid=session-tab]', { hasText: 'xfer pg' }).click();
  const tab = h.visibleTab();
  // The second statement's result: the export takes that statement alone, not the script.
  const query = 'SELECT id, name, note FROM src WHERE id BETWEEN 9 AND 11 ORDER BY id DESC';
  await h.runScript(`SELECT 1 AS first;\n${query};`);
  await tab.getByTestId('result-tab').nth(1).click();
  await tab.locator('[data-testid=result-grid][data-rows="3"]').waitFor({ timeout: 30_000 });
  await tab.getByTestId('export-result').click();
  const ex = dialog('export-dialog');
  assert.equal(await ex.getByTestId('export-source').inputValue(), 'query');
  assert.equal(await ex.getByTestId('export-sql').inputValue(), query);
  await h.shot('prefilled');
  const csv = h.path('grid.csv');
  await ex.getByTestId('export-path').fill(csv);
  await ex.getByTestId('export-go').click();
  await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
  assert.match(await ex.getByTestId('export-report').textContent(), /^Wrote 3 rows /);
  assert.deepEqual(readFileSync(csv, 'utf8').split(/\r?\n/).filter((l) => l !== ''),
    ['id,name,note', '11,name 11,"a ""quoted"", note"', '10,name 10,', '9,name 9,"a ""quoted"", note"']);
  await ex.getByTestId('export-close').click();

  // A statement that writes gives a grid too (RETURNING), but exporting it would run it again.
  await h.runScript('DELETE FROM src WHERE id < 0 RETURNING id');
  await tab.locator('[data-testid=result-grid][data-rows="0"]').waitFor({ timeout: 30_000 });
  await tab.getByTestId('export-result').click();
  assert.equal(await ex.getByTestId('export-sql').inputValue(), 'DELETE FROM src WHERE id < 0 RETURNING id');
  await ex.getByTestId('export-path').fill(h.path('refused.csv'));
  await ex.getByTestId('export-go').click();
  await ex.getByTestId('error-message').waitFor({ timeout: 30_000 });
  assert.equal(await ex.getByTestId('error-message').textContent(), 'Only read-only statements can be exported.');
  await h.shot('refused');
  assert.equal(existsSync(h.path('refused.csv')), false);
  await ex.getByTestId('export-close').click();
}));

// Whether the element lies wholly inside the dialog's visible part and the window, as shown now.
const inView = (locator) => locator.evaluate((e) => {
  const box = e.getBoundingClientRect();
  const dialog = e.closest('.modal').getBoundingClientRect();
  return box.height > 0 && box.top >= dialog.top && box.bottom <= dialog.bottom && box.bottom <= window.innerHeight;
});

test('the Import button and the outcome line are in view below a long preview, at 1024×640 and 1440×900', { timeout: 120_000 }, h.withShots('import-foot', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const columns = Array.from({ length: 14 }, (_, i) => `c${i + 1}`);
  const csv = h.path('wide.csv');
  writeFileSync(csv, `${columns.join(',')}\n${Array.from({ length: 40 }, (_, r) => columns.map((c) => `${c}-${r}`).join(',')).join('\n')}\n`);
  const db = h.path('wide.db');
  sqlite(db, `CREATE TABLE wide (${columns.map((c) => `${c} TEXT`).join(', ')})`);
  await h.saveSqlite('xfer wide', db);
  const before = page.viewportSize();
  try {
    for (const [width, height, expected] of [[1024, 640, 40], [1440, 900, 80]]) {
      await page.setViewportSize({ width, height });
      if (!(await page.locator('[data-testid=session-tab]', { hasText: 'xfer wide' }).count())) await h.connect('xfer wide');
      else await page.locator('[data-testid=session-tab]', { hasText: 'xfer wide' }).click();
      await openTool('import');
      const im = dialog('import-dialog');
      await im.getByTestId('import-file').fill(csv);
      await im.getByTestId('import-preview').click();
      await im.getByTestId('import-preview-table').waitFor();
      await im.getByTestId('import-table').locator('option', { hasText: /^wide$/ }).waitFor({ state: 'attached' });
      await im.getByTestId('import-table').selectOption({ label: 'wide' });
      await im.getByTestId('mapping-row').nth(columns.length - 1).waitFor();
      assert.ok(await inView(im.getByTestId('import-go')), `the Import button at ${width}×${height}`);
      await h.shot(`mapped-${width}`);
      await im.getByTestId('import-go').click();
      const outcome = im.getByTestId('import-report-text');
      await outcome.filter({ hasText: 'Imported 40 rows' }).waitFor({ timeout: 30_000 });
      assert.ok(await inView(outcome), `the outcome line at ${width}×${height}`);
      await h.shot(`imported-${width}`);
      assert.equal(sqlite(db, 'SELECT count(*), max(c14) FROM wide'), `${expected}|c14-9`);
      await im.getByTestId('import-close').click();
    }
  } finally {
    await page.setViewportSize(before);
  }
}));

test('an export through a link asks to write there while its target does not exist, then to replace it', { timeout: 120_000 }, h.withShots('link', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('link.db');
  sqlite(db, 'CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);');
  await h.saveSqlite('xfer link sqlite', db);
  await h.connect('xfer link sqlite');
  const target = h.path('link-target.csv');
  const link = h.path('link.csv');
  symlinkSync(target, link);
  const cases = [
    // Nothing is at the end of the link yet: nothing is replaced.
    { title: 'Write through the link?', ok: 'Write there' },
    { title: 'Replace the file?', ok: 'Replace' },
  ];
  for (const c of cases) {
    await openTool('export');
    const ex = dialog('export-dialog');
    await ex.getByTestId('export-source').selectOption('query');
    await ex.getByTestId('export-format').selectOption('csv');
    await ex.getByTestId('export-sql').fill('SELECT x FROM t ORDER BY x');
    await ex.getByTestId('export-path').fill(link);
    await ex.getByTestId('export-go').click();
    const ask = page.getByTestId('confirm-dialog');
    await ask.waitFor();
    assert.equal(await ask.locator('h2').textContent(), c.title);
    assert.equal(await ask.getByTestId('confirm-run').textContent(), c.ok);
    await h.shot(`link-${c.ok.replace(' ', '-').toLowerCase()}`);
    await ask.getByTestId('confirm-run').click();
    await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
    await ex.getByTestId('export-close').click();
    await ex.waitFor({ state: 'detached' });
    assert.equal(readFileSync(target, 'utf8'), 'x\n1\n2\n');
    assert.ok(lstatSync(link).isSymbolicLink(), 'the link is written through, not replaced');
  }
}));
