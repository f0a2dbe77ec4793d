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
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('monitor');
const pg = pgPeer('zv_mon');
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

const shot = (name) => h.shot(name);
const withShots = (name, body) => h.withShots(name, body);
const visibleTab = () => h.visibleTab();

/** Starts a long statement from a second connection of its own; answers the child and its backend pid. */
async function startSleeper(appName, sql = 'select pg_sleep(60)') {
  const child = spawn(psqlBinary, ['-X', '-q', '-c', sql,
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
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('e2e monitor sqlite', h.path('monitor.db'));
  await h.connect('e2e monitor sqlite');
  assert.equal(await visibleTab().getByTestId('open-monitor').count(), 0, 'a Monitor button on SQLite');
  await page.getByTestId('disconnect').first().click();
  await page.locator('[data-testid=session-tab]', { hasText: 'e2e monitor sqlite' }).waitFor({ state: 'detached' });
  // A page that believes the engine has a monitor is told otherwise by the back end.
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, capabilities: { ...body.capabilities, monitoring: true } }) });
  });
  await h.connect('e2e monitor sqlite');
  await page.unroute('**/__zv/ipc/connect');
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
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE big_one AS SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 20000) g; ANALYZE big_one;
        CREATE TABLE small_one (id int);`);

  const name = 'e2e monitor';
  await h.savePg(pg, name, 'Production');
  await h.connect(name);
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

test('monitor at 1024×640: a long query leaves Cancel and Terminate whole and in reach', { timeout: 120_000 }, withShots('small', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  await page.setViewportSize({ width: 1024, height: 640 });
  try {
    await h.savePg(pg, 'e2e monitor small');
    await h.connect('e2e monitor small');
    // A query text far wider than the dialog.
    const sleeper = await startSleeper(`zv_mon_wide_${randomBytes(3).toString('hex')}`,
      `select pg_sleep(60) as ${'a_very_long_column_name_'.repeat(12)}done`);
    try {
      await visibleTab().getByTestId('open-monitor').click();
      const monitor = page.getByTestId('monitor');
      const row = monitor.locator(`[data-testid=monitor-process][data-pid="${sleeper.pid}"]`);
      await row.waitFor();
      for (const [id, label] of [['process-cancel', 'Cancel'], ['process-terminate', 'Terminate']]) {
        const button = row.getByTestId(id);
        await button.scrollIntoViewIfNeeded();
        const b = await button.boundingBox();
        assert.ok(b && b.x >= 0 && b.y >= 0 && b.x + b.width <= 1024 && b.y + b.height <= 640, `${label} inside the window: ${JSON.stringify(b)}`);
        // Nothing covers it and its label is not cut: the point at its middle is the button, and its text fits.
        assert.ok(await button.evaluate((e) => {
          const r = e.getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('button') === e;
        }), `${label} is the element at its own middle`);
        const clip = await button.evaluate((e) => {
          const cell = e.closest('td').getBoundingClientRect();
          const table = e.closest('.monitor-table').getBoundingClientRect();
          const r = e.getBoundingClientRect();
          return { inCell: r.left >= cell.left && r.right <= cell.right + 0.5, inView: r.left >= table.left && r.right <= table.right + 0.5, fits: e.scrollWidth <= e.clientWidth };
        });
        assert.deepEqual(clip, { inCell: true, inView: true, fits: true }, label);
        assert.equal(await button.textContent(), label);
      }
      // The query keeps room for its heading and a readable start, whatever the other columns hold.
      const query = await monitor.locator('th.query').evaluate((e) => ({ text: e.textContent, fits: e.scrollWidth <= e.clientWidth }));
      assert.deepEqual(query, { text: 'Query', fits: true });
      const cell = await row.locator('td.query').boundingBox();
      assert.ok(cell && cell.width >= 150, `the query cell is ${JSON.stringify(cell)}`);
      await shot('small');
      await row.getByTestId('process-cancel').click();
      const confirm = page.getByTestId('confirm-dialog');
      const note = monitor.getByTestId('monitor-message').filter({ hasText: `Cancelled process ${sleeper.pid}.` });
      await Promise.race([confirm.waitFor(), note.waitFor()]);
      if (await confirm.count()) await confirm.getByTestId('confirm-run').click();
      await note.waitFor();
      assert.notEqual(await sleeper.exited, 0, 'the long statement was cancelled');
    } finally {
      sleeper.child.kill();
    }
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
}));
