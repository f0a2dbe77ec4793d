// Importing other tools' saved connections in Debian's Chromium against the
// real program in serve mode, whose HOME is a folder of the test's own holding
// a Beekeeper Studio export and a DBeaver project: detection, the preview with
// its duplicate mark and problem, the import, the list afterwards, and the
// program's own connection file written and read back. The password prompt
// of a protected TablePlus export is played (such a file is not made here).
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/client_import_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('client-import');
let page;
let home;
let beekeeper;
let dbeaver;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  home = h.path('home');
  beekeeper = join(home, '.config', 'beekeeper-studio', 'app.db');
  dbeaver = join(home, '.local', 'share', 'DBeaverData', 'workspace6', 'Work', '.dbeaver', 'data-sources.json');
  for (const f of [beekeeper, dbeaver]) mkdirSync(dirname(f), { recursive: true });
  // A Beekeeper export in JSON at the place of its database: one repeats the
  // connection saved below (its host differs in case and blanks only), one is
  // new, and a SQLite entry without a file fails the profile check.
  writeFileSync(beekeeper, JSON.stringify({
    connections: [
      { name: 'Orders', connectionType: 'postgresql', host: ' Db.Example ', port: 5432, defaultDatabase: 'orders', username: 'ann' },
      { name: 'Reports', connectionType: 'mysql', host: 'reports.example', port: 3307, defaultDatabase: 'rep', username: 'bob' },
      { name: 'Scratch', connectionType: 'sqlite', defaultDatabase: '' },
    ],
  }));
  writeFileSync(dbeaver, JSON.stringify({
    folders: {},
    connections: {
      'postgres-1': { provider: 'postgresql', driver: 'postgres-jdbc', name: 'Warehouse', configuration: { host: 'wh.example', port: '5433', database: 'wh', user: 'carol', type: 'prod' } },
    },
  }));
  // The program keeps its own data under the same XDG_DATA_HOME, as on a desktop.
  page = await h.start({ HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share') });
});

after(() => h.close());

test('detect, preview, mark the duplicate, import, and see the list', { timeout: 120_000 }, h.withShots('import', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const saved = await h.command('save_connection', { draft: {
    id: null, name: 'Mine', folder_id: null, environment: 'Local', favorite: false,
    config: {
      engine: 'postgres', host: 'db.example', port: 5432, database: 'orders', username: 'ann', ssl_mode: 'prefer',
      connect_timeout_secs: 10, tls_files: {}, ssh: null, read_only: false,
      options: { keepalive_secs: 60, connect_retries: 0, idle_timeout_mins: 0, pool_size: 4 }, auth: { method: 'password' },
    },
    password: { action: 'keep' }, ssh_secrets: [],
  } });
  assert.ok(saved.ok, JSON.stringify(saved.body));
  await page.reload();
  await h.connectionItem('Mine').waitFor();

  await page.getByTestId('import-from-app').click();
  const dialog = page.getByTestId('client-import');
  const sources = dialog.getByTestId('import-source');
  await sources.first().waitFor();
  assert.deepEqual((await sources.evaluateAll((els) => els.map((e) => e.dataset.app))).sort(), ['beekeeper', 'dbeaver']);
  const bk = dialog.locator('[data-testid=import-source][data-app=beekeeper]');
  assert.ok((await bk.textContent()).includes(beekeeper), 'the path found is shown');
  await h.shot('sources');

  await bk.click();
  const rows = dialog.getByTestId('import-candidate');
  await rows.first().waitFor();
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.name)), ['Orders', 'Reports', 'Scratch']);
  const row = (name) => dialog.locator(`[data-testid=import-candidate][data-name="${name}"]`);
  assert.equal(await row('Orders').getByTestId('import-duplicate').textContent(), 'Already saved as Mine');
  assert.match(await row('Scratch').getByTestId('import-problem').textContent(), /Choose a database file/);
  // New ones start ticked; the duplicate does not; the broken one cannot be.
  assert.equal(await row('Orders').getByTestId('import-pick').isChecked(), false);
  assert.equal(await row('Reports').getByTestId('import-pick').isChecked(), true);
  assert.equal(await row('Scratch').getByTestId('import-pick').isDisabled(), true);
  assert.equal(await dialog.getByTestId('import-go').textContent(), 'Import 1 connection');
  await dialog.getByTestId('import-pick-all').click();
  assert.equal(await dialog.getByTestId('import-go').textContent(), 'Import 2 connections');
  await row('Orders').getByTestId('import-pick').uncheck();
  await h.shot('preview');

  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/import_connection_list')) sent.push(JSON.parse(r.postData())); });
  await dialog.getByTestId('import-go').click();
  await dialog.getByTestId('import-report-text').waitFor();
  assert.equal(await dialog.getByTestId('import-report-text').textContent(), 'Imported 1 connection.');
  assert.deepEqual(sent.map((s) => s.connections.map((c) => c.name)), [['Reports']]);
  await h.connectionItem('Reports').waitFor();
  await dialog.getByTestId('import-close').click();
  await dialog.waitFor({ state: 'detached' });
  const list = await h.command('list_connections', {});
  assert.deepEqual(list.body.connections.map((c) => c.name).sort(), ['Mine', 'Reports']);
  const reports = list.body.connections.find((c) => c.name === 'Reports');
  assert.deepEqual([reports.config.engine, reports.config.host, reports.config.port, reports.config.database, reports.config.username],
    ['mysql', 'reports.example', 3307, 'rep', 'bob']);

  // A file chosen by path: the DBeaver project, with its environment word.
  await page.getByTestId('import-from-app').click();
  await dialog.getByTestId('import-path').fill('Work/.dbeaver');
  await dialog.getByTestId('import-read').click();
  assert.equal(await dialog.getByTestId('import-path-problem').textContent(), 'Enter an absolute path, such as /home/me/connections.json.');
  await dialog.getByTestId('import-app').selectOption('dbeaver');
  await dialog.getByTestId('import-path').fill(dirname(dirname(dbeaver)));
  await dialog.getByTestId('import-read').click();
  await row('Warehouse').waitFor();
  assert.match(await row('Warehouse').textContent(), /Production/);
  // DBeaver's list holds no passwords: the user is told when they will be asked for.
  assert.equal(await dialog.getByTestId('import-password-note').textContent(),
    'This connection comes without a password (DBeaver keeps passwords apart from its connection list): it is asked for on the first connect.');
  await dialog.getByTestId('import-go').click();
  await dialog.getByTestId('import-report-text').waitFor();
  await h.connectionItem('Warehouse').waitFor();
  await dialog.getByTestId('import-close').click();

  // A file the tool cannot read: the reader's words, and nothing changes.
  await page.getByTestId('import-from-app').click();
  await dialog.getByTestId('import-app').selectOption('navicat');
  await dialog.getByTestId('import-path').fill(beekeeper);
  await dialog.getByTestId('import-read').click();
  await dialog.getByTestId('error-message').waitFor();
  assert.equal(await dialog.getByTestId('import-candidate').count(), 0);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await h.command('list_connections', {})).body.connections.length, 3);

  // The program's own file: written without secrets, read back as new connections.
  const file = h.path('connections.json');
  await page.getByTestId('import-from-app').click();
  await dialog.getByTestId('conn-file-path').fill(file);
  await dialog.getByTestId('conn-file-export').click();
  await dialog.getByTestId('conn-file-note').filter({ hasText: 'Wrote 3 connections' }).waitFor();
  const written = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(written.format, 'zorvantis-connections');
  assert.deepEqual(written.connections.map((c) => c.name), ['Mine', 'Reports', 'Warehouse']);
  assert.ok(written.connections.every((c) => !('secrets' in c)));
  await dialog.getByTestId('conn-file-import').click();
  assert.equal(await dialog.getByTestId('import-report-text').textContent(), 'Imported 3 connections.');
  await dialog.getByTestId('import-close').click();
  assert.equal((await h.command('list_connections', {})).body.connections.length, 6);
}));

test('a protected export asks for its password, again when it is wrong', { timeout: 60_000 }, h.withShots('password', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const file = join(home, 'exported.tableplusconnection');
  const calls = [];
  await page.route('**/__zv/ipc/read_connection_source', async (route) => {
    const args = JSON.parse(route.request().postData() ?? '{}');
    calls.push(args);
    const fail = (code, message) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ kind: 'auth', code, message, detail: null, hint: null, action: null, position: null }) });
    if (args.password == null) return fail('password_required', 'This TablePlus export is protected by a password.');
    if (args.password !== 'right') return fail('wrong_password', 'The password is wrong, or the file was changed after it was exported.');
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      app: 'tableplus', skipped: ['Old: MongoDB is not supported.'],
      connections: [{ connection: { name: 'Secret', folder: 'Team', environment: 'Staging', favorite: false, secrets: { password: 'pw', ssh: [] },
        config: { engine: 'postgres', host: 's.example', port: 5432, database: 's', username: 'dan', ssl_mode: 'prefer', connect_timeout_secs: 10,
          tls_files: { ca_file: null, client_cert_file: null, client_key_file: null }, ssh: null, read_only: false,
          options: { keepalive_secs: 60, connect_retries: 0, idle_timeout_mins: 0, pool_size: 4 }, auth: { method: 'password' } } },
      problem: null, duplicate_of: null }],
    }) });
  });
  const sent = [];
  await page.route('**/__zv/ipc/import_connection_list', async (route) => {
    sent.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ imported: 1, with_password: 1, skipped: [] }) });
  });

  await page.getByTestId('import-from-app').click();
  const dialog = page.getByTestId('client-import');
  await dialog.getByTestId('import-app').selectOption('tableplus');
  await dialog.getByTestId('import-path').fill(file);
  await dialog.getByTestId('import-read').click();
  await dialog.getByTestId('import-password').waitFor();
  assert.equal(await dialog.getByTestId('import-password-message').textContent(), 'This TablePlus export is protected by a password.');
  await dialog.getByTestId('import-password').fill('guess');
  await dialog.getByTestId('import-password-open').click();
  await dialog.getByTestId('import-password-message').filter({ hasText: 'The password is wrong' }).waitFor();
  assert.doesNotMatch(await dialog.getByTestId('import-password-form').textContent(), /username/, 'a file\'s password has no user name');
  assert.equal(await dialog.getByTestId('import-password').inputValue(), '', 'a wrong password is not kept in the box');
  await dialog.getByTestId('import-password').fill('right');
  await dialog.getByTestId('import-password-open').click();
  await dialog.getByTestId('import-candidate').waitFor();
  assert.deepEqual(calls.map((c) => c.password ?? null), [null, 'guess', 'right']);
  assert.ok(calls.every((c) => c.app === 'tableplus' && c.path === file));
  assert.match(await dialog.getByTestId('import-skipped').textContent(), /Old: MongoDB is not supported\./);
  await dialog.getByTestId('import-go').click();
  assert.equal(await dialog.getByTestId('import-report-text').textContent(), 'Imported 1 connection, 1 with its password.');
  assert.deepEqual(sent[0].connections[0].secrets, { password: 'pw', ssh: [] }, 'the secrets go back as they were read');
  await h.shot('password');
  await page.unroute('**/__zv/ipc/read_connection_source');
  await page.unroute('**/__zv/ipc/import_connection_list');
}));
