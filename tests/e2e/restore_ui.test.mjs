// The last run's tabs opening again after a reload, in Debian's Chromium against
// the real program in serve mode: a tab the user opens while a slow one of the
// last run is still connecting stays in front when that one arrives.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/restore_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { connect as tcpConnect, createServer } from 'node:net';
import { Harness, haveBinary, binary, pgPeer, skip } from './harness.mjs';

const h = new Harness('restore');
let page;

// A TCP relay to the PostgreSQL peer that holds new connections while `holding`.
let holding = false;
const waiting = [];
const sockets = new Set();
const relay = createServer((client) => {
  sockets.add(client);
  client.on('error', () => {});
  const pass = () => {
    const up = tcpConnect(Number(process.env.ZV_PG_PORT), process.env.ZV_PG_HOST);
    sockets.add(up);
    up.on('error', () => client.destroy());
    client.pipe(up);
    up.pipe(client);
  };
  if (holding) waiting.push(pass);
  else pass();
});

before(async () => {
  if (!haveBinary()) return;
  await new Promise((done) => relay.listen(0, '127.0.0.1', done));
  await h.open();
  page = await h.start();
});

after(async () => {
  await h.close();
  for (const s of sockets) s.destroy();
  relay.close();
});

const selected = () => page.locator('[data-testid=session-tab][aria-selected=true]');

test('a tab opened while the last run\'s tabs are still connecting keeps the front', { timeout: 120_000 }, h.withShots('picked', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const pg = pgPeer('zv_restore');
  if (!pg) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');

  await h.savePg({ ...pg, host: '127.0.0.1', port: relay.address().port, database: 'postgres' }, 'restore slow');
  const file = h.path('picked.db');
  execFileSync('sqlite3', [file, 'CREATE TABLE t (id INTEGER PRIMARY KEY)']);
  await h.saveSqlite('restore picked', file);
  // Time enough for the held connect to outlast the other tab's opening on a loaded machine.
  const { connections } = (await h.command('list_connections', {})).body;
  const slow = connections.find((c) => c.name === 'restore slow');
  const longer = await h.command('save_connection', { draft: { ...slow, connect_timeout_secs: 60, password: { action: 'keep' }, ssh_secrets: [] } });
  assert.ok(longer.ok, JSON.stringify(longer.body));
  const slowId = slow.id;
  await h.connect('restore slow');
  await h.until(async () => JSON.stringify((await h.command('get_ui_state', { key: 'workspace' })).body).includes(slowId),
    'the slow tab in the saved layout', 60_000);

  holding = true;
  await page.reload();
  await h.until(async () => waiting.length > 0, 'the last run\'s tab connecting again', 60_000);
  await h.connect('restore picked');
  holding = false;
  for (const pass of waiting.splice(0)) pass();

  const tabs = page.locator('[data-testid=session-tab]');
  await h.until(async () => (await tabs.count()) === 2, 'the slow tab back in the strip', 60_000);
  await page.locator('[data-testid=session-tab]', { hasText: 'restore slow' }).waitFor();
  await h.shot('both-tabs');
  assert.match(await selected().textContent(), /restore picked/, 'the tab the user opened is still in front');
  assert.equal(await selected().count(), 1);
}));
