// A CSV export then import with the screens' defaults, in Debian's Chromium
// against the real program in serve mode: a PostgreSQL table of NULLs, empty
// texts, a nullable number and a nullable timestamp comes back equal row by
// row (compared with psql from outside the program); an export to a file that
// exists asks first, and a no leaves the file as it was.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/transfer_roundtrip_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('roundtrip');
const pg = pgPeer('zv_round');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
// Each row as one line in which NULL and the empty text differ.
const rowsOf = (table) => psql(`SELECT concat_ws('|', id, quote_nullable(note), quote_nullable(qty), quote_nullable(at))
  FROM ${table} ORDER BY id`);

before(async () => {
  if (!haveBinary() || !pg || !psqlBinary) return;
  await h.open();
  page = await h.start();
  psql(`CREATE DATABASE ${pg.database}`, 'postgres');
  psql(`CREATE TABLE src (id integer PRIMARY KEY, note text, qty integer, at timestamp);
        CREATE TABLE dst (LIKE src INCLUDING ALL);
        INSERT INTO src VALUES (1, NULL, NULL, NULL), (2, '', 0, '2024-02-29 23:59:58.5'), (3, ' ', -7, NULL),
          (4, 'a "quoted", note', NULL, '1999-12-31 00:00:00'), (5, E'two\\nlines', 42, NULL), (6, 'NULL', NULL, NULL)`);
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

async function openTool(name) {
  await page.getByTestId('open-tools').click();
  await page.getByTestId(`tool-${name}`).click();
}

async function exportSrc(path) {
  const ex = page.getByTestId('export-dialog');
  await ex.getByTestId('export-table').locator('option', { hasText: 'public.src' }).waitFor({ state: 'attached' });
  await ex.getByTestId('export-table').selectOption({ label: 'public.src' });
  await ex.getByTestId('export-path').fill(path);
  await ex.getByTestId('export-go').click();
  return ex;
}

test('a CSV export then import with the defaults keeps NULLs and empty texts apart', { timeout: 120_000 }, h.withShots('csv', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  const csv = h.path('src.csv');
  await h.savePg(pg, 'round pg');
  await h.connect('round pg');

  await openTool('export');
  const ex = await exportSrc(csv);
  assert.equal(await ex.getByTestId('export-title').textContent(), `Export from round pg · ${pg.database} to a file`);
  await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
  assert.equal(readFileSync(csv, 'utf8').split('\n').slice(1, 4).join('\n'), '1,,,\n2,"",0,2024-02-29 23:59:58.5\n3, ,-7,');
  await ex.getByTestId('export-close').click();

  // The fold matters on a small window: the job bar stays in view below the preview and mapping.
  await page.setViewportSize({ width: 1024, height: 640 });
  await openTool('import');
  const im = page.getByTestId('import-dialog');
  assert.equal(await im.getByTestId('import-title').textContent(), `Import into round pg · ${pg.database} from a file`);
  assert.equal(await im.getByTestId('import-empty-null').isChecked(), true);
  await im.getByTestId('import-file').fill(csv);
  await im.getByTestId('import-preview').click();
  await im.getByTestId('import-preview-table').waitFor();
  assert.deepEqual(await im.getByTestId('preview-row').nth(0).locator('td').allTextContents(), ['1', 'NULL', 'NULL', 'NULL']);
  assert.deepEqual(await im.getByTestId('preview-row').nth(1).locator('td').allTextContents(), ['2', '', '0', '2024-02-29 23:59:58.5']);
  await im.getByTestId('import-table').selectOption({ label: 'public.dst' });
  await im.locator('[data-testid=mapping-row][data-column="at"]').waitFor();
  await im.getByTestId('import-go').click();
  await im.getByTestId('import-report-text').waitFor({ timeout: 30_000 });
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 6 rows in /);
  const bar = await im.getByTestId('job').boundingBox();
  const box = await im.boundingBox();
  assert.ok(bar && box && bar.y >= box.y && bar.y + bar.height <= box.y + box.height + 1 && bar.y + bar.height <= 640,
    `the job bar ${JSON.stringify(bar)} is outside the dialog ${JSON.stringify(box)}`);
  await h.shot('imported');
  await im.getByTestId('import-close').click();
  await page.setViewportSize({ width: 1440, height: 900 });

  assert.equal(rowsOf('dst'), rowsOf('src'));
  assert.equal(psql('SELECT count(*) FROM dst WHERE note IS NULL'), '1');
}));

test('an export to an existing file asks before replacing it', { timeout: 60_000 }, h.withShots('replace', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary || !process.env.ZV_KEYRING_BUS) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'round pg' }).count())) return skip(t, 'the CSV test did not leave its tab open');
  const path = h.path('kept.csv');
  writeFileSync(path, 'precious\n');
  const before = statSync(path).mtimeMs;

  await openTool('export');
  const ex = await exportSrc(path);
  const ask = page.getByTestId('confirm-dialog');
  await ask.waitFor();
  assert.match(await ask.textContent(), /kept\.csv already exists/);
  await h.shot('asked');
  await ask.getByTestId('confirm-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(readFileSync(path, 'utf8'), 'precious\n');
  assert.equal(statSync(path).mtimeMs, before);
  assert.equal(await ex.getByTestId('export-report').count(), 0);
  assert.equal(await ex.getByTestId('job').count(), 0);

  await ex.getByTestId('export-go').click();
  await ask.getByTestId('confirm-run').click();
  await ex.getByTestId('export-report').waitFor({ timeout: 30_000 });
  assert.match(readFileSync(path, 'utf8'), /^id,note,qty,at\n1,,,\n/);
  await ex.getByTestId('export-close').click();
}));
