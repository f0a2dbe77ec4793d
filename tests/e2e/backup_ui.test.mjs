// Backup and restore in Debian's Chromium against the real program in serve
// mode: the ZV_PG_* database of scripts/start-test-peers backed up with the
// real pg_dump while the bar follows the "transfer-progress" events to its
// end, the file read back with pg_restore; a second backup cancelled part-way
// leaves no file; a custom archive restored with pg_restore into a fresh
// database; a plain script that would run a shell command refused by psql's
// restricted mode; a SQLite database marked Production backed up and restored
// behind the typed-name confirmation.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/backup_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('backup');
const pg = pgPeer('zv_bak');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
const sqlite = (file, sql) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();
/** The "transfer-progress" events the page received, in order. */
const progress = [];

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  // The events come over the page's WebSocket: listen, then load the page again so that it opens one.
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try {
      const m = JSON.parse(String(f.payload));
      if (m.event === 'transfer-progress') progress.push(m.payload);
    } catch { /* not an event */ }
  }));
  await page.reload();
  await page.locator('.brand').waitFor();
  if (pg && psqlBinary) {
    psql(`CREATE DATABASE ${pg.database}`, 'postgres');
    // Big enough that pg_dump runs for a few seconds: long enough to be cancelled part-way.
    psql(`CREATE TABLE small (id integer PRIMARY KEY, name text);
          INSERT INTO small VALUES (1, 'one'), (2, 'two');
          CREATE TABLE big AS SELECT i AS id, md5(i::text) || md5((i * 7)::text) || md5((i * 13)::text) AS a FROM generate_series(1, 1500000) i`);
  }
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
  const d = page.getByTestId('backup-dialog');
  await d.getByTestId('backup-plan').waitFor();
  return d;
}

const jobOf = (req) => JSON.parse(req.postData()).jobId;

test('back up PostgreSQL with pg_dump to the end of the bar, then cancel a second backup part-way', { timeout: 240_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  const folder = h.path('backups');
  mkdirSync(folder);
  await h.savePg(pg, 'bak pg');
  await h.connect('bak pg');
  const d = await openTool('backup');
  const dump = d.locator('[data-testid=backup-tool][data-tool=pg_dump]');
  assert.equal(await dump.getAttribute('data-found'), 'yes');
  assert.match(await dump.textContent(), /pg_dump/);
  assert.deepEqual(await d.getByTestId('backup-format').locator('option').evaluateAll((o) => o.map((x) => x.value)), ['custom', 'plain', 'directory', 'tar']);
  assert.equal(await d.getByTestId('backup-database').inputValue(), pg.database);
  await h.shot('plan');

  const first = join(folder, 'first.dump');
  await d.getByTestId('backup-path').fill(first);
  const started = page.waitForRequest((r) => r.url().endsWith('/backup_database'));
  await d.getByTestId('backup-go').click();
  const firstJob = jobOf(await started);
  await d.getByTestId('job').waitFor();
  // While it runs: a moving bar, the elapsed time and a cancel button.
  assert.equal(await d.getByTestId('job').getAttribute('data-state'), 'running');
  assert.equal(await d.getByTestId('job-cancel').count(), 1);
  await h.until(async () => progress.some((p) => p.job_id === firstJob && p.bytes > 0), 'a progress event of the first backup', 60_000);
  await h.shot('running');
  await d.getByTestId('backup-result-text').waitFor({ timeout: 120_000 });
  assert.equal(await d.getByTestId('job').getAttribute('data-state'), 'done');
  assert.equal(await d.getByTestId('job-bar').getAttribute('data-fraction'), '1.000');
  assert.equal(await d.getByTestId('job-bar').getAttribute('aria-valuenow'), '100');
  assert.match(await d.getByTestId('backup-result-text').textContent(), new RegExp(`^Backed up to ${first}: .+ objects?, .+, with pg_dump 15`));
  assert.notEqual(await d.getByTestId('job-elapsed').textContent(), '0 ms');
  await h.shot('done');
  const mine = progress.filter((p) => p.job_id === firstJob);
  assert.ok(mine.every((p, i) => i === 0 || p.bytes >= mine[i - 1].bytes), 'the bytes written only grow');
  // What pg_dump wrote is a real archive holding both tables.
  const listing = execFileSync('pg_restore', ['--list', first], { encoding: 'utf8' });
  assert.match(listing, /TABLE DATA public big/);
  assert.match(listing, /TABLE DATA public small/);

  // The second one is stopped as soon as it has written something.
  const second = join(folder, 'second.dump');
  await d.getByTestId('backup-path').fill(second);
  const again = page.waitForRequest((r) => r.url().endsWith('/backup_database'));
  await d.getByTestId('backup-go').click();
  const secondJob = jobOf(await again);
  assert.notEqual(secondJob, firstJob);
  await h.until(async () => progress.some((p) => p.job_id === secondJob && p.bytes > 0), 'a progress event of the second backup', 60_000);
  const cancelled = page.waitForRequest((r) => r.url().endsWith('/cancel_transfer'));
  await d.getByTestId('job-cancel').click();
  assert.deepEqual(JSON.parse((await cancelled).postData()), { jobId: secondJob });
  await d.getByTestId('job-cancelled').waitFor({ timeout: 60_000 });
  assert.equal(await d.getByTestId('job-cancelled').textContent(), 'The backup was cancelled. The partial file was removed.');
  assert.equal(await d.getByTestId('job').getAttribute('data-state'), 'ended');
  await h.shot('cancelled');
  assert.equal(existsSync(second), false);
  assert.deepEqual(readdirSync(folder), ['first.dump'], 'no partial file is left beside the target');
  await d.getByTestId('backup-close').click();
}));

/** A database of the peer that the test restores into, dropped when it ends. */
async function withFreshDatabase(name, body) {
  psql(`CREATE DATABASE ${name}`, 'postgres');
  try {
    await body();
  } finally {
    try { psql(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
}

/** Every restore asks first; the dialog names the target database. */
async function confirmRestore(database) {
  const confirm = page.getByTestId('confirm-dialog');
  await confirm.waitFor();
  assert.equal(await confirm.locator('h2').textContent(), `Restore into ${database}?`);
  await confirm.getByTestId('confirm-run').click();
}

test('a custom archive made on the Backup screen restored with pg_restore into a fresh database', { timeout: 240_000 }, h.withShots('pg-restore', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'bak pg' }).count())) return skip(t, 'the pg_dump test did not leave its tab open');
  await page.locator('[data-testid=session-tab]', { hasText: 'bak pg' }).click();
  const fresh = `${pg.database}_restored`;
  const archive = h.path('restore-me.dump');
  await withFreshDatabase(fresh, async () => {
    const d = await openTool('backup');
    await d.getByTestId('backup-format').selectOption('custom');
    await d.getByTestId('backup-path').fill(archive);
    await d.getByTestId('backup-go').click();
    await d.getByTestId('backup-result-text').waitFor({ timeout: 120_000 });
    assert.match(await d.getByTestId('backup-result-text').textContent(), new RegExp(`^Backed up to ${archive}: `));

    await d.getByTestId('mode-restore').click();
    // The format is left to be read from the file: a custom archive goes to pg_restore.
    assert.equal(await d.getByTestId('restore-format').inputValue(), '');
    await d.getByTestId('restore-database').fill(fresh);
    await d.getByTestId('backup-path').fill(archive);
    const sent = page.waitForRequest((r) => r.url().endsWith('/restore_database'));
    await d.getByTestId('backup-go').click();
    const args = JSON.parse((await sent).postData());
    assert.equal(args.options.database, fresh);
    assert.equal(args.path, archive);
    await confirmRestore(fresh);
    await d.getByTestId('backup-result-text').waitFor({ timeout: 180_000 });
    assert.match(await d.getByTestId('backup-result-text').textContent(), new RegExp(`^Restored ${archive}: .+, with pg_restore 15`));
    assert.equal(await d.getByTestId('job').getAttribute('data-state'), 'done');
    await h.shot('restored');
    assert.equal(psql('SELECT (SELECT count(*) FROM small) || \' \' || (SELECT count(*) FROM big)', fresh), '2 1500000');
    assert.equal(psql('SELECT name FROM small WHERE id = 2', fresh), 'two');
    await d.getByTestId('backup-close').click();
  });
}));

test('a plain script with a shell command is refused by psql and runs nothing on this computer', { timeout: 120_000 }, h.withShots('pg-plain', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'bak pg' }).count())) return skip(t, 'the pg_dump test did not leave its tab open');
  await page.locator('[data-testid=session-tab]', { hasText: 'bak pg' }).click();
  const fresh = `${pg.database}_plain`;
  const marker = h.path('marker');
  const script = h.path('shell.sql');
  writeFileSync(script, `CREATE TABLE before_shell (id integer);\n\\! touch ${marker}\nCREATE TABLE after_shell (id integer);\n`);
  await withFreshDatabase(fresh, async () => {
    const d = await openTool('restore');
    await d.getByTestId('restore-format').selectOption('plain');
    await d.getByTestId('restore-database').fill(fresh);
    await d.getByTestId('backup-path').fill(script);
    await d.getByTestId('backup-go').click();
    await confirmRestore(fresh);
    await d.getByTestId('error-message').waitFor({ timeout: 60_000 });
    assert.equal(await d.getByTestId('error-message').textContent(),
      'This script runs psql commands (such as \\connect or \\!) that a restore does not run.');
    assert.equal(await d.getByTestId('backup-result').count(), 0);
    await h.shot('refused');
    assert.equal(existsSync(marker), false, 'the shell command did not run');
    // psql stops at the refused line: nothing after it ran either.
    assert.equal(psql("SELECT to_regclass('after_shell') IS NULL", fresh), 't');
    await d.getByTestId('backup-close').click();
  });
}));

test('a SQLite database on Production: back up, then restore behind the typed name', { timeout: 120_000 }, h.withShots('sqlite', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('prod.db');
  const copy = h.path('prod-copy.db');
  sqlite(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'before')");
  await h.saveSqlite('bak prod', db);
  const saved = (await h.command('list_connections', {})).body.connections.find((c) => c.name === 'bak prod');
  const marked = await h.command('save_connection', { draft: { ...saved, environment: 'Production', password: { action: 'keep' }, ssh_secrets: [] } });
  assert.ok(marked.ok, JSON.stringify(marked.body));
  await page.reload();
  await h.connect('bak prod');

  const d = await openTool('backup');
  assert.match(await d.getByTestId('backup-tools').textContent(), /no tool is needed/);
  assert.deepEqual(await d.getByTestId('backup-format').locator('option').evaluateAll((o) => o.map((x) => x.value)), ['file']);
  await d.getByTestId('backup-path').fill(copy);
  await d.getByTestId('backup-go').click();
  await d.getByTestId('backup-result-text').waitFor({ timeout: 30_000 });
  assert.match(await d.getByTestId('backup-result-text').textContent(), new RegExp(`^Backed up to ${copy}: `));
  assert.equal(sqlite(copy, 'SELECT v FROM t'), 'before');

  sqlite(db, "UPDATE t SET v = 'after'");
  await d.getByTestId('mode-restore').click();
  await d.getByTestId('backup-path').fill(copy);
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/restore_database')) sent.push(JSON.parse(r.postData())); });
  await d.getByTestId('backup-go').click();
  const confirm = page.getByTestId('confirm-dialog');
  await confirm.waitFor();
  assert.equal(await confirm.locator('h2').textContent(), 'Restore into main?');
  await h.shot('confirm');
  // The typed name must match before the restore can go.
  assert.equal(await confirm.getByTestId('confirm-run').isDisabled(), true);
  await confirm.getByTestId('confirm-typed').fill('bak');
  assert.equal(await confirm.getByTestId('confirm-run').isDisabled(), true);
  await confirm.getByTestId('confirm-typed').fill('bak prod');
  await confirm.getByTestId('confirm-run').click();
  await d.getByTestId('backup-result-text').waitFor({ timeout: 30_000 });
  assert.match(await d.getByTestId('backup-result-text').textContent(), new RegExp(`^Restored ${copy}: `));
  assert.equal(sent.length, 2);
  assert.equal(sent[0].confirmation, undefined);
  assert.deepEqual(sent[1].confirmation, { acknowledged: true, typed_name: 'bak prod' });
  await sleep(100);
  assert.equal(sqlite(db, 'SELECT v FROM t'), 'before');
  await d.getByTestId('backup-close').click();
}));
