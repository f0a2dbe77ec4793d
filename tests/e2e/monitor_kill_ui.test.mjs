// Whose session the monitor ends, in Debian's Chromium against the real
// program in serve mode on the ZV_PG_* (and ZV_MARIADB_*) servers of scripts/start-test-peers:
// sessions show their application and client, the program's own sessions are
// marked and asked about twice before they are terminated, and anybody else's
// session is asked about once, named by pid, user, application and connection.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/monitor_kill_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('monitor-kill');
const pg = pgPeer('zv_monkill');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg) psql(`CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

/** A psql session of somebody else, running a long sleep,, named `appName`; answers the child and its backend pid. */
async function otherSession(appName) {
  const child = spawn(psqlBinary, ['-X', '-q', '-c', 'select pg_sleep(600)',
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
  throw new Error('the other session did not start');
}

const alive = (pid) => psql(`SELECT count(*) FROM pg_stat_activity WHERE pid = ${pid}`) === '1';

test('monitor with PostgreSQL: whose session is terminated', { timeout: 120_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');

  const name = 'Shop';
  await h.savePg(pg, name, 'Staging');
  await h.connect(name);
  await h.visibleTab().getByTestId('explorer').locator('[data-testid=tree-node]').first().waitFor();

  const own = psql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'Zorvantis' AND datname = current_database()`);
  assert.match(own, /^\d+$/, 'one query connection of the editor');
  const other = await otherSession('reporting-job');
  try {
    await h.visibleTab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const ownRow = monitor.locator(`[data-testid=monitor-process][data-pid="${own}"]`);
    const row = monitor.locator(`[data-testid=monitor-process][data-pid="${other.pid}"]`);
    await ownRow.waitFor();
    await row.waitFor();

    // Application and client of each session; only the program's own are marked.
    assert.match(await row.getByTestId('process-application').textContent(), /^reporting-job$/);
    assert.match(await row.getByTestId('process-client').textContent(), /^(127\.0\.0\.1|::1)/);
    assert.equal(await row.getByTestId('process-own').count(), 0);
    assert.match(await ownRow.getByTestId('process-application').textContent(), /^Zorvantis/);
    assert.equal(await ownRow.getByTestId('process-own').textContent(), 'this app · editor · Shop');

    // The query text sits on one line until expanded.
    const query = row.getByTestId('process-query');
    const oneLine = await query.evaluate((e) => getComputedStyle(e).whiteSpace);
    assert.equal(oneLine, 'nowrap');
    await row.getByTestId('process-query-expand').click();
    assert.equal(await query.evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
    assert.equal(await row.getByTestId('process-query-expand').getAttribute('aria-expanded'), 'true');
    await h.shot('sessions');

    // The program's own session: a second question that names it as such; declining it touches nothing.
    const dialog = page.getByTestId('confirm-dialog');
    await ownRow.getByTestId('process-terminate').click();
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(`Terminate process ${own}\\?`));
    await dialog.getByTestId('confirm-run').click();
    await dialog.filter({ hasText: "Terminate the program's own editor session of the tab “Shop”?" }).waitFor();
    assert.match(await dialog.textContent(), new RegExp(`pid ${own} is one of Zorvantis's own sessions: the editor connection of the tab “Shop”`));
    await h.shot('own-second-question');
    // Beside "Terminate", a dismissing "Cancel" would read as the act itself.
    assert.equal(await dialog.getByTestId('confirm-cancel').textContent(), 'Keep running');
    await dialog.getByTestId('confirm-cancel').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await monitor.getByTestId('monitor-message').textContent(), 'Nothing was done.');
    assert.ok(alive(own), 'the editor session lives on');
    await monitor.getByTestId('monitor-refresh').click();
    await ownRow.waitFor();

    // Somebody else's session: one question, worded by its target, and it ends.
    await row.getByTestId('process-terminate').click();
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.ok(text.includes(`pid ${other.pid} · user ${pg.user} · application reporting-job, seen through ${name} (PostgreSQL)`), text);
    await h.shot('other-question');
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: `Terminated process ${other.pid}.` }).waitFor();
    assert.equal(await dialog.count(), 0, 'asked only once');
    assert.notEqual(await other.exited, 0, 'the other session ended with an error');
    assert.ok(!alive(other.pid));
    assert.ok(alive(own));

    await page.keyboard.press('Escape');
    await monitor.waitFor({ state: 'detached' });
  } finally {
    other.child.kill();
  }
}));

/** The pids of the program's editor connections on the peer's database now. */
const editorPids = () => psql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'Zorvantis' AND datname = current_database()`)
  .split('\n').filter(Boolean).map(Number);

test('monitor with PostgreSQL: an own session names its tab', { timeout: 120_000 }, h.withShots('pg-tabs', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');

  const name = 'Orders';
  await h.savePg(pg, name, 'Staging');
  await h.connect(name);
  await h.connect(name);
  const tab = (label) => page.locator('[data-testid=session-tab]', { has: page.locator(`[data-testid=tab-label]:text-is("${label}")`) });
  await tab('Orders (2)').waitFor();
  assert.equal(await tab('Orders (2)').getAttribute('aria-selected'), 'true');

  // The second tab runs a long statement on its editor's connection.
  await h.runScript('SELECT pg_sleep(30)');
  let sleeper = '';
  await h.until(() => {
    sleeper = psql("SELECT pid FROM pg_stat_activity WHERE application_name = 'Zorvantis' AND state = 'active' AND query = 'SELECT pg_sleep(30)'");
    return /^\d+$/.test(sleeper);
  }, 'the second tab\'s statement to run');

  // A session the program holds for another window (a second client of the same program).
  const before = new Set(editorPids());
  const saved = (await h.command('list_connections', {})).body.connections.find((c) => c.name === name);
  const elsewhere = await h.command('connect', { connectionId: saved.id });
  assert.ok(elsewhere.ok, JSON.stringify(elsewhere.body));
  const [away] = editorPids().filter((p) => !before.has(p));
  assert.ok(away, 'the other window\'s editor connection');

  try {
    await tab('Orders (1)').locator('.tab-name').click();
    await h.visibleTab().getByTestId('open-monitor').click();
    const monitor = page.getByTestId('monitor');
    await monitor.waitFor();
    const row = (pid) => monitor.locator(`[data-testid=monitor-process][data-pid="${pid}"]`);
    await row(sleeper).waitFor();
    await row(away).waitFor();
    const badges = [
      [sleeper, 'this app · editor · Orders (2)'],
      [away, 'this app · editor · another window'],
    ];
    for (const [pid, badge] of badges) assert.equal(await row(pid).getByTestId('process-own').textContent(), badge, `pid ${pid}`);
    // The tab the monitor was opened from is named too.
    assert.ok(await monitor.locator('[data-testid=process-own][data-tab="Orders (1)"]').count() >= 1, 'a row of the first tab');
    await h.shot('own-tabs');

    // Terminate asks twice, both times naming the tab; declined, the statement runs on.
    const dialog = page.getByTestId('confirm-dialog');
    await row(sleeper).getByTestId('process-terminate').click();
    await dialog.filter({ hasText: 'It is the editor connection of the tab “Orders (2)”.' }).waitFor();
    await dialog.getByTestId('confirm-run').click();
    await dialog.filter({ hasText: "Terminate the program's own editor session of the tab “Orders (2)”?" }).waitFor();
    await h.shot('own-tab-second-question');
    await dialog.getByTestId('confirm-cancel').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await monitor.getByTestId('monitor-message').textContent(), 'Nothing was done.');

    // Cancel asks once, naming the tab, and stops the statement.
    await row(sleeper).getByTestId('process-cancel').click();
    await dialog.filter({ hasText: 'It is the editor connection of the tab “Orders (2)”.' }).waitFor();
    await dialog.getByTestId('confirm-run').click();
    await monitor.getByTestId('monitor-message').filter({ hasText: `Cancelled process ${sleeper}.` }).waitFor();
    await h.until(() => psql(`SELECT state FROM pg_stat_activity WHERE pid = ${sleeper}`) !== 'active', 'the statement to stop');

    await page.keyboard.press('Escape');
    await monitor.waitFor({ state: 'detached' });
  } finally {
    await h.command('disconnect', { sessionId: elsewhere.body.session_id });
  }
}));

const maria = process.env.ZV_MARIADB_HOST
  ? { host: process.env.ZV_MARIADB_HOST, port: process.env.ZV_MARIADB_PORT, user: process.env.ZV_MARIADB_USER,
      password: process.env.ZV_MARIADB_PASSWORD, database: process.env.ZV_MARIADB_DATABASE }
  : null;

test('monitor with MariaDB: the editor\'s own connection is marked and asked about twice', { timeout: 120_000 }, h.withShots('mariadb', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!maria) return skip(t, 'no MariaDB peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  await h.saveConnection('mariadb', 'Maria', {
    host: maria.host,
    port: maria.port,
    database: maria.database,
    user: maria.user,
    password: maria.password,
    'ssl-mode': 'require',
  });
  await h.connect('Maria');

  // The editor's connection id, as the server numbers it.
  await h.runScript("SELECT CONCAT('id:', CONNECTION_ID()) AS id");
  const cell = h.visibleTab().getByTestId('result-grid').locator('td', { hasText: /^id:\d+$/ }).first();
  await cell.waitFor({ state: 'attached' });
  const own = (await cell.textContent()).slice(3);

  await h.visibleTab().getByTestId('open-monitor').click();
  const monitor = page.getByTestId('monitor');
  const ownRow = monitor.locator(`[data-testid=monitor-process][data-pid="${own}"]`);
  await ownRow.waitFor();
  assert.match(await ownRow.getByTestId('process-application').textContent(), /^Zorvantisthis app · editor · Maria$/);
  assert.match(await ownRow.getByTestId('process-own').textContent(), /editor/);
  await h.shot('mariadb-sessions');

  const dialog = page.getByTestId('confirm-dialog');
  await ownRow.getByTestId('process-terminate').click();
  await dialog.waitFor();
  await dialog.getByTestId('confirm-run').click();
  await dialog.filter({ hasText: "Terminate the program's own editor session of the tab “Maria”?" }).waitFor();
  await dialog.getByTestId('confirm-cancel').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await monitor.getByTestId('monitor-message').textContent(), 'Nothing was done.');
  await page.keyboard.press('Escape');
  await monitor.waitFor({ state: 'detached' });

  // From a second tab the first tab's editor connection, which the server names no program for, is
  // still the program's own and names its tab.
  await h.connect('Maria');
  await h.visibleTab().getByTestId('open-monitor').click();
  await monitor.waitFor();
  await ownRow.waitFor();
  assert.equal(await ownRow.getByTestId('process-application').textContent(), 'Zorvantisthis app · editor · Maria (1)');
  await page.keyboard.press('Escape');
  await monitor.waitFor({ state: 'detached' });
}));
