// What a new user does in the first hour, in Debian's Chromium against the real
// program in serve mode and the peers of scripts/start-test-peers: a Redis
// connection left on the default TLS setting opens on the plain port, its
// toolbar offers what Redis has and its keys come in natural order; a SQLite
// result is sorted by a header click, one cell copies as its plain value and
// "Fetch all" reports the time of every page; the table grid fits its columns;
// a PostgreSQL tab survives a reload without leaving its connections behind.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/first_hour_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql, psqlBinary, skip, waitForText } from './harness.mjs';

const h = new Harness('first-hour');
const redis = process.env.ZV_REDIS_HOST
  ? { host: process.env.ZV_REDIS_HOST, port: process.env.ZV_REDIS_PORT, password: process.env.ZV_REDIS_PASSWORD }
  : null;
const prefix = `zvfh${randomBytes(3).toString('hex')}`;
const pg = pgPeer('zv_first');
let page;

const raw = (...args) => execFileSync('redis-cli', ['-h', redis.host, '-p', redis.port, '--raw', ...args], {
  encoding: 'utf8', env: { ...process.env, REDISCLI_AUTH: redis.password },
}).trim();

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) psql(pg, `CREATE DATABASE ${pg.database}`, 'postgres');
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psql(pg, `DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
  if (redis) {
    try { raw('EVAL', "for _, k in ipairs(redis.call('KEYS', ARGV[1])) do redis.call('DEL', k) end return 1", '0', `${prefix}:*`); } catch { /* the peer may be gone */ }
  }
});

const waitText = (locator, re, timeout = 20_000) => waitForText(locator, re, timeout);

test('Redis on the default TLS setting opens on the plain port; Redis tools only; keys in natural order', { timeout: 90_000 }, h.withShots('redis', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!redis) return skip(t, 'no Redis peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  for (const n of [10, 2, 1, 33, 9]) raw('SET', `${prefix}:user:${n}`, `v${n}`);
  raw('XADD', `${prefix}:events`, '1700000000123-0', 'kind', 'login');
  raw('EVAL', "redis.call('SET', KEYS[1], '\\255\\000\\001zv') return 1", '1', `${prefix}:blob`);

  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('redis');
  await page.getByTestId('conn-name').fill('first redis');
  await page.getByTestId('host').fill(redis.host);
  await page.getByTestId('port').fill(String(redis.port));
  await page.getByTestId('password').fill(redis.password);
  // The TLS setting is left as a new connection has it.
  assert.equal(await page.getByTestId('ssl-mode').inputValue(), 'prefer');
  // A new connection's connect time-out (the editor's default).
  const timeout = 10;
  await h.shot('editor');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('first redis').waitFor();

  // Opens (the plain-text fallback) rather than ending in a time-out; the bound is the connection's own.
  await h.connectionItem('first redis').locator('.conn-main').click();
  const started = Date.now();
  const tab = page.locator('[data-testid=session-tab]', { hasText: 'first redis' }).first();
  await tab.waitFor();
  await h.visibleTab().getByTestId('explorer').waitFor({ timeout: timeout * 1000 });
  const errors = page.getByTestId('error-message');
  if (await errors.count()) assert.fail(await errors.first().textContent());
  t.diagnostic(`opened in ${Date.now() - started} ms`);
  await h.shot('opened');

  const view = h.visibleTab();
  // The explorer lists the databases that hold keys, with their counts, not all sixteen.
  const explorer = view.getByTestId('explorer');
  const dbs = explorer.locator('[data-testid=tree-node][data-kind=database]');
  await dbs.first().waitFor();
  const listed = await dbs.evaluateAll((b) => b.map((x) => x.dataset.name));
  assert.ok(listed.includes('0') && listed.length < 16, `databases listed: ${listed}`);
  await waitText(explorer.locator('[data-testid=tree-node][data-name="0"] .node-rows'), /^[\d,]+ keys?$/);
  await waitText(explorer.getByTestId('tree-hidden-databases'), new RegExp(`^${16 - listed.length} empty databases? not listed; the key browser opens every one\.$`));
  assert.equal(await view.getByTestId('open-users').count(), 0, 'Users on Redis');
  assert.equal(await view.getByTestId('open-documents').count(), 0, 'Documents on Redis');
  assert.equal(await view.getByTestId('open-keys').count() + await view.getByTestId('key-browser').count() > 0, true, 'Keys on Redis');

  if (await view.getByTestId('open-keys').isVisible()) await view.getByTestId('open-keys').click();
  const keys = view.getByTestId('key-browser');
  await keys.waitFor();
  await keys.getByTestId('keys-pattern').fill(`${prefix}:*`);
  await keys.getByTestId('keys-scan').click();
  await keys.locator(`[data-testid=key-folder][data-path="${prefix}"]`).click();
  await keys.locator(`[data-testid=key-folder][data-path="${prefix}:user"]`).click();
  const leaves = keys.locator(`[data-testid=key-item][data-key^="${prefix}:user:"]`);
  await h.until(async () => (await leaves.count()) === 5, 'five keys in the tree');
  assert.deepEqual(await leaves.evaluateAll((b) => b.map((x) => x.dataset.key)), [1, 2, 9, 10, 33].map((n) => `${prefix}:user:${n}`));
  await h.shot('natural-order');

  // A stream entry's id reads as the time it was added; a binary string opens as hex.
  await keys.locator(`[data-testid=key-item][data-key="${prefix}:events"]`).click();
  await waitText(keys.getByTestId('stream-id').first(), /^2023-11-14 22:13:20\.123 UTC1700000000123-0$/);
  await keys.locator(`[data-testid=key-item][data-key^="${prefix}:blob"]`).click();
  await waitText(keys.getByTestId('string-value'), /^00000000  ff 00 01 7a 76 /);
  await h.shot('stream-and-bytes');

  // At 1024 px the value pane keeps a usable width beside the list.
  await page.setViewportSize({ width: 1024, height: 640 });
  await h.until(async () => ((await keys.getByTestId('key-view').boundingBox())?.width ?? 0) >= 300, 'a value pane 300 px wide at 1024 px');
  // The scan's controls keep to two rows beside it.
  const rows = await keys.getByRole('toolbar', { name: 'Key scan' }).evaluate((bar) => {
    // Controls of one row share their middle, whatever their heights.
    const middles = [...bar.children].map((c) => { const r = c.getBoundingClientRect(); return (r.top + r.bottom) / 2; }).sort((a, b) => a - b);
    return middles.filter((m, i) => i === 0 || m - middles[i - 1] > 8).length;
  });
  assert.ok(rows <= 2, `the key scan's controls on ${rows} rows at 1024 px`);
  // The pattern box shows its whole hint, not a cut word.
  const hint = await keys.getByTestId('keys-pattern').evaluate((input) => {
    const style = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = `${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { text: input.placeholder, needs: ctx.measureText(input.placeholder).width, room };
  });
  assert.ok(hint.needs <= hint.room, `the pattern's hint at 1024 px: ${JSON.stringify(hint)}`);
  await h.shot('keys-1024');
  await page.setViewportSize({ width: 1440, height: 900 });
}));

test('a SQLite result: header sort, single-cell copy, Fetch all with the time of every page', { timeout: 90_000 }, h.withShots('grid', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('first sqlite', h.path('first.db'));
  await h.connect('first sqlite');
  const tab = h.visibleTab();
  for (const tool of ['open-keys', 'open-documents', 'open-users', 'open-monitor']) {
    assert.equal(await tab.getByTestId(tool).count(), 0, `${tool} on SQLite`);
  }
  // A view opens to its columns like a table.
  await h.runScript('CREATE VIEW shown AS SELECT 1 AS one, \'x\' AS label');
  await tab.getByTestId('explorer').getByLabel('Refresh').click();
  const explorer = tab.getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-kind=view][data-name="shown"]').click();
  await h.until(async () => (await explorer.getByTestId('tree-column').count()) === 2, 'the view\'s two columns');
  assert.deepEqual(await explorer.locator('[data-testid=tree-column] .col-name').allTextContents(), ['one', 'label']);

  await h.runScript("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) SELECT x AS n, 'v' || x AS label, CASE WHEN x % 2 = 0 THEN 'say \"hi\", twice' END AS note FROM c");
  const grid = tab.getByTestId('result-grid');
  await grid.waitFor();
  await waitText(tab.getByTestId('row-status'), /loaded · more available/);

  // Everything: the status line gives the time of all pages with the first one's beside it.
  await tab.getByTestId('fetch-all').click();
  await waitText(tab.getByTestId('row-status'), /^3,000 rows · [\d,]+ ms in all \(first page [\d,]+ ms\)$/);
  await h.shot('fetched-all');

  // Where column n's header is: after the row numbers, inside its fitted width.
  const box = await grid.boundingBox();
  const widths = (await grid.getAttribute('data-widths')).split(',').map(Number);
  // The row numbers' column is about 44 px wide for 1,000-9,999 rows; every column is far wider than the error.
  const headerX = (col) => box.x + 44 + widths.slice(0, col).reduce((a, b) => a + b, 0) + widths[col] / 2;

  // A header click sorts by value (3000 before 999), a second the other way, a third restores the order.
  const x = headerX(0);
  await page.mouse.click(x, box.y + 14);
  assert.equal(await grid.getAttribute('data-sort'), '0:asc');
  await page.mouse.click(x, box.y + 14);
  assert.equal(await grid.getAttribute('data-sort'), '0:desc');
  await grid.locator('td', { hasText: /^v3000$/ }).first().waitFor({ state: 'attached' });
  assert.equal(await grid.locator('td', { hasText: /^v999$/ }).count(), 0, 'sorted as text');
  await h.shot('sorted');

  // One cell copies as its value alone: no header, no quotes.
  await page.mouse.click(headerX(2), box.y + 28 + 12);
  await page.keyboard.press('Control+C');
  let copied;
  await h.until(async () => (copied = await page.evaluate(() => navigator.clipboard.readText())) === 'say "hi", twice', 'the plain value on the clipboard').catch((e) => {
    e.message += `: ${JSON.stringify(copied)}`;
    throw e;
  });

  await page.mouse.click(x, box.y + 14);
  assert.equal(await grid.getAttribute('data-sort'), '');
}));

test('the table grid fits its columns, keeps a width the user drags, and fits it again on a double click at its edge', { timeout: 90_000 }, h.withShots('widths', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('widths.db');
  execFileSync('sqlite3', [db, `CREATE TABLE wide (id INTEGER PRIMARY KEY, note TEXT);
    INSERT INTO wide VALUES (1, 'a note long enough to want a wide column, surely'), (2, 'short');`]);
  await h.saveSqlite('widths', db);
  await h.connect('widths');
  const tab = h.visibleTab();
  const explorer = tab.getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  const openWide = async () => {
    await explorer.locator('[data-testid=tree-node][data-name="wide"]').dblclick();
    const grid = tab.locator('[data-testid=table-view][data-table="wide"]').getByTestId('table-grid');
    await grid.locator('td', { hasText: /^short$/ }).first().waitFor({ state: 'attached' });
    return grid;
  };
  const widthsOf = async (grid) => (await grid.getAttribute('data-widths')).split(',').map(Number);

  let grid = await openWide();
  await h.until(async () => { const [id, note] = await widthsOf(grid); return note > id && id < 160; }, 'columns fitted to their values');
  const fitted = await widthsOf(grid);
  await h.shot('fitted');

  // Dragging the id column's right edge widens it; the status keeps its sort (none).
  const box = await grid.boundingBox();
  const edge = box.x + 56 + fitted[0];
  await page.mouse.move(edge - 1, box.y + 14);
  await page.mouse.down();
  await page.mouse.move(edge + 60, box.y + 14, { steps: 5 });
  await page.mouse.up();
  await h.until(async () => (await widthsOf(grid))[0] > fitted[0] + 30, 'the dragged width');
  const dragged = (await widthsOf(grid))[0];

  // Closed and opened again, the table keeps it.
  await tab.locator('[data-testid=view-close][aria-label="Close wide"]').click();
  grid = await openWide();
  assert.equal((await widthsOf(grid))[0], dragged);

  // A double click on the edge fits the column again, without sorting it.
  await page.mouse.dblclick(box.x + 56 + dragged - 1, box.y + 14);
  await h.until(async () => { const w = (await widthsOf(grid))[0]; return w < dragged && w <= fitted[0] + 20; }, 'the column fitted again');
  assert.doesNotMatch(await tab.getByTestId('table-status').textContent(), /Sorted by/);
  await h.shot('refitted');
}));

test('PostgreSQL: a page reload closes the previous page\'s sessions, and a narrow explorer keeps the names', { timeout: 90_000 }, h.withShots('reload', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  // The program's connections to this run's own database, seen from a second client.
  const backends = () => Number(psql(pg, `SELECT count(*) FROM pg_stat_activity WHERE datname = '${pg.database}' AND pid <> pg_backend_pid()`, 'postgres'));
  await h.savePg(pg, 'first pg');
  await h.connect('first pg');
  await h.runScript('select 1 as warm');
  await h.visibleTab().getByTestId('result-grid').waitFor();
  const before = backends();
  assert.ok(before > 0, 'the session holds connections');

  const pgId = (await h.command('list_connections', {})).body.connections.find((c) => c.name === 'first pg').id;
  for (let i = 0; i < 2; i++) {
    // The tab is in the saved layout (written a moment after a change, and as the page goes).
    await h.until(async () => JSON.stringify((await h.command('get_ui_state', { key: 'workspace' })).body).includes(pgId), 'the tab in the saved layout');
    await page.reload();
    await page.locator('.brand').waitFor();
    await page.locator('[data-testid=session-tab]', { hasText: 'first pg' }).first().waitFor();
    await h.visibleTab().getByTestId('explorer').waitFor();
    await h.runScript('select 1 as warm');
    await h.visibleTab().getByTestId('result-grid').waitFor();
    // The old page's connections go; the new page's session holds what one session holds.
    await h.until(async () => backends() <= before, `at most ${before} connections after reload ${i + 1} (now ${backends()})`);
  }
  assert.equal(await page.locator('[data-testid=session-tab]', { hasText: 'first pg' }).count(), 1);
  await h.shot('reloaded');

  // A narrow explorer shows a table's name before its row estimate.
  psql(pg, "CREATE TABLE customer_orders_archive AS SELECT g AS id FROM generate_series(1, 123456) g; ANALYZE customer_orders_archive;");
  const explorer = h.visibleTab().getByTestId('explorer');
  await explorer.getByLabel('Refresh').click();
  const node = explorer.locator('[data-testid=tree-node][data-name="customer_orders_archive"]');
  const step = async (kind, name) => {
    const n = explorer.locator(`[data-testid=tree-node][data-kind=${kind}][data-name="${name}"]`);
    await n.waitFor();
    if ((await n.locator('xpath=..').getAttribute('aria-expanded')) !== 'true') await n.click();
  };
  await step('database', pg.database);
  await step('schema', 'public');
  await node.waitFor();
  await node.locator('.node-rows').waitFor();
  await explorer.evaluate((e) => { e.style.width = '240px'; e.parentElement.style.width = '240px'; });
  const name = node.locator('.node-name');
  await h.until(async () => name.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), 'the whole name shown');
  await h.shot('narrow-explorer');
}));
