// The key browser, the schema editor and the users screen in Debian's Chromium
// against the real program in serve mode, with the answers of the key, schema
// and account commands played by the test (the Redis engine and those
// commands are not in every build): each screen must send the arguments of
// the command contracts exactly, draw the answers, and repeat a call with the
// user's confirmation when asked.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/contract_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('contract');
let page;
const NAME = 'contract sqlite';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

/** Plays a command: `answer(args, n)` gives [status, body] for the n-th call; the calls' arguments are kept. */
async function play(name, answer) {
  const calls = [];
  await page.route(`**/__zv/ipc/${name}`, async (route) => {
    const args = JSON.parse(route.request().postData() ?? '{}');
    calls.push(args);
    const [status, body] = answer(args, calls.length);
    await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  });
  return calls;
}
const ok = (body) => [200, body];
const rs = (text) => ({ text, binary: false });
const confirmation = (typed) => ({
  title: 'Run a destructive statement?', reasons: ['Deletes the key user:1 from database 0.'], require_typed_name: typed,
  destructive: true, connection_name: NAME, environment: 'Production',
});

test('screens send the command contracts and draw their answers', { timeout: 120_000 }, h.withShots('contracts', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  // The session answers as a key-value server with two databases and as a server with account administration would.
  const model = {
    model: 'role', flags: ['login', 'createdb'], roles: true, connection_limit: true, valid_until: false, rename: true, lock: false,
    expire_password: false, resource_limits: false, owned_objects: false,
    levels: [{ level: 'table', privileges: ['SELECT', 'INSERT'] }],
  };
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, keys: { databases: 2, memory_usage: true }, users: model }) });
  });

  const scans = await play('keys_scan', (a) => ok(a.request.cursor == null
    ? { keys: [
      { key: rs('user:1'), key_type: 'hash', type_name: 'hash', ttl_ms: 90_000 },
      { key: rs('user:2'), key_type: 'string', type_name: 'string', ttl_ms: null },
      { key: rs('big'), key_type: 'list', type_name: 'list', ttl_ms: null },
    ], cursor: '17', duration_ms: 1 }
    : { keys: [{ key: rs('user:1'), key_type: 'hash', type_name: 'hash', ttl_ms: 90_000 }, { key: rs('z'), key_type: 'zset', type_name: 'zset', ttl_ms: null }], cursor: null, duration_ms: 1 }));
  await play('keys_count', () => ok(4));
  const values = await play('keys_value', (a) => {
    const details = (type, length) => ({ key: a.request.key.key, key_type: type, type_name: type, ttl_ms: null, memory_bytes: 64, encoding: 'listpack', length });
    if (a.request.key.key.text === 'user:1') {
      return ok({ details: details('hash', 1), value: { type: 'hash', entries: [{ field: rs('name'), value: rs('Ada') }] }, next: null, duration_ms: 1 });
    }
    const from = Number(a.request.cursor ?? 0);
    const n = from === 0 ? 200 : 2;
    return ok({
      details: details('list', 202),
      value: { type: 'list', items: Array.from({ length: n }, (_v, i) => ({ index: from + i, value: rs(`e${from + i}`) })) },
      next: from === 0 ? '200' : null, duration_ms: 1,
    });
  });
  const writes = await play('keys_write', (a) => ok(a.write.edit.op === 'delete' && !a.confirmation
    ? { status: 'needs_confirmation', request: confirmation(NAME) }
    : { status: 'done', value: null }));
  const lines = await play('keys_console', (a) => ok({ status: 'done', value: { text: a.line === 'PING' ? 'PONG' : '(nil)', database: 0, error: false, duration_ms: 0 } }));

  await h.saveSqlite(NAME, h.path('contract.db'));
  await h.connect(NAME);
  const tab = h.visibleTab();

  // ---- keys: a session with a key browser opens on it
  const keys = tab.getByTestId('key-browser');
  await keys.waitFor();
  await keys.locator('[data-testid=key-folder][data-path="user"]').waitFor();
  assert.deepEqual(scans[0], { sessionId: scans[0].sessionId, request: { database: 0, pattern: '', count: 200 } });
  // The count arrives on its own answer, after the first page.
  await h.until(async () => (await keys.getByTestId('keys-count').textContent()) === '4 keys in db0 · 3 listed', 'the count and the first page');
  await keys.getByTestId('keys-more').click();
  await h.until(async () => (await keys.getByTestId('keys-count').textContent()) === '4 keys in db0 · 4 listed', 'the second page, without the repeated key');
  assert.deepEqual(scans[1].request, { database: 0, pattern: '', count: 200, cursor: '17' });
  assert.equal(await keys.getByTestId('keys-more').count(), 0, 'the scan ended');

  await keys.locator('[data-testid=key-folder][data-path="user"]').click();
  await keys.locator('[data-testid=key-item][data-key="user:1"]').click();
  const row = keys.locator('[data-testid=value-row][data-field="name"]');
  await row.waitFor();
  assert.deepEqual(values[0].request, { key: { database: 0, key: rs('user:1') }, count: 200 });
  assert.match(await keys.getByTestId('key-details').textContent(), /^hash · no expiry · 1 field · 64 B · listpack$/);
  await row.getByTestId('value-edit').click();
  await keys.getByTestId('value-edit-input').fill('Grace');
  await keys.getByTestId('value-edit-save').click();
  await keys.getByTestId('key-message').filter({ hasText: 'Set the field name.' }).waitFor();
  assert.deepEqual(writes[0].write, { key: { database: 0, key: rs('user:1') }, edit: { op: 'hash_set', field: rs('name'), value: rs('Grace') }, create: false });
  assert.equal(writes[0].confirmation, undefined);

  await keys.getByTestId('key-ttl').fill('5m');
  await keys.getByTestId('key-set-ttl').click();
  await keys.getByTestId('key-message').filter({ hasText: 'The key expires in 5 m 00 s.' }).waitFor();
  assert.deepEqual(writes[1].write.edit, { op: 'expire', ttl_ms: 300_000 });

  // A delete asks; the typed name goes with the repeated call.
  await keys.getByTestId('key-delete').click();
  const ask = page.getByTestId('confirm-dialog');
  await ask.waitFor();
  await ask.getByTestId('confirm-typed').fill(NAME);
  await h.shot('keys-confirm');
  await ask.getByTestId('confirm-run').click();
  await keys.getByText('Choose a key to see its value.').waitFor();
  assert.deepEqual(writes.slice(2).map((w) => [w.write.edit, w.confirmation]), [
    [{ op: 'delete' }, undefined],
    [{ op: 'delete' }, { acknowledged: true, typed_name: NAME }],
  ]);

  // A long list pages in.
  await keys.locator('[data-testid=key-item][data-key="big"]').click();
  const items = keys.getByTestId('value-list').getByTestId('value-row');
  await h.until(async () => (await items.count()) === 200, 'the first page of the list');
  await keys.getByTestId('value-more').click();
  await h.until(async () => (await items.count()) === 202, 'the whole list');
  assert.deepEqual(values.at(-1).request, { key: { database: 0, key: rs('big') }, cursor: '200', count: 200 });
  assert.equal(await keys.getByTestId('value-more').count(), 0);

  const input = keys.getByTestId('console-input');
  await input.fill('PING');
  await input.press('Enter');
  await keys.getByTestId('console-reply').filter({ hasText: 'PONG' }).waitFor();
  assert.deepEqual(lines[0], { sessionId: scans[0].sessionId, line: 'PING' });
  await h.shot('keys');

  // ---- schema editor: the change record, its script, the apply with confirmation
  const previews = await play('schema_change_preview', () => ok('ALTER TABLE "t" ADD COLUMN "note" text DEFAULT \'x\';\n'));
  const applies = await play('apply_schema_changes', (a) => ok(a.confirmation
    ? { status: 'done', value: { statements: 1, duration_ms: 3 } }
    : { status: 'needs_confirmation', request: { ...confirmation(null), title: 'Write to production?', destructive: false, reasons: [`This changes data on the production connection ${NAME}.`] } }));
  await tab.getByTestId('view-query').click();
  await h.runScript('create table t (id integer primary key)');
  await tab.getByTestId('result-summary').waitFor();
  const explorer = tab.getByTestId('explorer');
  await explorer.getByRole('button', { name: 'Refresh' }).click();
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="t"]').dblclick();
  const tv = tab.locator('[data-testid=table-view][data-table="t"]');
  await tv.getByTestId('table-tab-structure').click();
  await tv.getByTestId('add-column').click();
  const sd = page.getByTestId('schema-dialog');
  await sd.getByTestId('schema-col-name').fill('note');
  await sd.getByTestId('schema-col-type').fill('text');
  await sd.getByTestId('schema-col-default').fill("'x'");
  await sd.getByTestId('schema-preview').click();
  await sd.getByTestId('schema-script').filter({ hasText: 'ADD COLUMN' }).waitFor();
  const table = { kind: 'table', database: 'main', schema: null, name: 't', parent: null };
  const change = { op: 'add_column', table, column: { name: 'note', data_type: 'text', nullable: true, default: "'x'", identity: false } };
  assert.deepEqual(previews[0], { sessionId: scans[0].sessionId, changes: [change] });
  await sd.getByTestId('schema-apply').click();
  const ask2 = page.getByTestId('confirm-dialog');
  await ask2.waitFor();
  assert.equal(await ask2.getByTestId('confirm-typed').count(), 0, 'no typed name asked');
  await ask2.getByTestId('confirm-run').click();
  await sd.waitFor({ state: 'detached' });
  await tab.getByTestId('work-note').filter({ hasText: 'Add a column: 1 statement run in 3 ms.' }).waitFor();
  assert.deepEqual(applies.map((a) => a.confirmation), [undefined, { acknowledged: true, typed_name: null }]);
  assert.deepEqual(applies[1].changes, [change]);
  await h.shot('schema');

  // ---- users: accounts, one account's grants, a grant through the preview and apply
  const alice = {
    name: 'alice', host: null, role: false, flags: ['login'], connection_limit: null, valid_until: null, member_of: [{ name: 'readers', host: null }],
    locked: null, password_expired: null, auth_plugin: null, limits: null, system: false, current: false,
  };
  await play('user_accounts', () => ok({ accounts: [alice, { ...alice, name: 'readers', role: true, flags: [], member_of: [] }], unavailable: [] }));
  const privs = await play('user_privileges', () => ok({
    grants: [{ level: 'table', database: 'main', schema: 'public', object: 'items', object_kind: 'table', privileges: [{ privilege: 'SELECT', grantable: false }] }],
    default_privileges: [], owned: [], statements: ['GRANT SELECT ON public.items TO alice;'], unavailable: [],
  }));
  const userPreviews = await play('user_change_preview', () => ok('GRANT INSERT ON "public"."items" TO "alice";\n'));
  const userApplies = await play('apply_user_change', () => ok({ status: 'done', value: 1 }));
  await tab.getByTestId('view-query').click();
  await tab.getByTestId('open-users').click();
  const users = page.getByTestId('users');
  await users.locator('[data-testid=user-account][data-name="alice"]').click();
  await users.getByTestId('user-grant-entry').filter({ hasText: 'SELECT on table main.public.items' }).waitFor();
  assert.deepEqual(privs[0], { sessionId: scans[0].sessionId, account: { name: 'alice', host: null }, database: 'main' });
  assert.equal(await users.getByTestId('user-member-of').textContent(), 'readers');
  await users.getByTestId('user-grant').click();
  const ud = page.getByTestId('user-change-dialog');
  await ud.getByTestId('user-form-schema').fill('public');
  await ud.getByTestId('user-form-table').fill('items');
  await ud.getByTestId('user-priv-INSERT').check();
  await ud.getByTestId('user-form-preview').click();
  await ud.getByTestId('user-script').filter({ hasText: 'GRANT INSERT' }).waitFor();
  const grant = { op: 'grant', account: { name: 'alice', host: null }, target: { level: 'table', database: 'main', schema: 'public', table: 'items' }, privileges: ['INSERT'], grant_option: false };
  assert.deepEqual(userPreviews[0].change, grant);
  await h.shot('users-grant');
  await ud.getByTestId('user-form-apply').click();
  await ud.waitFor({ state: 'detached' });
  await users.getByTestId('users-message').filter({ hasText: 'Grant privileges: 1 statement run.' }).waitFor();
  assert.deepEqual(userApplies[0], { sessionId: scans[0].sessionId, change: grant });

  // A password never leaves the form unless both fields match, and is sent only in the change.
  await users.getByTestId('user-set_password').click();
  const pd = page.getByTestId('user-change-dialog');
  await pd.getByTestId('user-form-password').fill('first');
  await pd.getByTestId('user-form-password2').fill('second');
  await pd.getByTestId('user-form-preview').click();
  assert.equal(await pd.getByTestId('user-form-problem').textContent(), 'The two passwords differ.');
  assert.equal(userPreviews.length, 1, 'nothing was sent');
  await page.keyboard.press('Escape');
  await pd.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await users.waitFor({ state: 'detached' });
}));
