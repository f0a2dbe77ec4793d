// What a user must read before acting stays on screen in a 1024×640 window
// with the connection list, the explorer and the assistant open: a session's
// statement beside its Cancel in the monitor, eight rows of a result under the
// editor, each column's Alter and Drop on the Structure page, the key
// browser's type filter whole. On PostgreSQL, dropping a key that a foreign
// key rests on names that foreign key before any SQL. A secret that
// connecting refuses is refused by Save under its field, and a refused connect
// names its connection and offers to edit it. The Snowflake and DynamoDB
// forms keep Test, Save and the status line in reach.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/small_window_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip, waitForCell } from './harness.mjs';

const h = new Harness('small-window');
const pg = pgPeer('zv_small');
const redis = process.env.ZV_REDIS_HOST
  ? { host: process.env.ZV_REDIS_HOST, port: process.env.ZV_REDIS_PORT, password: process.env.ZV_REDIS_PASSWORD }
  : null;
const SMALL = { width: 1024, height: 640 };
const WIDE = { width: 1440, height: 900 };
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
const tab = () => h.visibleTab();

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

/** The rows the visible buttons of `toolbar` sit on: a button whose middle is below the last row's bottom starts a new one. */
async function toolbarRows(toolbar) {
  return toolbar.evaluate((bar) => {
    const boxes = Array.from(bar.querySelectorAll('button')).filter((b) => b.offsetParent !== null)
      .map((b) => b.getBoundingClientRect()).sort((a, b) => a.top - b.top);
    let rows = 0;
    let bottom = -Infinity;
    for (const r of boxes) {
      if (r.top + r.height / 2 > bottom) { rows += 1; bottom = r.bottom; }
    }
    return rows;
  });
}

/** True when `locator` is whole inside the window and is itself the element at its middle (nothing covers it). */
async function inReach(locator) {
  const size = page.viewportSize();
  return locator.evaluate((e, { width, height }) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height && (hit === e || e.contains(hit));
  }, size);
}

/** Starts a statement from a second connection of its own; answers the child and its backend pid. */
async function startSleeper(appName, sql) {
  const child = spawn(psqlBinary, ['-X', '-q', '-c', sql,
    `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${pg.database} sslmode=require application_name=${appName}`], {
    env: { ...process.env, PGPASSWORD: pg.password, PGCONNECT_TIMEOUT: '10' }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let pid = '';
  await h.until(async () => {
    pid = psql(`SELECT pid FROM pg_stat_activity WHERE application_name = '${appName}' AND state = 'active'`);
    return pid !== '';
  }, 'the long statement to start', 30_000).catch((e) => { child.kill(); throw e; });
  return { child, pid: Number(pid) };
}

async function openFromExplorer(path, name) {
  const explorer = tab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of path) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${name}"]`);
  await view.waitFor();
  return view;
}

test('PostgreSQL at 1024×640: the monitor\'s statement, eight result rows beside the assistant, the Structure page\'s actions, a key\'s dependents', { timeout: 180_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE SCHEMA sales;
        CREATE TABLE sales.customers (id int PRIMARY KEY, name text NOT NULL, email text,
          region text DEFAULT 'a_region_whose_default_has_no_spaces_so_it_widens_the_table_past_the_window', note text);
        CREATE TABLE sales.orders (id int PRIMARY KEY, customer_id int REFERENCES sales.customers (id), total numeric(10,2));`);
  await page.setViewportSize(SMALL);
  try {
    await h.savePg(pg, 'small pg');
    await h.connect('small pg');
    assert.ok(await page.locator('.sidebar').isVisible(), 'the connection list is open');
    assert.ok(await tab().getByTestId('explorer').isVisible(), 'the explorer is open');

    h.step('the query tab with the assistant open');
    await tab().getByTestId('open-assistant').click();
    const assistant = tab().getByTestId('assistant-panel');
    await assistant.waitFor();
    for (const bar of await tab().locator('.query-view > .toolbar').all()) {
      assert.equal(await toolbarRows(bar), 1, `a toolbar of one row: ${await bar.getAttribute('aria-label')}`);
    }
    // The server's version reads whole: the product and its number, not a letter and an ellipsis.
    const version = tab().locator('.query-view > .toolbar .server');
    assert.match(await version.textContent(), /^PostgreSQL \d+\.\d+$/);
    assert.ok(await version.evaluate((e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= window.innerWidth),
      'the server version is not clipped');
    await h.setEditor("select g as n, 'row ' || g as label from generate_series(1, 50) g");
    await tab().getByTestId('run').click();
    const grid = tab().getByTestId('result-grid');
    await waitForCell(grid, /^row 1$/);
    const shown = await grid.evaluate((g, height) => {
      const r = g.getBoundingClientRect();
      // The grid's header is 28 px, each row 24 px.
      return Math.floor((Math.min(r.bottom, height) - r.top - 28) / 24);
    }, SMALL.height);
    assert.ok(shown >= 8, `${shown} result rows show`);
    const question = await assistant.getByTestId('ai-question').boundingBox();
    assert.ok(question && question.height >= 30 && question.y + question.height <= SMALL.height, `the question box is ${JSON.stringify(question)}`);
    assert.ok(await inReach(assistant.getByTestId('ai-review')), 'the assistant\'s Review is in reach');
    await h.shot('query-assistant');
    await assistant.getByTestId('ai-close').click();

    h.step('the monitor');
    const statement = 'select pg_sleep(60) /* small window probe */';
    const sleeper = await startSleeper(`zv_small_${randomBytes(3).toString('hex')}`, statement);
    try {
      await tab().getByTestId('open-monitor').click();
      const monitor = page.getByTestId('monitor');
      const row = monitor.locator(`[data-testid=monitor-process][data-pid="${sleeper.pid}"]`);
      await row.waitFor();
      const seen = await row.evaluate((tr) => {
        const code = tr.querySelector('[data-testid=process-query]');
        const cancel = tr.querySelector('[data-testid=process-cancel]').getBoundingClientRect();
        const box = tr.closest('.monitor-table');
        const range = document.createRange();
        range.setStart(code.firstChild, 0);
        range.setEnd(code.firstChild, 20);
        const r = range.getBoundingClientRect();
        const clip = code.getBoundingClientRect();
        const view = box.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          text: range.toString(),
          leftOfCancel: r.right <= cancel.left,
          unclipped: r.left >= clip.left && r.right <= clip.right + 0.5,
          inView: r.left >= view.left && r.right <= view.right && r.right <= window.innerWidth,
          uncovered: hit === code,
          scrolled: box.scrollLeft,
        };
      });
      assert.deepEqual(seen, { text: statement.slice(0, 20), leftOfCancel: true, unclipped: true, inView: true, uncovered: true, scrolled: 0 });
      // This program's own session: its Application cell reads whole, beside Cancel, not under it.
      const own = monitor.locator('[data-testid=monitor-process]', { has: page.getByTestId('process-own') }).first();
      const app = await own.evaluate((tr) => {
        const cell = tr.querySelector('[data-testid=process-application]');
        const text = cell.firstChild;
        const range = document.createRange();
        range.selectNodeContents(text);
        const r = range.getBoundingClientRect();
        const view = tr.closest('.monitor-table').getBoundingClientRect();
        const hit = document.elementFromPoint(r.right - 2, r.top + r.height / 2);
        return {
          text: range.toString().trim(),
          inView: r.left >= view.left && r.right <= view.right && r.right <= window.innerWidth,
          uncovered: hit === cell,
        };
      });
      assert.match(app.text, /^Zorvantis( \(\w+\))?$/);
      assert.deepEqual({ ...app, text: undefined }, { text: undefined, inView: true, uncovered: true }, `the Application cell ${app.text} in view`);
      await h.shot('monitor');
      await page.keyboard.press('Escape');
      await monitor.waitFor({ state: 'detached' });
    } finally {
      sleeper.child.kill();
    }

    h.step('the Structure page');
    const customers = await openFromExplorer([pg.database, 'sales'], 'customers');
    await customers.getByTestId('table-tab-structure').click();
    const structure = customers.getByTestId('structure');
    const first = structure.getByTestId('structure-column').first();
    await first.waitFor();
    assert.ok((await toolbarRows(structure.getByRole('toolbar', { name: 'Structure' }))) <= 2, 'the Structure toolbar takes at most two rows');
    for (const name of ['Alter', 'Drop']) {
      assert.ok(await inReach(first.getByRole('button', { name, exact: true })), `the first column's ${name} is in reach`);
    }
    // The key column's cell reads whole beside the pinned actions.
    const key = await first.evaluate((tr) => {
      const cell = tr.children[4];
      const range = document.createRange();
      range.selectNodeContents(cell);
      const r = range.getBoundingClientRect();
      return { text: range.toString(), uncovered: document.elementFromPoint(r.right - 1, r.top + r.height / 2) === cell };
    });
    assert.deepEqual(key, { text: 'PK', uncovered: true });
    await h.shot('structure');

    h.step('a key that a foreign key rests on');
    await structure.getByTestId('structure-constraint').filter({ hasText: /^customers_pkey / }).getByRole('button', { name: 'Drop' }).click();
    const dialog = page.getByTestId('schema-dialog');
    const dependents = dialog.getByTestId('schema-dependents');
    await dependents.waitFor();
    assert.equal(await dependents.textContent(), 'orders_customer_id_fkey on sales.orders depends on this key; drop it first.');
    assert.ok(await dialog.getByTestId('schema-preview').isDisabled(), 'no SQL is offered');
    assert.equal(await dialog.getByTestId('schema-script').count(), 0);
    assert.doesNotMatch(await dialog.textContent(), /cascade/i);
    await h.shot('key-dependents');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    h.step('the Structure toolbar at 1440×900');
    await page.setViewportSize(WIDE);
    await h.until(async () => (await toolbarRows(structure.getByRole('toolbar', { name: 'Structure' }))) === 1,
      'the Structure toolbar on one row at 1440 px');
  } finally {
    await page.setViewportSize(WIDE);
  }
}));

test('Redis at 1024×640: the key browser\'s type filter reads whole', { timeout: 90_000 }, h.withShots('keys', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!redis) return skip(t, 'no Redis peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  await page.setViewportSize(SMALL);
  try {
    await h.saveConnection('redis', 'small redis', { host: redis.host, port: redis.port, database: '0', password: redis.password, 'ssl-mode': 'disable' });
    await h.connect('small redis');
    if (await tab().getByTestId('open-keys').isVisible()) await tab().getByTestId('open-keys').click();
    const type = tab().getByTestId('key-browser').getByTestId('keys-type');
    await type.waitFor();
    const fit = await type.evaluate((select) => {
      const label = select.options[select.selectedIndex].text;
      // The label's own width in the select's font, against the room the select gives it beside its arrow.
      const probe = document.createElement('span');
      probe.style.font = getComputedStyle(select).font;
      probe.style.whiteSpace = 'pre';
      probe.textContent = label;
      document.body.append(probe);
      const needed = probe.getBoundingClientRect().width;
      probe.remove();
      const style = getComputedStyle(select);
      // Chromium draws the arrow in about 20 px at the right.
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
      return { label, fits: needed <= room };
    });
    assert.deepEqual(fit, { label: 'Any type', fits: true });
    await h.shot('keys');
  } finally {
    await page.setViewportSize(WIDE);
  }
}));

test('a refused secret is refused by Save under its field; a refused connect names its connection and offers to edit it', { timeout: 90_000 }, h.withShots('refusals', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  h.step('Save of a password holding a NUL');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('postgres');
  await page.getByTestId('conn-name').fill('NUL probe');
  await page.getByTestId('host').fill('127.0.0.1');
  await page.getByTestId('database').fill('app');
  await page.getByTestId('user').fill('app');
  await page.getByTestId('password').fill('pa\u0000ss');
  await page.getByTestId('save-connection').click();
  const under = page.getByTestId('password-error');
  await under.waitFor();
  assert.equal(await under.textContent(),
    'The password holds a NUL character, which cannot be sent: the connection was not opened. Type it again without that character.');
  assert.ok(await page.getByTestId('connection-editor').isVisible(), 'the form stays open');
  assert.equal(await h.connectionItem('NUL probe').count(), 0, 'nothing was saved');
  await h.shot('save-refused');
  await page.keyboard.press('Escape');
  await page.getByTestId('connection-editor').waitFor({ state: 'detached' });

  h.step('a refused connect');
  await h.saveSqlite('refusal sqlite', h.path('refusal.db'));
  await h.connect('refusal sqlite');
  const missing = h.path('no-such-folder/probe.duckdb');
  await h.saveConnection('duckdb', 'DuckDB probe', { 'file-path': missing });
  await h.connectionItem('DuckDB probe').locator('.conn-main').click();
  const notice = page.getByTestId('banner');
  await notice.waitFor();
  assert.equal(await notice.locator('span').first().textContent(), `DuckDB probe: The folder of ${missing} does not exist.`);
  await h.shot('connect-refused');
  await notice.getByTestId('banner-edit-connection').click();
  const editor = page.getByTestId('connection-editor');
  await editor.waitFor();
  assert.equal(await page.getByTestId('conn-name').inputValue(), 'DuckDB probe');
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });
  assert.equal(await notice.count(), 0, 'the notice went with the edit');

  h.step('the notice goes when another tab comes to the front');
  await h.connect('refusal sqlite');
  await h.connectionItem('DuckDB probe').locator('.conn-main').click();
  await notice.waitFor();
  await page.getByTestId('session-tab').first().click();
  await h.until(async () => (await notice.count()) === 0, 'the notice of the refused connect gone');
}));

test('at 1024×640 the tallest connection forms keep Test, Save and the status line in reach', { timeout: 90_000 }, h.withShots('forms', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await page.setViewportSize(SMALL);
  try {
    for (const engine of ['snowflake', 'dynamodb']) {
      await page.getByTestId('new-connection').click();
      await page.getByTestId('engine').selectOption(engine);
      const editor = page.getByTestId('connection-editor');
      for (const id of ['test-connection', 'save-connection']) {
        await h.until(() => inReach(editor.getByTestId(id)), `${engine}'s ${id} in reach`);
      }
      // A Test with the fields empty answers at once; its line is in reach too.
      await editor.getByTestId('test-connection').click();
      const status = editor.getByTestId('editor-status');
      await status.waitFor();
      await h.until(() => inReach(status), `${engine}'s status line in reach`);
      await h.shot(engine);
      await page.keyboard.press('Escape');
      await editor.waitFor({ state: 'detached' });
    }
  } finally {
    await page.setViewportSize(WIDE);
  }
}));
