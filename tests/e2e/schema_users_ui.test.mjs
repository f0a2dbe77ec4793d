// Schema changes and accounts in Debian's Chromium against the real program in
// serve mode: a column added through the structure tab on SQLite and on the
// ZV_PG_* server of scripts/start-test-peers shows in the grid and in the
// database; on PostgreSQL a user made in the users dialog with a password and
// a grant is listed and signs in with them from outside the program.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/schema_users_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, pgPeer, psql as psqlOn, psqlBinary, skip, waitForText, waitForCell } from './harness.mjs';

const h = new Harness('schema-users');
const pg = pgPeer('zv_schu');
// Roles belong to the whole server, which other tests share: a name of this run's own.
const role = `zv_ui_${randomBytes(4).toString('hex')}`;
const rolePassword = `pw-${randomBytes(8).toString('hex')}-é`;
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
    try { psql(`DROP ROLE IF EXISTS ${role}`, 'postgres'); } catch { /* idem */ }
  }
});

const tab = () => h.visibleTab();

const waitText = (locator, re, timeout = 20_000) => waitForText(locator, re, timeout);

const waitCell = (view, re, timeout = 20_000) => waitForCell(view.getByTestId('table-grid'), re, timeout);

async function openFromExplorer(path, name) {
  const explorer = tab().getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  for (const p of path) await explorer.locator(`[data-testid=tree-node][data-name="${p}"]`).click();
  await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).dblclick();
  const view = tab().locator(`[data-testid=table-view][data-table="${name}"]`);
  await view.waitFor();
  return view;
}

/**
 * Adds `note text DEFAULT 'fresh'` from the structure tab: the form, its
 * statement checked, the run, then the column in the structure, in the grid's
 * rows and in the database as `outside` reads it.
 */
async function addColumn(engine, view, outside, scriptRe) {
  await view.getByTestId('table-tab-structure').click();
  const cols = view.getByTestId('structure-column');
  await cols.first().waitFor();
  assert.deepEqual(await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['id', 'label']);

  await view.getByTestId('add-column').click();
  const dialog = page.getByTestId('schema-dialog');
  await dialog.getByTestId('schema-col-name').fill('note');
  await dialog.getByTestId('schema-col-type').fill('text');
  await dialog.getByTestId('schema-col-default').fill("'fresh'");
  await dialog.getByTestId('schema-preview').click();
  const script = dialog.getByTestId('schema-script');
  await script.waitFor();
  assert.match((await script.textContent()).trim(), scriptRe);
  await h.shot(`${engine}-add-column`);
  // Nothing runs before Apply.
  assert.equal(outside('note'), '0');
  await dialog.getByTestId('schema-apply').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(outside('note'), '1');

  await h.until(async () => (await cols.evaluateAll((rows) => rows.map((r) => r.dataset.name))).includes('note'), 'the new column in the structure');
  await h.shot(`${engine}-structure-after`);
  await view.getByTestId('table-tab-data').click();
  await waitCell(view, /^fresh$/);
  assert.ok((await view.getByTestId('sort-column').locator('option').allTextContents()).some((t) => /note/.test(t)), 'the new column is offered for sorting');
  await h.shot(`${engine}-grid-after`);
}

test('a column added through the structure tab on SQLite shows in the grid', { timeout: 90_000 }, h.withShots('sqlite', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('schema.db');
  execFileSync('sqlite3', [db, `CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT NOT NULL);
    INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');`]);
  await h.saveSqlite('schema sqlite', db);
  await h.connect('schema sqlite');
  const view = await openFromExplorer(['main'], 'items');
  await waitCell(view, /^three$/);
  const columns = (name) => execFileSync('sqlite3', [db, `SELECT count(*) FROM pragma_table_info('items') WHERE name = '${name}'`], { encoding: 'utf8' }).trim();
  await addColumn('sqlite', view, columns, /^ALTER TABLE .*items.* ADD COLUMN .*note.* (text|TEXT) DEFAULT 'fresh';?$/);
  assert.equal(execFileSync('sqlite3', [db, 'SELECT group_concat(note) FROM items'], { encoding: 'utf8' }).trim(), 'fresh,fresh,fresh');

  // An index's columns are picked, in order, a second pick descending; the type field offers the types in use.
  await view.getByTestId('table-tab-structure').click();
  await view.getByTestId('add-index').click();
  const dialog = page.getByTestId('schema-dialog');
  const chip = (name) => dialog.getByTestId('schema-columns-pick').locator(`[data-testid=column-chip][data-name="${name}"]`);
  await chip('label').click();
  await chip('id').click();
  await chip('id').click();
  assert.equal(await dialog.getByTestId('schema-columns').inputValue(), 'label, id desc');
  await dialog.getByTestId('schema-name').fill('items_pick');
  await dialog.getByTestId('schema-preview').click();
  await dialog.getByTestId('schema-script').waitFor();
  assert.match(await dialog.getByTestId('schema-script').textContent(), /CREATE INDEX .*items_pick.*\(.*label.*, .*id.* DESC\)/i);
  await h.shot('sqlite-index-picked');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await view.getByTestId('add-column').click();
  // The types in use arrive with the schema model, after the dialog opens.
  await dialog.getByTestId('schema-type-list').locator('option[value="INTEGER"]').waitFor({ state: 'attached' }).catch(() => {});
  const types = await dialog.getByTestId('schema-type-list').locator('option').evaluateAll((os) => os.map((o) => o.value));
  assert.ok(types.includes('INTEGER') && types.includes('TEXT'), `types offered: ${types}`);
  await page.keyboard.press('Escape');
}));

test('a column added through the structure tab on PostgreSQL shows in the grid', { timeout: 90_000 }, h.withShots('pg', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  psql(`CREATE TABLE items (id int PRIMARY KEY, label text NOT NULL); INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three');`);
  await h.savePg(pg, 'schema pg');
  await h.connect('schema pg');
  const view = await openFromExplorer([pg.database, 'public'], 'items');
  await waitCell(view, /^three$/);
  const columns = (name) => psql(`SELECT count(*) FROM information_schema.columns WHERE table_name = 'items' AND column_name = '${name}'`);
  await addColumn('pg', view, columns, /^ALTER TABLE .*items.* ADD COLUMN .*note.* text DEFAULT 'fresh';?$/);
  assert.equal(psql('SELECT string_agg(note, \',\') FROM items'), 'fresh,fresh,fresh');
}));

test('users on PostgreSQL: a user with a password and a grant, listed, signs in', { timeout: 90_000 }, h.withShots('users', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  if (!(await h.connectionItem('schema pg').count())) {
    psql('CREATE TABLE IF NOT EXISTS items (id int PRIMARY KEY, label text NOT NULL)');
    await h.savePg(pg, 'schema pg');
  }
  if (!(await page.locator('[data-testid=session-tab]', { hasText: 'schema pg' }).count())) await h.connect('schema pg');
  await page.locator('[data-testid=session-tab]', { hasText: 'schema pg' }).locator('.tab-name').click();
  // Back to the editor's tools when a table is in front.
  if (await tab().getByTestId('view-query').count()) await tab().getByTestId('view-query').click();
  await tab().getByTestId('open-users').click();
  const users = page.getByTestId('users');
  await users.getByTestId('user-account').first().waitFor();
  assert.equal(await users.locator(`[data-testid=user-account][data-name="${role}"]`).count(), 0);

  // A new user: the two passwords must agree; the statement shown never holds the password.
  await users.getByTestId('user-new').click();
  const dialog = page.getByTestId('user-change-dialog');
  await dialog.getByTestId('user-form-name').fill(role);
  await dialog.getByTestId('user-form-password').fill(rolePassword);
  await dialog.getByTestId('user-form-password2').fill(`${rolePassword}x`);
  await dialog.getByTestId('user-form-preview').click();
  await waitText(dialog.getByTestId('user-form-problem'), /^The two passwords differ\.$/);
  await dialog.getByTestId('user-form-password2').fill(rolePassword);
  await dialog.getByTestId('user-form-preview').click();
  const script = dialog.getByTestId('user-script');
  await script.waitFor();
  const sql = await script.textContent();
  assert.match(sql, new RegExp(`CREATE ROLE "?${role}"?.*LOGIN`, 's'));
  assert.ok(!sql.includes(rolePassword), `the preview shows the password: ${sql}`);
  await h.shot('user-create');
  await dialog.getByTestId('user-form-apply').click();
  await dialog.waitFor({ state: 'detached' });
  await waitText(users.getByTestId('users-message'), /^New account: \d+ statements? run\.$/);
  const item = users.locator(`[data-testid=user-account][data-name="${role}"]`);
  await item.waitFor();
  assert.match(await item.textContent(), /user/);

  // SELECT on the table, granted through the dialog, then listed with the account.
  await item.click();
  await waitText(users.getByTestId('user-title'), new RegExp(`^${role}$`));
  await users.getByTestId('user-grant').click();
  const grant = page.getByTestId('user-change-dialog');
  await grant.getByTestId('user-form-level').selectOption('table');
  await grant.getByTestId('user-form-database').fill(pg.database);
  await grant.getByTestId('user-form-schema').fill('public');
  // The session's databases, schemas and tables are offered as the fields are filled.
  const offered = (list) => grant.getByTestId(list).locator('option').evaluateAll((os) => os.map((o) => o.value));
  await h.until(async () => (await offered('user-form-table-list')).includes('items'), 'the tables offered');
  assert.ok((await offered('user-form-schema-list')).includes('public'));
  assert.ok((await offered('user-form-database-list')).includes(pg.database));
  await grant.getByTestId('user-form-table').fill('items');
  const select = grant.getByTestId('user-priv-SELECT');
  if (await select.count()) await select.check();
  else await grant.getByLabel('Privileges').fill('SELECT');
  await grant.getByTestId('user-form-preview').click();
  await waitText(grant.getByTestId('user-script'), new RegExp(`^GRANT SELECT ON (TABLE )?.*items.* TO "?${role}"?;?$`, 'm'));
  await grant.getByTestId('user-form-apply').click();
  await grant.waitFor({ state: 'detached' });
  await waitText(users.getByTestId('user-grants'), /SELECT on table .*items/);
  await h.shot('user-granted');

  // From outside the program: the password signs in and the grant reads the table.
  const asRole = { ...pg, user: role, password: rolePassword };
  assert.equal(psqlOn(asRole, 'SELECT count(*) FROM items'), psql('SELECT count(*) FROM items'));
  assert.throws(() => psqlOn(asRole, 'INSERT INTO items VALUES (99, \'no\')'), /permission denied/);

  // Dropped again through the dialog: refused while it holds privileges (the server's words shown in the
  // dialog), then dropped with what it owns and holds.
  const dropThrough = async (drop) => {
    await drop.getByTestId('user-form-preview').click();
    await drop.getByTestId('user-script').waitFor();
    await drop.getByTestId('user-form-apply').click();
    const confirm = page.getByTestId('confirm-dialog');
    await Promise.race([drop.waitFor({ state: 'detached' }), confirm.waitFor(), drop.getByTestId('error-message').waitFor()]);
    if (await confirm.count()) {
      const typed = confirm.getByTestId('confirm-typed');
      if (await typed.count()) await typed.fill(role);
      await confirm.getByTestId('confirm-run').click();
    }
  };
  await users.getByTestId('user-drop').click();
  const drop = page.getByTestId('user-change-dialog');
  await dropThrough(drop);
  await waitText(drop.getByTestId('error-message'), /cannot be dropped because some objects depend on it/);
  assert.equal(psql(`SELECT count(*) FROM pg_roles WHERE rolname = '${role}'`), '1');
  await h.shot('user-drop-refused');
  await drop.getByLabel('Drop the objects it owns').check();
  await dropThrough(drop);
  await drop.waitFor({ state: 'detached' });
  await item.waitFor({ state: 'detached' });
  assert.equal(psql(`SELECT count(*) FROM pg_roles WHERE rolname = '${role}'`), '0');
  await page.keyboard.press('Escape');
  await users.waitFor({ state: 'detached' });
}));

test('history on PostgreSQL: a statement run on the server re-opened in the editor', { timeout: 60_000 }, h.withShots('pg-history', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!pg || !psqlBinary) return skip(t, 'no PostgreSQL peer (scripts/start-test-peers)');
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved password (scripts/start-test-peers)');
  if (!(await h.connectionItem('schema pg').count())) await h.savePg(pg, 'schema pg');
  const sessionTab = page.locator('[data-testid=session-tab]', { hasText: 'schema pg' });
  if (!(await sessionTab.count())) await h.connect('schema pg');
  await sessionTab.locator('.tab-name').click();
  if (await tab().getByTestId('view-query').count()) await tab().getByTestId('view-query').click();
  const marker = `m${randomBytes(3).toString('hex')}`;
  await h.setEditor(`select count(*) as ${marker} from pg_roles`);
  await tab().getByTestId('run').click();
  await tab().getByTestId('result-grid').waitFor();
  await h.setEditor('-- scratch');
  await tab().getByTestId('open-history').click();
  const history = page.getByTestId('history-dialog');
  await history.getByTestId('history-search').fill(marker);
  const entries = history.getByTestId('history-entry');
  await h.until(async () => (await entries.count()) === 1 && (await entries.first().getAttribute('data-status')) === 'ok', 'the statement in the history');
  await h.shot('pg-history');
  await entries.first().getByTestId('history-open').click();
  await history.waitFor({ state: 'detached' });
  assert.match(await h.editorText(), new RegExp(`-- scratch\\s+select count\\(\\*\\) as ${marker} from pg_roles`));
}));
