// The monitor of an Oracle connection, in Debian's Chromium against the real
// program in serve mode on the fake client library of scripts/start-test-peers:
// a second session of the same saved connection, held open by the test as
// another client would, is listed by its SID with its running statement, the
// editor's own session is not, and on a Production connection the second
// session is ended after its name is typed; its next statement finds it gone.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/oracle_monitor_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, oracleFake, skip, unmet } from './harness.mjs';

const h = new Harness('oracle-monitor');
let page;

const ora = oracleFake();

before(async () => {
  if (!haveBinary() || !ora) return;
  await h.open();
  page = await h.start({ ZORVANTIS_ORACLE_CLIENT: ora.client });
});

after(() => h.close());

const tab = () => h.visibleTab();

/** The SID of a session, read by a statement of its own. */
async function sidOf(sessionId) {
  const r = await h.command('run_sql', { sessionId, sql: "SELECT SYS_CONTEXT('USERENV', 'SID') AS SID FROM dual" });
  assert.ok(r.ok, JSON.stringify(r.body));
  const value = r.body?.value?.outcomes?.[0]?.result?.rows?.[0]?.[0]?.value;
  assert.match(String(value), /^\d+$/, JSON.stringify(r.body));
  return Number(value);
}

test('Oracle monitor: another client\'s session is listed and ended after the typed name', { timeout: 120_000 }, h.withShots('oracle-monitor', async (t) => {
  if (unmet(t, !ora, 'no fake Oracle client library (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password');
  const name = 'ora prod';
  await h.saveConnection('oracle', name, {
    host: ora.host,
    port: ora.port,
    database: ora.service,
    user: ora.user,
    password: ora.password,
    'ssl-mode': 'disable',
    environment: 'Production',
  });
  await h.connect(name);

  // The other client: a session of its own, opened from outside the screen.
  const saved = (await h.command('list_connections', {})).body.connections.find((c) => c.name === name);
  const opened = await h.command('connect', { connectionId: saved.id });
  assert.ok(opened.ok, JSON.stringify(opened.body));
  const other = opened.body.session_id;
  const otherSid = await sidOf(other);
  // The editor's own session, as the server numbers it.
  await h.runScript("SELECT 'sid:' || SYS_CONTEXT('USERENV', 'SID') AS SID FROM dual");
  const cell = tab().getByTestId('result-grid').locator('td', { hasText: /^sid:\d+$/ }).first();
  await cell.waitFor({ state: 'attached' });
  const own = Number((await cell.textContent()).slice(4));

  await tab().getByTestId('open-monitor').click();
  const monitor = page.getByTestId('monitor');
  await monitor.waitFor();
  const row = monitor.locator(`[data-testid=monitor-process][data-pid="${otherSid}"]`);
  await h.until(async () => {
    if (await row.count()) return true;
    await monitor.getByTestId('monitor-refresh').click();
    return false;
  }, 'the other session in the monitor', 20_000);
  assert.match(await row.textContent(), new RegExp(ora.user));
  assert.equal(await monitor.locator(`[data-testid=monitor-process][data-pid="${own}"]`).count(), 0, 'the editor\'s own session is not listed');
  await h.shot('oracle-monitor-sessions');

  // Terminate on a Production connection asks for the name first.
  await row.getByTestId('process-terminate').click();
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getByTestId('confirm-run').isDisabled(), true, 'the name must be typed first');
  await dialog.getByTestId('confirm-typed').fill(name);
  await dialog.getByTestId('confirm-run').click();
  await monitor.getByTestId('monitor-message').filter({ hasText: `Terminated process ${otherSid}.` }).waitFor();
  await h.until(async () => (await row.count()) === 0, 'the ended session gone from the list');
  await h.shot('oracle-monitor-killed');
  await page.keyboard.press('Escape');
  await monitor.waitFor({ state: 'detached' });

  // The ended session's next statement says why: the server tells only the
  // first call after the kill (ORA-00028), every later one gets ORA-01012.
  const next = await h.command('run_sql', { sessionId: other, sql: 'SELECT 1 FROM dual' });
  assert.match(JSON.stringify(next.body), /"code":"ORA-00028"/);
  await h.command('disconnect', { sessionId: other });
}));
