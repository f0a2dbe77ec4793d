// The monitor screen in Debian's Chromium against the real program in serve
// mode: SQLite, which has no monitor, shows the back end's message; on the
// ZV_PG_* server of scripts/start-test-peers: the editor's own session, a
// second session's long statement marked and terminated after the typed-name
// confirmation, the server settings search and the largest tables.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/monitor_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core is a dev dependency of the front end.
const { chromium } = createRequire(join(root, 'web', 'package.json'))('playwright-core');
const binary = process.env.ZORVANTIS_BINARY ?? join(root, 'build', 'app', 'zorvantis');
const artifacts = process.env.ZV_TEST_ARTIFACTS ?? join(root, 'build', 'test-artifacts');
const pg = process.env.ZV_PG_HOST ? {
  host: process.env.ZV_PG_HOST,
  port: process.env.ZV_PG_PORT,
  user: process.env.ZV_PG_USER,
  password: process.env.ZV_PG_PASSWORD,
  // A database of this run's own, so that nothing else sees or changes its tables.
  database: `zv_mon_${randomBytes(4).toString('hex')}`,
} : null;
const psqlBinary = ['/usr/lib/postgresql/15/bin/psql', '/usr/bin/psql'].find((p) => existsSync(p));

let work, server, browser, page, stderr = '';

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

/** Runs SQL on the PostgreSQL peer from outside the program (a second connection); answers the rows' text. */
function psql(sql, database = pg.database) {
  return execFileSync(psqlBinary, ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql,
    `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${database} sslmode=require`], {
    encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password, PGCONNECT_TIMEOUT: '10' },
  }).trim();
}

before(async () => {
  if (!existsSync(binary)) return;
  work = mkdtempSync(join(tmpdir(), 'zv-mon-'));
  mkdirSync(artifacts, { recursive: true });
  const ready = join(work, 'ready.json');
  const env = { ...process.env, XDG_DATA_HOME: join(work, 'data') };
  // Saved passwords go to the peers' Secret Service when there is one.
  if (process.env.ZV_KEYRING_BUS) env.DBUS_SESSION_BUS_ADDRESS = process.env.ZV_KEYRING_BUS;
  server = spawn(binary, ['--serve', '--ready-file', ready], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  server.stderr.on('data', (d) => { stderr += d; });
  // The program writes the file once it accepts requests.
  for (let i = 0; i < 300 && !existsSync(ready); i++) {
    if (server.exitCode != null) break;
    await sleep(100);
  }
  assert.ok(existsSync(ready), `serve mode did not start:\n${stderr}`);
  let info;
  for (let i = 0; i < 20; i++) {
    try { info = JSON.parse(readFileSync(ready, 'utf8')); break; } catch { await sleep(50); }
  }
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
  page = await context.newPage();
  page.on('pageerror', (e) => { stderr += `\n[page] ${e.message}`; });
  await page.goto(`${info.url}/#token=${info.token}`);
  if (pg) psql(`CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode == null) {
    server.kill('SIGTERM');
    await new Promise((ok) => server.once('exit', ok));
  }
  if (work) rmSync(work, { recursive: true, force: true });
  if (pg) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

const shot = (name) => page.screenshot({ path: join(artifacts, `e2e-monitor-${name}.png`) });

/** A test body that leaves a screenshot and the page's errors behind when it fails. */
const withShots = (name, body) => async (t) => {
  try {
    await body(t);
  } catch (e) {
    await shot(`failed-${name}`).catch(() => {});
    if (stderr.includes('[page]')) e.message += `\n${stderr.slice(stderr.indexOf('[page]'))}`;
    throw e;
  }
};

const visibleTab = () => page.locator('.tab-page:not([hidden])');

/** Starts a long statement from a second connection of its own; answers the child and its backend pid. */
async function startSleeper(appName) {
  const child = spawn(psqlBinary, ['-X', '-q', '-c', 'select pg_sleep(60)',
    `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${pg.database} sslmode=require application_name=${appName}`], {
    env: { ...process.env, PGPASSWORD: pg.password, PGCONNECT_TIMEOUT: '10' }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((ok) => child.once('exit', (code) => ok(code)));
  for (let i = 0; i < 100; i++) {
    const pid = psql(`SELECT pid FROM pg_stat_activity WHERE application_name = '${appName}' AND state = 'active'`);
    if (pid) return { child, exited, pid: Number(pid) };
    await sleep(100);
  }
  child.kill();
  throw new Error('the long statement did not start');
}

test('monitor with SQLite: an engine without a monitor says so', { timeout: 60_000 }, withShots('sqlite', async (t) => {
  if (!existsSync(binary)) return t.skip(`no program at ${binary}`);
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('sqlite');
  await page.getByTestId('conn-name').fill('e2e monitor sqlite');
  await page.getByTestId('file-path').fill(join(work, 'monitor.db'));
  await page.getByTestId('save-connection').click();
  const item = page.locator('[data-testid=connection-item][data-name="e2e monitor sqlite"]');
  await item.waitFor();
  await item.locator('.conn-main').click();
  await page.locator('[data-testid=session-tab]', { hasText: 'e2e monitor sqlite' }).waitFor();
  await visibleTab().getByTestId('open-monitor').click();
  const note = page.getByTestId('monitor').getByTestId('monitor-unsupported');
  await note.waitFor();
  assert.equal(await note.textContent(), 'Monitoring is not available for this engine.');
  assert.equal(await page.getByTestId('monitor-process').count(), 0);
  await page.keyboard.press('Escape');
  await page.getByTestId('monitor').waitFor({ state: 'detached' });
  await page.getByTestId('disconnect').first().click();
  await page.locator('[data-testid=session-tab]', { hasText: 'e2e monitor sqlite' }).waitFor({ state: 'detached' });
}));

test('monitor with PostgreSQL: own session, a long query terminated after the typed name, settings, largest tables', { timeout: 120_000 }, withShots('pg', async (t) => {
  if (!existsSync(binary)) return t.skip(`no program at ${binary}`);
  if (!pg || !psqlBinary) return t.skip('no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return t.skip('no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE big_one AS SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 20000) g; ANALYZE big_one;
        CREATE TABLE small_one (id int);`);

  const name = 'e2e monitor';
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('postgres');
  await page.getByTestId('conn-name').fill(name);
  await page.getByTestId('host').fill(pg.host);
  await page.getByTestId('port').fill(String(pg.port));
  await page.getByTestId('database').fill(pg.database);
  await page.getByTestId('user').fill(pg.user);
  await page.getByTestId('password').fill(pg.password);
  await page.getByTestId('ssl-mode').selectOption('prefer');
  await page.getByTestId('environment').selectOption('Production');
  await page.getByTestId('save-connection').click();
  const item = page.locator(`[data-testid=connection-item][data-name="${name}"]`);
  await item.waitFor();
  await item.locator('.conn-main').click();
  await page.locator('[data-testid=session-tab]', { hasText: name }).waitFor();
  await visibleTab().getByTestId('explorer').locator('[data-testid=tree-node]').first().waitFor();

  // The editor's own query connection, as the server sees it.
  const own = psql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'Zorvantis' AND datname = current_database()`);
  assert.match(own, /^\d+$/, 'one query connection of the editor');
  const sleeper = await startSleeper(`zv_mon_sleeper_${randomBytes(3).toString('hex')}`);
  try {
    await visibleTab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const ownRow = monitor.locator(`[data-testid=monitor-process][data-pid="${own}"]`);
    await ownRow.waitFor();
    const row = monitor.locator(`[data-testid=monitor-process][data-pid="${sleeper.pid}"]`);
    await row.waitFor();
    assert.match(await row.getByTestId('process-query').textContent(), /pg_sleep\(60\)/);
    assert.match(await monitor.getByTestId('monitor-counters').textContent(), /Connections \d+ \/ \d+/);

    // Refreshing every 2 s: past the 5 s threshold the statement is marked long-running.
    await monitor.getByTestId('monitor-interval').selectOption('2000');
    await page.waitForFunction((pid) => document.querySelector(`[data-testid=monitor-process][data-pid="${pid}"]`)?.classList.contains('long'),
      sleeper.pid, { timeout: 20_000 });
    await shot('sessions');

    // On Production, terminating needs the connection's name typed; cancelling the dialog touches nothing.
    await row.getByTestId('process-terminate').click();
    const dialog = page.getByTestId('confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(`Terminate process ${sleeper.pid}\\?`));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await monitor.isVisible(), 'Escape closed only the confirmation');
    assert.equal(await monitor.getByTestId('monitor-message').textContent(), 'Nothing was done.');
    assert.equal(psql(`SELECT count(*) FROM pg_stat_activity WHERE pid = ${sleeper.pid}`), '1');

    await row.getByTestId('process-terminate').click();
    await dialog.waitFor();
    const go = dialog.getByTestId('confirm-run');
    assert.ok(await go.isDisabled(), 'not before the name is typed');
    await dialog.getByTestId('confirm-typed').fill(name);
    await shot('terminate-confirm');
    await go.click();
    await monitor.getByTestId('monitor-message').filter({ hasText: `Terminated process ${sleeper.pid}.` }).waitFor();
    await row.waitFor({ state: 'detached', timeout: 15_000 });
    assert.notEqual(await sleeper.exited, 0, 'the long statement ended with an error');
    assert.ok(await ownRow.isVisible(), 'the editor session is still there');

    // Server settings, searched by the server.
    await monitor.getByTestId('monitor-interval').selectOption('0');
    await monitor.getByTestId('monitor-tab-settings').click();
    await monitor.getByTestId('setting-row').first().waitFor();
    const all = await monitor.getByTestId('setting-row').count();
    await monitor.getByTestId('settings-search').fill('work_mem');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=setting-row]').length < n, all, { timeout: 10_000 });
    assert.equal(await monitor.locator('[data-testid=setting-row] td:first-child', { hasText: /^work_mem$/ }).count(), 1);
    await shot('settings');

    // Largest tables: the big one first.
    await monitor.getByTestId('monitor-tab-tables').click();
    const first = monitor.getByTestId('largest-table').first();
    await first.waitFor();
    assert.match(await first.textContent(), /^public\.big_one/);
    await shot('tables');

    await page.keyboard.press('Escape');
    await monitor.waitFor({ state: 'detached' });
  } finally {
    sleeper.child.kill();
  }
}));
