// A long export does not hold the window, in Debian's Chromium against the
// real program in serve mode on the ZV_PG_* and ZV_MARIADB_* servers of
// scripts/start-test-peers: a slow query's export is started, its dialog
// closed (by Close, by Escape) while the statement runs on the server, a
// SELECT runs in another tab meanwhile, and Cancel from the reopened job ends
// it within a second, saying what became of the partial file, with the
// statement gone from pg_stat_activity / the processlist within that second.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/job_strip_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('job-strip');
const pg = pgPeer('zv_jobstrip');
let page;

// The bound the user is promised for a cancel to be answered and to reach the server.
const kCancelBoundMs = 1000;

const maria = process.env.ZV_MARIADB_HOST
  ? { host: process.env.ZV_MARIADB_HOST, port: process.env.ZV_MARIADB_PORT, user: process.env.ZV_MARIADB_USER,
      password: process.env.ZV_MARIADB_PASSWORD, database: process.env.ZV_MARIADB_DATABASE, ca: process.env.ZV_MARIADB_CA }
  : null;

const mariadbCli = (sql) => execFileSync('mariadb', [`--host=${maria.host}`, `--port=${maria.port}`, `--user=${maria.user}`,
  `--ssl-ca=${maria.ca}`, '-N', '-B', '-e', sql, maria.database],
{ encoding: 'utf8', timeout: 20_000, env: { ...process.env, MYSQL_PWD: maria.password } }).trim();

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) psqlOn(pg, `CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psqlOn(pg, `DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

async function openTool(name) {
  await page.getByTestId('open-tools').click();
  await page.getByTestId(`tool-${name}`).click();
}

// Each engine's slow statement (a marker names it on the server) and how the server lists it.
const cases = [
  {
    name: 'PostgreSQL', shot: 'pg', close: 'button',
    ready: () => (pg && psqlBinary ? null : 'no PostgreSQL peer (scripts/start-test-peers)'),
    save: () => h.savePg(pg, 'Jobs pg'), connection: 'Jobs pg',
    sql: 'SELECT pg_sleep(20) AS zv_job_marker',
    select: 'SELECT 40 + 2 AS answer',
    running: () => Number(psqlOn(pg, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%zv_job_' || 'marker%' AND pid <> pg_backend_pid()")),
  },
  {
    name: 'MariaDB', shot: 'mariadb', close: 'Escape',
    ready: () => (maria ? null : 'no MariaDB peer (scripts/start-test-peers)'),
    save: () => h.saveConnection('mariadb', 'Jobs maria', {
      host: maria.host, port: maria.port, database: maria.database, user: maria.user, password: maria.password, 'ssl-mode': 'require',
    }),
    connection: 'Jobs maria',
    sql: 'SELECT SLEEP(20) AS zv_job_marker',
    select: 'SELECT 40 + 2 AS answer',
    running: () => Number(mariadbCli("SELECT count(*) FROM information_schema.processlist WHERE info LIKE CONCAT('%zv_job_', 'marker%') AND id <> CONNECTION_ID()")),
  },
];

for (const c of cases) {
  test(`${c.name}: an export's dialog closed while it runs, the window used, Cancel stops the statement on the server`, { timeout: 120_000 }, h.withShots(c.shot, async (t) => {
    if (!haveBinary()) return skip(t, `no program at ${binary}`);
    const lacking = c.ready();
    if (lacking) return skip(t, lacking);
    if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
    const file = h.path(`slow-${c.shot}.csv`);
    await c.save();
    await h.connect(c.connection);

    await openTool('export');
    const ex = page.getByTestId('export-dialog');
    await ex.getByTestId('export-source').selectOption('query');
    await ex.getByTestId('export-sql').fill(c.sql);
    await ex.getByTestId('export-path').fill(file);
    await ex.getByTestId('export-go').click();
    await h.until(async () => c.running() === 1, 'the export\'s statement running on the server', 15_000);

    // The dialog closes while the job runs; the job stays at the window's foot.
    if (c.close === 'button') await ex.getByTestId('export-close').click();
    else await h.press('Escape');
    await ex.waitFor({ state: 'detached' });
    const strip = page.getByTestId('job-strip');
    await strip.waitFor();
    assert.equal(await strip.getByTestId('job').getAttribute('data-state'), 'running');

    // Another tab of the connection runs a SELECT meanwhile.
    await h.connect(c.connection);
    await h.setEditor(c.select);
    await h.visibleTab().getByTestId('run').click();
    await h.visibleTab().getByTestId('result-grid').locator('td', { hasText: /^42$/ }).first().waitFor({ state: 'attached' });
    assert.equal(c.running(), 1, 'the export still runs');
    await h.shot('strip-running');

    // Cancel from the reopened dialog: answered, and gone from the server, within the bound.
    await strip.getByTestId('job-strip-show').click();
    await ex.waitFor();
    const clicked = Date.now();
    await ex.getByTestId('job-cancel').click();
    const said = ex.getByTestId('job-cancelled');
    await said.waitFor({ timeout: kCancelBoundMs });
    assert.match(await said.textContent(), /^The export was cancelled\. The partial file was removed; nothing was written to .*slow-.*\.csv\.$/);
    while (c.running() !== 0) {
      assert.ok(Date.now() - clicked < kCancelBoundMs, 'the statement still runs on the server after the cancel was answered');
      await sleep(50);
    }
    assert.equal(await ex.getByTestId('job').getAttribute('data-state'), 'ended');
    assert.equal(existsSync(file), false, 'no partial file is left');
    await h.shot('cancelled');

    // Closed again once the job ended, the dialog goes with its strip.
    await ex.getByTestId('export-close').click();
    await ex.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('job-strip').count(), 0);
  }));
}
