// The key browser in Debian's Chromium against the real program in serve mode
// and the Redis of scripts/start-test-peers: keys listed under a pattern as a
// tree, a hash opened and a field edited, a 100,000-element list opened a page
// at a time, a TTL set, and a console command, each checked with redis-cli
// from outside the program.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/keys_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, skip, waitForText } from './harness.mjs';

const h = new Harness('keys');
const redis = process.env.ZV_REDIS_HOST
  ? { host: process.env.ZV_REDIS_HOST, port: process.env.ZV_REDIS_PORT, password: process.env.ZV_REDIS_PASSWORD }
  : null;
// Keys of this run's own under one prefix, so that nothing else on the server is listed or touched.
const prefix = `zvui${randomBytes(3).toString('hex')}`;
const LIST = 100_000;
let page;

/** redis-cli against the peer, the second client that checks what the program did. */
const cli = (...args) => execFileSync('redis-cli', ['-h', redis.host, '-p', redis.port, '--no-raw', ...args], {
  encoding: 'utf8', env: { ...process.env, REDISCLI_AUTH: redis.password },
}).trim();
const raw = (...args) => execFileSync('redis-cli', ['-h', redis.host, '-p', redis.port, '--raw', ...args], {
  encoding: 'utf8', env: { ...process.env, REDISCLI_AUTH: redis.password },
}).trim();

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(async () => {
  await h.close();
  if (redis) {
    try { raw('EVAL', "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do redis.call('DEL', k) end return 1", '0', `${prefix}:*`); } catch { /* the peer may be gone */ }
  }
});

const waitText = (locator, re, timeout = 20_000) => waitForText(locator, re, timeout);

test('key browser on Redis: tree, hash edit, a 100,000-element list in pages, TTL, console', { timeout: 120_000 }, h.withShots('redis', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!redis) return skip(t, 'no Redis peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  raw('HSET', `${prefix}:user:1`, 'name', 'Ann', 'city', 'Oslo');
  raw('SET', `${prefix}:user:2`, '{"name":"Bob","age":41}');
  raw('EVAL', `for i = 1, ${LIST} do redis.call('RPUSH', KEYS[1], 'item ' .. i) end return 1`, '1', `${prefix}:big`);
  assert.equal(raw('LLEN', `${prefix}:big`), String(LIST));

  // A saved Redis connection (its password in the keyring), opened.
  await h.saveConnection('redis', 'keys redis', {
    host: redis.host,
    port: redis.port,
    database: '0',
    password: redis.password,
    'ssl-mode': 'disable',
  });
  await h.connect('keys redis');
  const tab = h.visibleTab();
  // A key-value session opens on its keys; the editor's Keys button brings them back otherwise.
  if (await tab.getByTestId('open-keys').isVisible()) await tab.getByTestId('open-keys').click();
  const keys = tab.getByTestId('key-browser');
  await keys.waitFor();

  // Only this run's keys, as a tree by ":".
  await keys.getByTestId('keys-pattern').fill(`${prefix}:*`);
  await keys.getByTestId('keys-scan').click();
  const top = keys.locator(`[data-testid=key-folder][data-path="${prefix}"]`);
  await top.waitFor();
  await waitText(top, /3$/);
  await waitText(keys.getByTestId('keys-count'), /keys in db0 · 3 listed$/);
  // A key written by another client after the tree was read: the explorer's figure follows the browser's count.
  const dbKeys = tab.getByTestId('explorer').locator('[data-testid=tree-node][data-name="0"]').getByTestId('node-keys');
  const countOf = async (locator, re) => Number((await locator.textContent()).match(re)[1].replaceAll(',', ''));
  raw('SET', `${prefix}-late`, 'x');
  try {
    await keys.getByTestId('keys-scan').click();
    const counted = Number(raw('DBSIZE'));
    await waitText(keys.getByTestId('keys-count'), new RegExp(`^${counted.toLocaleString('en-US')} keys in db0`));
    await h.until(async () => (await countOf(dbKeys, /^([\d,]+) keys?$/)) === counted, `the explorer's db0 showing ${counted} keys, as the key browser`);
  } finally {
    raw('DEL', `${prefix}-late`);
  }
  await top.click();
  await keys.locator(`[data-testid=key-folder][data-path="${prefix}:user"]`).click();
  const leaves = keys.getByTestId('key-item');
  await h.until(async () => (await leaves.count()) === 3, 'three keys in the tree');
  assert.deepEqual((await leaves.evaluateAll((b) => b.map((x) => x.dataset.key))).sort(), [`${prefix}:big`, `${prefix}:user:1`, `${prefix}:user:2`]);
  await h.shot('tree');

  // The hash: its fields, one edited in place.
  await keys.locator(`[data-testid=key-item][data-key="${prefix}:user:1"]`).click();
  const view = keys.getByTestId('key-view');
  await waitText(view.getByTestId('key-details'), /^hash · no expiry · 2 fields/);
  const city = view.locator('[data-testid=value-row][data-field="city"]');
  await waitText(city, /Oslo/);
  await city.getByTestId('value-edit').click();
  await view.getByTestId('value-edit-input').fill('Bergen');
  await view.getByTestId('value-edit-save').click();
  await waitText(view.getByTestId('key-message'), /^Set the field city\.$/);
  await waitText(city, /Bergen/);
  assert.equal(raw('HGET', `${prefix}:user:1`, 'city'), 'Bergen');
  await h.shot('hash-edited');

  // A time to live: refused when it is not a time, then set and shown.
  await view.getByTestId('key-ttl').fill('soon');
  await view.getByTestId('key-set-ttl').click();
  await waitText(view.getByTestId('key-message'), /^Enter a time such as/);
  await view.getByTestId('key-ttl').fill('5m');
  await view.getByTestId('key-set-ttl').click();
  await waitText(view.getByTestId('key-message'), /^The key expires in 5 m 00 s\.$/);
  const ttl = Number(raw('TTL', `${prefix}:user:1`));
  assert.ok(ttl > 250 && ttl <= 300, `TTL ${ttl}`);
  await waitText(view.getByTestId('key-details'), /^hash · [45] m \d\d s/);
  // The tree shows it too, without a new scan.
  await waitText(keys.locator(`[data-testid=key-item][data-key="${prefix}:user:1"]`), /5 m 00 s$/);
  await h.shot('ttl');

  // The big list: the first page only, then the next one on demand.
  await keys.locator(`[data-testid=key-item][data-key="${prefix}:big"]`).click();
  await waitText(view.getByTestId('key-details'), /^list · no expiry · 100,000 elements/);
  const rows = view.getByTestId('value-row');
  await h.until(async () => (await rows.count()) > 0, 'the first page of the list');
  const first = await rows.count();
  assert.ok(first < LIST && first <= 1000, `elements drawn at first: ${first}`);
  assert.match(await rows.first().textContent(), /^0item 1/);
  await view.getByTestId('value-more').click();
  await h.until(async () => (await rows.count()) === 2 * first, 'the second page');
  assert.match(await rows.nth(first).textContent(), new RegExp(`^${first}item ${first + 1}`));
  await h.shot('list-paged');

  // An element of the second page set from the page reaches the server, and the pages read so far stay.
  const at = first + 5;
  const el = view.locator(`[data-testid=value-row][data-index="${at}"]`);
  await el.getByTestId('value-edit').click();
  await view.getByTestId('value-edit-input').fill('edited');
  await view.getByTestId('value-edit-save').click();
  await waitText(view.getByTestId('key-message'), new RegExp(`^Set element ${at}\\.$`));
  assert.equal(raw('LINDEX', `${prefix}:big`, String(at)), 'edited');
  await waitText(el, /edited/);
  assert.equal(await rows.count(), 2 * first);

  // The console: a command, its answer, and the line back with Up.
  const input = keys.getByTestId('console-input');
  await input.fill(`HGET ${prefix}:user:1 name`);
  await input.press('Enter');
  const reply = keys.getByTestId('console-reply').last();
  await waitText(reply, /Ann/);
  assert.doesNotMatch(await reply.getAttribute('class') ?? '', /error-text/);
  await input.fill(`LLEN ${prefix}:big`);
  await input.press('Enter');
  await waitText(keys.getByTestId('console-reply').last(), /100000/);
  await input.fill('NOSUCHCOMMAND x');
  await input.press('Enter');
  await h.until(async () => (await keys.getByTestId('console-reply').count()) === 3, 'the third answer');
  assert.match(await keys.getByTestId('console-reply').last().getAttribute('class') ?? '', /error-text/);
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'NOSUCHCOMMAND x');
  await h.shot('console');
}));

test('key browser on Redis: a key whose time to live passed leaves the list when opened or reloaded', { timeout: 120_000 }, h.withShots('redis-expired', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!redis) return skip(t, 'no Redis peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  const gone = `${prefix}:exp:opened`;
  const shown = `${prefix}:exp:shown`;
  const kept = `${prefix}:exp:kept`;
  for (const k of [gone, shown, kept]) raw('SET', k, 'v', 'EX', '600');
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'keys redis' }).count())) {
    await h.saveConnection('redis', 'keys redis expiry', {
      host: redis.host, port: redis.port, database: '0', password: redis.password, 'ssl-mode': 'disable',
    });
    await h.connect('keys redis expiry');
  } else {
    await page.locator('[data-testid=session-tab]', { hasText: 'keys redis' }).click();
  }
  const tab = h.visibleTab();
  if (await tab.getByTestId('open-keys').isVisible()) await tab.getByTestId('open-keys').click();
  const keys = tab.getByTestId('key-browser');
  await keys.getByTestId('keys-pattern').fill(`${prefix}:exp:*`);
  await keys.getByTestId('keys-scan').click();
  const item = (k) => keys.locator(`[data-testid=key-item][data-key="${k}"]`);
  const folder = keys.locator(`[data-testid=key-folder][data-path="${prefix}"]`);
  await folder.waitFor();
  if ((await folder.getAttribute('aria-expanded')) !== 'true') await folder.click();
  const sub = keys.locator(`[data-testid=key-folder][data-path="${prefix}:exp"]`);
  if ((await sub.getAttribute('aria-expanded')) !== 'true') await sub.click();
  for (const k of [gone, shown, kept]) await item(k).waitFor();

  // One shown before its time ran out, one never opened; both expire, seen from outside.
  await item(shown).click();
  await waitText(keys.getByTestId('key-details'), /^string · \d+ m \d\d s/);
  for (const k of [gone, shown]) raw('PEXPIRE', k, '1');
  await h.until(async () => raw('EXISTS', gone, shown) === '0', 'both keys expired on the server');

  await keys.getByTestId('key-view').getByTestId('key-reload').click();
  await item(shown).waitFor({ state: 'detached' });
  await waitText(keys.getByTestId('key-gone'), /^The key .*:exp:shown no longer exists: its time to live has passed/);
  await item(gone).click();
  await item(gone).waitFor({ state: 'detached' });
  await waitText(keys.getByTestId('key-gone'), /:exp:opened no longer exists/);
  assert.equal(await keys.getByTestId('error-box').count(), 0);
  await h.shot('expired');
  // The live key still opens.
  await item(kept).click();
  await waitText(keys.getByTestId('key-details'), /^string · /);
  assert.equal(await keys.getByTestId('key-gone').count(), 0);
}));
