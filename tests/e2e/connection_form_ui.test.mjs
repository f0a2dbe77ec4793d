// The connection editor of the real program in serve mode, as a new user
// meets it: the service kinds (DynamoDB, D1, Snowflake, libSQL) start with
// no host, the service's host as the example and the certificate checked;
// the TLS mode that may fall back to plain text is offered only for this
// machine; a Test that asks TLS of a plain HTTP server says so, a slow Test
// says it is running, and a Test answered by another kind of the family
// (the PostgreSQL peer tested as CockroachDB) names the kind it found.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/connection_form_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { Harness, haveBinary, binary, pgPeer, skip } from './harness.mjs';

const h = new Harness('connection-form');
let page;
let plain;
let silent;
const held = [];

const listen = (server) => new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server.address().port)));

before(async () => {
  if (!haveBinary()) return;
  // A plain HTTP server: a TLS hello is no request, and it answers 400.
  plain = createServer((_, res) => { res.writeHead(200); res.end('{}'); });
  // A server that takes the connection and never says a word.
  silent = createTcpServer((socket) => { held.push(socket); socket.on('error', () => {}); });
  await listen(plain);
  await listen(silent);
  await h.open();
  page = await h.start();
});

after(async () => {
  for (const s of held) s.destroy();
  plain?.close();
  silent?.close();
  await h.close();
});

const sslOptions = () => page.getByTestId('ssl-mode').locator('option').evaluateAll((os) => os.map((o) => o.value));

test('service kinds start with no host, their host as example and a checked certificate', { timeout: 90_000 }, h.withShots('service-kinds', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await page.getByTestId('new-connection').click();
  const cases = [
    ['dynamodb', /amazonaws\.com/], ['d1', /^api\.cloudflare\.com$/], ['snowflake', /snowflakecomputing\.com$/], ['libsql', /turso\.io$/],
  ];
  for (const [engine, example] of cases) {
    await page.getByTestId('engine').selectOption(engine);
    const host = page.getByTestId('host');
    assert.equal(await host.inputValue(), '', `${engine}: Host starts empty`);
    assert.match((await host.getAttribute('placeholder')) ?? '', example, `${engine}: the service's host as the example`);
    assert.equal(await page.getByTestId('ssl-mode').inputValue(), 'verify-full', `${engine}: the certificate is checked`);
    assert.ok(!(await sslOptions()).includes('prefer'), `${engine}: no fall-back to plain text without a host of this machine`);
    if (engine === 'dynamodb') await h.shot('dynamodb-new');
  }
  // DynamoDB Local on this machine may fall back; a cloud host may not, and leaves it.
  await page.getByTestId('engine').selectOption('dynamodb');
  await page.getByTestId('host').fill('localhost');
  assert.ok((await sslOptions()).includes('prefer'));
  await page.getByTestId('ssl-mode').selectOption('prefer');
  await page.getByTestId('host').fill('dynamodb.eu-west-1.amazonaws.com');
  assert.ok(!(await sslOptions()).includes('prefer'));
  assert.equal(await page.getByTestId('ssl-mode').inputValue(), 'verify-full');
  for (const local of ['127.0.0.1', '::1']) {
    await page.getByTestId('host').fill(local);
    assert.ok((await sslOptions()).includes('prefer'), `prefer offered for ${local}`);
  }
  // A database engine keeps its local default and its fall-back.
  await page.getByTestId('engine').selectOption('postgres');
  await page.getByTestId('host').fill('');
  await page.getByTestId('engine').selectOption('libsql');
  await page.getByTestId('engine').selectOption('postgres');
  assert.equal(await page.getByTestId('host').inputValue(), 'localhost');
  assert.ok((await sslOptions()).includes('prefer'));
  await page.getByRole('button', { name: 'Cancel' }).click();
}));

test('a Test that asks TLS of a plain HTTP server says so, and a slow Test says it runs', { timeout: 90_000 }, h.withShots('plain-http', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('libsql');
  await page.getByTestId('conn-name').fill('plain libsql');
  await page.getByTestId('host').fill('127.0.0.1');
  await page.getByTestId('ssl-mode').selectOption('require');
  const status = page.getByTestId('editor-status');
  for (const port of [plain.address().port, silent.address().port]) {
    await page.getByTestId('port').fill(String(port));
    await page.getByTestId('test-connection').click();
    if (port === silent.address().port) {
      // The silent server holds the Test for its connect time-out: the form says it runs.
      await page.getByTestId('editor-testing').waitFor();
      assert.equal((await page.getByTestId('test-connection').textContent())?.trim(), 'Testing…');
      await h.shot('testing');
    }
    await status.waitFor({ timeout: 60_000 });
    const text = (await status.textContent()) ?? '';
    assert.match(text, /The server did not answer the TLS handshake; it may serve plain HTTP\./, `port ${port}`);
    assert.doesNotMatch(text, /raise the timeout/);
    assert.equal(await page.getByTestId('editor-testing').count(), 0);
  }
  await h.shot('mismatch');
  await page.getByRole('button', { name: 'Cancel' }).click();
}));

test('a Test answered by another kind of the family names the kind it found', { timeout: 90_000 }, h.withShots('other-kind', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const pg = pgPeer('zv_kind');
  if (!pg) {
    if (process.env.ZV_REQUIRE_PEERS === '1') assert.fail('no PostgreSQL peer (scripts/start-test-peers)');
    return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  }
  await page.getByTestId('new-connection').click();
  const status = page.getByTestId('editor-status');
  for (const [engine, name, warned] of [['cockroachdb', 'CockroachDB', true], ['postgres', 'PostgreSQL', false]]) {
    await page.getByTestId('engine').selectOption(engine);
    await page.getByTestId('host').fill(pg.host);
    await page.getByTestId('port').fill(String(pg.port));
    await page.getByTestId('database').fill(process.env.ZV_PG_DATABASE ?? 'postgres');
    await page.getByTestId('user').fill(pg.user);
    await page.getByTestId('password').fill(pg.password);
    await page.getByTestId('ssl-mode').selectOption('prefer');
    await page.getByTestId('test-connection').click();
    await status.waitFor({ timeout: 60_000 });
    await h.until(async () => /Connected/.test((await status.textContent()) ?? ''), `${engine}: Connected`, 30_000);
    const text = (await status.textContent()) ?? '';
    if (warned) {
      assert.match(text, new RegExp(`This server reports PostgreSQL [0-9.]+, not ${name}\\.`));
      assert.equal(await status.getAttribute('data-warn'), 'yes');
      await h.shot('cockroach-is-postgres');
    } else {
      assert.doesNotMatch(text, /This server reports/);
    }
  }
  await page.getByRole('button', { name: 'Cancel' }).click();
}));

test('a Redis server tested as Valkey or Dragonfly names the kind it found', { timeout: 90_000 }, h.withShots('other-kind-redis', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!process.env.ZV_REDIS_HOST) {
    if (process.env.ZV_REQUIRE_PEERS === '1') assert.fail('no Redis peer (scripts/start-test-peers)');
    return skip(t, 'no Redis peer (scripts/start-test-peers)');
  }
  await page.getByTestId('new-connection').click();
  const status = page.getByTestId('editor-status');
  for (const [engine, name, warned] of [['valkey', 'Valkey', true], ['dragonfly', 'Dragonfly', true], ['redis', 'Redis', false]]) {
    await page.getByTestId('engine').selectOption(engine);
    await page.getByTestId('host').fill(process.env.ZV_REDIS_HOST);
    await page.getByTestId('port').fill(process.env.ZV_REDIS_PORT);
    await page.getByTestId('password').fill(process.env.ZV_REDIS_PASSWORD);
    await page.getByTestId('ssl-mode').selectOption('disable');
    await page.getByTestId('test-connection').click();
    await status.waitFor({ timeout: 60_000 });
    // The status of the kind before may still show: wait for this kind's own answer.
    const expected = warned ? new RegExp(`Connected.*This server reports Redis [0-9.]+, not ${name}\\.`, 's') : /^(?![\s\S]*This server reports)[\s\S]*Connected/;
    await h.until(async () => expected.test((await status.textContent()) ?? ''), `${engine}: ${expected}`, 30_000);
    assert.equal(await status.getAttribute('data-warn'), warned ? 'yes' : null);
  }
  await page.getByRole('button', { name: 'Cancel' }).click();
}));
