// Data compare and schema diff in Debian's Chromium against the real program
// in serve mode: a table of the ZV_PG_* server of scripts/start-test-peers
// compared with a SQLite copy that differs, the differing rows by kind with
// the changed cells marked, the sync script shown and saved, applied to
// SQLite and compared again with no differences left (checked with sqlite3
// from outside the program); two PostgreSQL schemas diffed with their
// statements per table.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/compare_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip } from './harness.mjs';

const h = new Harness('compare');
const pg = pgPeer('zv_cmp');
let page;
const psql = (sql, database) => psqlOn(pg, sql, database);
const sqlite = (file, sql) => execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
  if (pg && psqlBinary) {
    psql(`CREATE DATABASE ${pg.database}`, 'postgres');
    psql(`CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, qty integer);
          INSERT INTO items SELECT i, 'item ' || i, i FROM generate_series(1, 50) i;
          CREATE SCHEMA other;
          CREATE TABLE other.items (id integer PRIMARY KEY, name varchar(20), old_col text);
          CREATE TABLE other.gone (id integer PRIMARY KEY);
          CREATE TABLE codes (id integer PRIMARY KEY, code varchar(5), n bigint);
          CREATE TABLE other.codes (id integer PRIMARY KEY, code varchar(40), n integer)`);
  }
});

after(async () => {
  await h.close();
  if (pg && psqlBinary) {
    try { psql(`DROP DATABASE IF EXISTS ${pg.database} WITH (FORCE)`, 'postgres'); } catch { /* the peer may be gone */ }
  }
});

async function openTool(name, testid) {
  await page.getByTestId('open-tools').click();
  await page.getByTestId(`tool-${name}`).click();
  const d = page.getByTestId(testid);
  await d.waitFor();
  return d;
}

async function chooseSide(d, side, connection, table) {
  await d.getByTestId(`${side}-connection`).selectOption({ label: connection });
  if (table != null) await d.getByTestId(`${side}-table`).fill(table);
}

const count = async (d, kind) => Number(await d.getByTestId(`count-${kind}`).getAttribute('data-count'));

test('compare a PostgreSQL table with SQLite, see the differing rows, apply, and compare again with none left', { timeout: 180_000 }, h.withShots('data', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  const db = h.path('items.db');
  // 43 rows alike, 2 changed, 5 missing, 2 extra.
  sqlite(db, `CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45) INSERT INTO items SELECT i, 'item ' || i, i FROM n;
    UPDATE items SET name = 'changed' WHERE id = 3; UPDATE items SET qty = 700 WHERE id = 7;
    INSERT INTO items VALUES (100, 'extra', 1), (101, 'extra too', NULL);`);
  await h.savePg(pg, 'cmp pg');
  await h.saveSqlite('cmp sqlite', db);

  const d = await openTool('compare', 'compare-dialog');
  await chooseSide(d, 'source', 'cmp pg', 'items');
  assert.equal(await d.getByTestId('source-database').inputValue(), pg.database);
  assert.equal(await d.getByTestId('source-schema').inputValue(), 'public');
  await chooseSide(d, 'target', 'cmp sqlite', 'items');
  assert.equal(await d.getByTestId('target-database').inputValue(), 'main');
  await d.getByTestId('compare-plan').click();
  await d.getByTestId('compare-plan-view').waitFor({ timeout: 30_000 });
  assert.deepEqual(await d.getByTestId('plan-column').evaluateAll((rows) => rows.map((r) => [r.dataset.name, r.dataset.key])),
    [['id', 'yes'], ['name', 'no'], ['qty', 'no']]);
  await h.shot('plan');

  await d.getByTestId('compare-run').click();
  await d.getByTestId('compare-result').waitFor({ timeout: 60_000 });
  assert.equal(await d.getByTestId('job').getAttribute('data-state'), 'done');
  assert.deepEqual([await count(d, 'identical'), await count(d, 'only_in_source'), await count(d, 'only_in_target'), await count(d, 'different')], [43, 5, 2, 2]);
  await d.getByTestId('count-different').click();
  const rows = d.getByTestId('diff-row');
  assert.equal(await rows.count(), 2);
  const marked = await rows.evaluateAll((trs) => trs.map((tr) => Array.from(tr.querySelectorAll('[data-testid=diff-cell]'), (c) => c.dataset.changed)));
  assert.deepEqual(marked, [['no', 'yes', 'no'], ['no', 'no', 'yes']]);
  assert.equal(await rows.nth(0).getByTestId('diff-target').textContent(), 'target: changed');
  await h.shot('different');
  await d.getByTestId('count-only_in_target').click();
  assert.deepEqual(await d.getByTestId('diff-row').evaluateAll((trs) => trs.map((tr) => tr.querySelector('[data-testid=diff-cell]').textContent)), ['100', '101']);

  await d.getByTestId('sync-show').click();
  await d.getByTestId('sync-script').waitFor();
  const script = await d.getByTestId('sync-script').textContent();
  assert.match(script, /^-- Makes .+ match /);
  assert.ok(script.indexOf('DELETE') < script.indexOf('UPDATE') && script.indexOf('UPDATE') < script.indexOf('INSERT'), 'deletes, then updates, then inserts');
  const file = h.path('sync.sql');
  await d.getByTestId('sync-path').fill(file);
  await d.getByTestId('sync-save').click();
  await d.getByTestId('sync-note').waitFor();
  assert.match(await d.getByTestId('sync-note').textContent(), /^Saved \d+ statements to /);
  assert.equal(readFileSync(file, 'utf8'), script);

  await d.getByTestId('sync-apply').click();
  // Deleting rows may ask first, as the settings say.
  const confirm = page.getByTestId('confirm-dialog');
  const result = d.getByTestId('apply-result');
  await Promise.race([confirm.waitFor({ timeout: 30_000 }), result.waitFor({ timeout: 30_000 })]);
  if (await confirm.count()) {
    assert.match(await confirm.textContent(), /Deletes 2 rows from items\./);
    await h.shot('confirm');
    await confirm.getByTestId('confirm-run').click();
  }
  await result.waitFor({ timeout: 60_000 });
  assert.match(await result.textContent(), /^Applied: 5 inserted, 2 updated, 2 deleted in /);
  assert.equal(sqlite(db, "SELECT count(*), sum(id), group_concat(name, '|') FILTER (WHERE id IN (3, 7)), sum(qty) FROM items"),
    `50|1275|item 3|item 7|1275`);

  await d.getByTestId('compare-run').click();
  await d.getByTestId('compare-result').and(page.locator('[data-same=yes]')).waitFor({ timeout: 60_000 });
  assert.deepEqual([await count(d, 'identical'), await count(d, 'only_in_source'), await count(d, 'only_in_target'), await count(d, 'different')], [50, 0, 0, 0]);
  assert.equal(await d.getByTestId('examples-note').textContent(), 'The tables hold the same rows.');
  assert.equal(await d.getByTestId('sync-apply').count(), 0);
  await h.shot('same');
  await d.getByTestId('compare-close').click();
}));

test('schema diff of two PostgreSQL schemas: differences and statements per table', { timeout: 120_000 }, h.withShots('schema', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  if (!(await h.connectionItem('cmp pg').count())) await h.savePg(pg, 'cmp pg');
  // With the connection open, its databases and schemas are offered in the form.
  await h.connect('cmp pg');
  const d = await openTool('schema-diff', 'schema-diff-dialog');
  // The source starts on the active tab's connection and database.
  assert.equal(await d.getByTestId('source-connection').locator('option:checked').textContent(), 'cmp pg');
  assert.equal(await d.getByTestId('source-database').inputValue(), pg.database);
  await chooseSide(d, 'source', 'cmp pg', null);
  await chooseSide(d, 'target', 'cmp pg', null);
  const offered = (list) => d.getByTestId(list).locator('option').evaluateAll((os) => os.map((o) => o.value));
  await h.until(async () => (await offered('target-schema-list')).includes('other'), 'the schemas offered');
  assert.ok((await offered('target-schema-list')).includes('public'));
  await h.until(async () => (await offered('target-database-list')).includes(pg.database), 'the databases offered');
  await d.getByTestId('target-schema').fill('other');
  await d.getByTestId('diff-run').click();
  await d.getByTestId('diff-result').waitFor({ timeout: 60_000 });
  assert.match(await d.getByTestId('diff-summary').textContent(), /differences? in 3 tables/);
  const items = d.locator('[data-testid=diff-table][data-table=items]');
  const kinds = await items.getByTestId('diff-item').evaluateAll((li) => li.map((x) => `${x.dataset.change} ${x.dataset.kind}`));
  assert.ok(kinds.includes('added column'), `qty is added: ${kinds}`);
  assert.ok(kinds.includes('removed column'), `old_col is removed: ${kinds}`);
  assert.match(await items.getByTestId('diff-statements').textContent(), /ALTER TABLE/);
  assert.equal(await d.locator('[data-testid=diff-table][data-table=gone]').getAttribute('data-change'), 'removed');
  assert.match(await d.locator('[data-testid=diff-table][data-table=gone]').getByTestId('diff-statements').textContent(), /DROP TABLE/);
  // What loses data in the target is marked, and only that: the dropped table and column, the shorter text; not the added column or the wider integer.
  const marked = async (table) => Object.fromEntries(await d.locator(`[data-testid=diff-table][data-table=${table}] [data-testid=diff-statement]`)
    .evaluateAll((ss) => ss.map((x) => [x.textContent.replace(/^\s*-- Loses data: [^\n]*\n/, '').trim(), x.dataset.loss])));
  const gone = await marked('gone');
  assert.deepEqual(Object.values(gone), ['yes'], JSON.stringify(gone));
  const onItems = await marked('items');
  for (const [st, loss] of Object.entries(onItems)) assert.equal(loss, /old_col/.test(st) && /DROP/i.test(st) ? 'yes' : 'no', `${st}: ${loss}`);
  const onCodes = await marked('codes');
  for (const [st, loss] of Object.entries(onCodes)) assert.equal(loss, /"code"/.test(st) && /TYPE/i.test(st) ? 'yes' : 'no', `${st}: ${loss}`);
  assert.ok(Object.values(onCodes).includes('yes'), `the shorter code is marked: ${JSON.stringify(onCodes)}`);
  assert.match(await d.locator('[data-testid=diff-table][data-table=codes] [data-testid=diff-item][data-loss=yes]').textContent(), /code.*character varying\(40\) → character varying\(5\).*loses data/);
  // The script itself, shown and saved, carries no marks.
  assert.doesNotMatch(await d.getByTestId('diff-sql').textContent(), /Loses data/);
  await h.shot('diff');
  const file = h.path('schema.sql');
  await d.getByTestId('diff-path').fill(file);
  await d.getByTestId('diff-save').click();
  await d.getByTestId('diff-note').waitFor();
  assert.equal(readFileSync(file, 'utf8'), await d.getByTestId('diff-sql').textContent());
  await d.getByTestId('diff-close').click();
}));

test('with played answers: a cancelled compare, a script too big to show, an apply behind the typed name', { timeout: 120_000 }, h.withShots('played', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('played a', h.path('a.db'));
  await h.saveSqlite('played b', h.path('b.db'));
  const reply = (route, body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const error = (kind, message) => ({ kind, code: null, message, detail: null, hint: null, action: null, position: null });
  const calls = [];
  let release = null;
  const plan = {
    columns: [{ name: 'id', target_name: 'id', source_type: 'INTEGER', target_type: 'INTEGER', key: true, compared: true, type_mismatch: false, synced: true },
      { name: 'v', target_name: 'v', source_type: 'TEXT', target_type: 'TEXT', key: false, compared: true, type_mismatch: false, synced: true }],
    key_source: 'primary', only_in_source: [], only_in_target: [],
  };
  const answer = { compare_id: 'cmp-1', plan, diff: {
    columns: ['id', 'v'], keys: 1, counts: { identical: 0, only_in_source: 0, only_in_target: 3000, different: 1 },
    examples: [{ kind: 'different', source: [{ kind: 'number', value: '1' }, { kind: 'text', value: 'a' }], target: [{ kind: 'number', value: '1' }, { kind: 'text', value: 'b' }], changed: [1] }],
    examples_truncated: true, duration_ms: 5,
  } };
  await page.route('**/__zv/ipc/data_compare*', async (route) => {
    const name = route.request().url().split('/').pop();
    const args = JSON.parse(route.request().postData() ?? '{}');
    calls.push([name, args]);
    if (name === 'data_compare') {
      // The first run waits until it is cancelled.
      if (calls.filter(([n]) => n === 'data_compare').length === 1) {
        await new Promise((ok) => { release = ok; });
        return reply(route, error('cancelled', 'The transfer was cancelled.'), 400);
      }
      return reply(route, answer);
    }
    if (name === 'data_compare_sql') return reply(route, null);
    if (name === 'data_compare_apply') {
      if (!args.confirmation) {
        return reply(route, { status: 'needs_confirmation', request: { title: 'Run a destructive statement?', reasons: ['Deletes 3000 rows from t.'],
          require_typed_name: 'played b', destructive: true, connection_name: 'played b', environment: 'Production' } });
      }
      return reply(route, { status: 'done', value: { inserted: 0, updated: 1, deleted: 3000, duration_ms: 12 } });
    }
    if (name === 'data_compare_discard') return reply(route, null);
    return route.continue();
  });
  await page.route('**/__zv/ipc/cancel_transfer', async (route) => {
    calls.push(['cancel_transfer', JSON.parse(route.request().postData())]);
    release?.();
    await reply(route, true);
  });

  const d = await openTool('compare', 'compare-dialog');
  await chooseSide(d, 'source', 'played a', ' t ');
  await chooseSide(d, 'target', 'played b', 't');
  await d.getByTestId('compare-max').fill('20000');
  await d.getByTestId('compare-run').click();
  assert.equal(await d.getByTestId('compare-problem').textContent(), 'Keep at most 10000 differing rows.');
  assert.equal(calls.length, 0, 'nothing is sent with options the back end refuses');
  await d.getByTestId('compare-max').fill('100');
  await d.getByTestId('compare-run').click();
  await d.getByTestId('job-cancel').click();
  await d.getByTestId('job-cancelled').waitFor();
  assert.equal(await d.getByTestId('job-cancelled').textContent(), 'The transfer was cancelled.');
  const [, first] = calls.find(([n]) => n === 'data_compare');
  assert.deepEqual(first.source, { connection_id: first.source.connection_id, database: 'main', schema: null, table: 't' });
  assert.equal(first.options.max_examples, 100);
  assert.deepEqual(calls.find(([n]) => n === 'cancel_transfer')[1], { jobId: first.jobId });

  await d.getByTestId('compare-run').click();
  await d.getByTestId('compare-result').waitFor();
  assert.equal(await d.getByTestId('examples-note').textContent(), 'Showing the first 1 of 3,001; the sync script holds them all.');
  await d.getByTestId('sync-insert').uncheck();
  assert.equal(await d.getByTestId('sync-summary').textContent(), 'The target would update 1 row and delete 3,000 rows.');
  await d.getByTestId('sync-show').click();
  await d.getByTestId('sync-too-big').waitFor();
  assert.deepEqual(calls.find(([n]) => n === 'data_compare_sql')[1], { compareId: 'cmp-1', kinds: { insert: false, update: true, delete: true } });
  await d.getByTestId('sync-apply').click();
  const confirm = page.getByTestId('confirm-dialog');
  await confirm.waitFor();
  await confirm.getByTestId('confirm-typed').fill('played b');
  await h.shot('confirm');
  await confirm.getByTestId('confirm-run').click();
  await d.getByTestId('apply-result').waitFor();
  assert.match(await d.getByTestId('apply-result').textContent(), /^Applied: 0 inserted, 1 updated, 3,000 deleted in 12 ms\./);
  const applies = calls.filter(([n]) => n === 'data_compare_apply').map(([, a]) => a);
  assert.equal(applies.length, 2);
  assert.equal(applies[1].confirmation.typed_name, 'played b');
  assert.notEqual(applies[0].jobId, applies[1].jobId);
  // Closing drops the stored compare, so that its journal goes with it.
  await d.getByTestId('compare-close').click();
  await h.until(async () => calls.some(([n, a]) => n === 'data_compare_discard' && a.compareId === 'cmp-1'), 'the discard on close');
  await page.unroute('**/__zv/ipc/data_compare*');
  await page.unroute('**/__zv/ipc/cancel_transfer');
}));

test('the data compare and the schema diff offer only connections of kinds they can read', { timeout: 120_000 }, h.withShots('offers', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('offers.db');
  sqlite(db, 'CREATE TABLE t (id INTEGER PRIMARY KEY);');
  await h.saveSqlite('offer sqlite', db);
  // Saved only, never connected: the lists are made from what each kind can do.
  const kinds = [['redis', '6379'], ['mongodb', '27017'], ['elasticsearch', '9200'], ['neo4j', '7474'], ['cassandra', '9042']];
  for (const [engine, port] of kinds) await h.saveConnection(engine, `offer ${engine}`, { host: '127.0.0.1', port, user: 'zv' });
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('dynamodb');
  await page.getByTestId('dynamodb-fields').waitFor();
  await page.getByTestId('conn-name').fill('offer dynamodb');
  await page.getByTestId('dynamodb-region').fill('eu-west-1');
  await page.getByTestId('user').fill('AKIDEXAMPLE');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('offer dynamodb').waitFor();

  const offered = async (d, side) => (await d.getByTestId(`${side}-connection`).locator('option').allTextContents())
    .filter((n) => n.startsWith('offer ')).sort();
  const compare = await openTool('compare', 'compare-dialog');
  for (const side of ['source', 'target']) assert.deepEqual(await offered(compare, side), ['offer sqlite'], `data compare ${side}`);
  await h.shot('offers-compare');
  await page.keyboard.press('Escape');
  await compare.waitFor({ state: 'detached' });
  const diff = await openTool('schema-diff', 'schema-diff-dialog');
  for (const side of ['source', 'target']) assert.deepEqual(await offered(diff, side), ['offer cassandra', 'offer sqlite'], `schema diff ${side}`);
  await h.shot('offers-diff');
  await page.keyboard.press('Escape');
  await diff.waitFor({ state: 'detached' });
}));
