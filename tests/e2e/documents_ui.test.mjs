// The document browser in Debian's Chromium against the real program in serve
// mode. A SQLite session offers no document browser; on one whose page is told
// otherwise every document command is refused and the screen
// shows the back end's words where the user acted; with the connect answer's
// document profile and the document commands' answers played by the test (no
// document engine is in every build), the screen must send the command
// contracts exactly, page, draw trees and text, and repeat a write with the
// user's confirmation when asked. Cancel during a save that waits sends the
// session's cancel and keeps the editor open with the answer.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/documents_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('documents');
let page;
const REFUSAL = 'This connection has no document collections.';

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

test('on SQLite every part shows the back end\'s refusal', { timeout: 90_000 }, h.withShots('sqlite', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('docs sqlite', h.path('docs.db'));
  await h.connect('docs sqlite');
  // SQLite's toolbar has no Documents; a page told otherwise meets the back end's refusal.
  assert.equal(await h.visibleTab().getByTestId('open-documents').count(), 0, 'Documents on SQLite');
  await page.getByTestId('disconnect').first().click();
  await page.locator('[data-testid=session-tab]', { hasText: 'docs sqlite' }).waitFor({ state: 'detached' });
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, documents: PROFILE }) });
  });
  await h.connect('docs sqlite');
  await page.unroute('**/__zv/ipc/connect');
  const tab = h.visibleTab();
  if (await tab.getByTestId('open-documents').isVisible()) await tab.getByTestId('open-documents').click();
  const docs = tab.getByTestId('document-browser');
  await docs.getByTestId('doc-collection').fill('orders');
  await docs.getByTestId('doc-open').click();
  assert.equal(await docs.getByTestId('doc-title').textContent(), 'main.orders');
  const refusal = docs.getByTestId('error-message');
  await refusal.waitFor();
  assert.equal(await refusal.textContent(), REFUSAL);
  assert.equal(await docs.getByTestId('doc-item').count(), 0);
  assert.equal(await docs.getByTestId('doc-none').count(), 0, 'a refusal is not "no documents"');

  await docs.getByTestId('doc-statement').click();
  await h.until(async () => (await docs.getByTestId('error-message').count()) === 1, 'the statement refused');
  assert.equal(await refusal.textContent(), REFUSAL);

  // A new document goes through the write gate and is refused in its editor.
  await docs.getByTestId('doc-new').click();
  const editor = page.getByTestId('doc-editor');
  assert.equal(await editor.getByTestId('doc-editor-text').inputValue(), '{\n  \n}');
  await editor.getByTestId('doc-editor-text').fill('');
  await editor.getByTestId('doc-editor-save').click();
  assert.equal(await editor.getByTestId('doc-editor-problem').textContent(), 'Write the document first.');
  await editor.getByTestId('doc-editor-text').fill('{ a: 1 }');
  await editor.getByTestId('doc-editor-save').click();
  await editor.getByTestId('error-message').waitFor();
  assert.equal(await editor.getByTestId('error-message').textContent(), REFUSAL);
  await page.keyboard.press('Escape');
  await editor.waitFor({ state: 'detached' });

  for (const part of ['aggregate', 'indexes', 'validation']) {
    await docs.getByTestId(`doc-tab-${part}`).click();
    if (part === 'aggregate') await docs.getByTestId('doc-aggregate-run').click();
    const shown = docs.locator('.doc-part:not([hidden]) [data-testid=error-message]');
    await shown.waitFor();
    assert.equal(await shown.textContent(), REFUSAL, part);
  }
  await h.shot('sqlite');
}));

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
const text = (v) => ({ kind: 'text', value: v });
const doc = (i) => ({
  key: `ObjectId('${String(i).padStart(24, '0')}')`, label: `_id: ObjectId('${String(i).padStart(24, '0')}')`, size_bytes: 60 + i,
  text: `{\n  _id: ObjectId('${String(i).padStart(24, '0')}'),\n  status: 'paid',\n  n: ${i}\n}`, truncated: false,
  fields: [
    { key: 'status', type_label: 'String', value: text('paid'), children: [], more: 0 },
    { key: 'tags', type_label: 'Array', value: { kind: 'json', value: '["a","b"]' }, children: [
      { key: '0', type_label: 'String', value: text('a'), children: [], more: 0 },
    ], more: 1 },
  ],
});
const PROFILE = {
  language: 'MQL', filter_example: '{ status: "paid", total: { $gte: 100 } }', projection_example: '{ email: 1, total: 1 }',
  sort: true, aggregation: true, validation: true, text_format: 'shell', new_document: '{\n  \n}', filtered_count: true,
};

test('with played answers: find, page, count, statement, edit, delete with confirmation', { timeout: 120_000 }, h.withShots('played', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const NAME = 'docs played';
  const db = h.path('played.db');
  execFileSync('sqlite3', [db, 'CREATE TABLE orders (id INTEGER PRIMARY KEY);']);
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, documents: PROFILE }) });
  });
  const finds = await play('documents_find', (a) => ok(a.request.cursor == null
    ? { documents: [doc(1), doc(2)], next: 'page-2', duration_ms: 4 }
    : { documents: [doc(2), doc(3)], next: null, duration_ms: 3 }));
  const counts = await play('documents_count', (a) => ok(a.filter ? { count: 3, exact: true } : { count: 1200, exact: false }));
  const statements = await play('documents_statement', () => ok("db.getCollection('orders').find({ status: 'paid' }).limit(50)"));
  const writes = await play('documents_write', (a) => ok(a.change.op === 'delete' && !a.confirmation
    ? { status: 'needs_confirmation', request: {
      title: 'Run a destructive statement?', reasons: [`Deletes the document ${a.change.label} from orders.`], require_typed_name: NAME,
      destructive: true, connection_name: NAME, environment: 'Production' } }
    : { status: 'done', value: a.change.op === 'insert' ? "ObjectId('999')" : a.change.op === 'replace' ? a.change.key : '' }));
  const indexes = await play('documents_indexes', () => ok([
    { name: '_id_', keys: '{ _id: 1 }', unique: true, props: [], size_bytes: 4096 },
    { name: 'status_1', keys: '{ status: 1 }', unique: false, props: [['sparse', 'true']], size_bytes: null },
  ]));
  await play('documents_validation', () => ok(null));
  const pipelines = await play('documents_aggregate', () => ok({ documents: [{ ...doc(7), label: '' }], next: null, duration_ms: 2 }));

  await h.saveSqlite(NAME, db);
  await h.connect(NAME);
  const tab = h.visibleTab();
  // On a document engine a table of the explorer opens as a collection.
  const explorer = tab.getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="orders"]').dblclick();
  const docs = tab.getByTestId('document-browser');
  await docs.waitFor();
  assert.equal(await docs.getByTestId('doc-collection').count(), 0, 'a collection from the explorer is fixed');
  await docs.getByTestId('doc-item').nth(1).waitFor();
  const object = finds[0].request.object;
  assert.deepEqual([object.kind, object.database, object.name], ['table', 'main', 'orders']);
  // The page size follows the settings (100 by default).
  assert.deepEqual(finds[0], { sessionId: finds[0].sessionId, request: { object, filter: '', projection: '', sort: '', limit: 100 } });
  assert.equal(await docs.getByTestId('doc-filter').getAttribute('placeholder'), PROFILE.filter_example);
  await h.until(async () => /^about 1,200 documents · 2 documents shown, more to load · 4 ms$/.test(await docs.getByTestId('doc-count').textContent()), 'the count line');

  // The first document is shown as a tree: a container's unlisted children are counted.
  const view = docs.getByTestId('doc-view');
  assert.equal(await view.getByTestId('doc-label').textContent(), doc(1).label);
  assert.equal(await view.locator('[data-testid=doc-field][data-field=tags] [data-testid=doc-field-value]').textContent(), '2 items');
  assert.equal(await view.getByTestId('doc-field-more').textContent(), '… 1 more not shown');
  await view.getByTestId('doc-mode-text').click();
  assert.equal(await view.getByTestId('doc-text').textContent(), doc(1).text);

  // The next page goes on with the request of the first, whatever was typed since.
  await docs.getByTestId('doc-filter').fill("{ status: 'paid' }");
  await docs.getByTestId('doc-more').click();
  await h.until(async () => (await docs.getByTestId('doc-item').count()) === 3, 'the second page, without the repeated document');
  assert.deepEqual(finds[1].request, { object, filter: '', projection: '', sort: '', cursor: 'page-2', limit: 100 });
  assert.equal(await docs.getByTestId('doc-more').count(), 0, 'the paging ended');

  // A filtered find starts again from the first page and counts with the filter.
  await docs.getByTestId('doc-sort').fill('{ n: -1 }');
  await docs.getByTestId('doc-find').click();
  await h.until(async () => finds.length === 3 && (await docs.getByTestId('doc-item').count()) === 2, 'the filtered find');
  assert.deepEqual(finds[2].request, { object, filter: "{ status: 'paid' }", projection: '', sort: '{ n: -1 }', limit: 100 });
  await h.until(async () => (await docs.getByTestId('doc-count').textContent()).startsWith('3 documents'), 'the filtered count');
  assert.equal(counts.at(-1).filter, "{ status: 'paid' }");

  await docs.getByTestId('doc-statement').click();
  await docs.getByTestId('doc-statement-text').waitFor();
  assert.deepEqual(statements[0].request, finds[2].request);
  await docs.getByTestId('doc-statement-editor').click();
  assert.match(await h.editorText(), /db\.getCollection\('orders'\)\.find/);
  await tab.locator('[data-testid=view-tab][data-name="orders"]').click();

  // Edit: the document's own text, sent back as a replace of its key.
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-edit').click();
  const editor = page.getByTestId('doc-editor');
  assert.equal(await editor.getByTestId('doc-editor-text').inputValue(), doc(1).text);
  await editor.getByTestId('doc-editor-text').fill(doc(1).text.replace("'paid'", "'sent'"));
  await editor.getByTestId('doc-editor-save').click();
  await editor.waitFor({ state: 'detached' });
  assert.deepEqual(writes[0].change, { op: 'replace', key: doc(1).key, text: doc(1).text.replace("'paid'", "'sent'") });
  assert.deepEqual(writes[0].object, object);
  assert.equal(await docs.getByTestId('doc-message').textContent(), `Saved ${doc(1).label}.`);

  // Insert starts from the profile's new document.
  await docs.getByTestId('doc-new').click();
  assert.equal(await editor.getByTestId('doc-editor-text').inputValue(), PROFILE.new_document);
  await editor.getByTestId('doc-editor-text').fill('{ n: 9 }');
  await editor.getByTestId('doc-editor-save').click();
  await editor.waitFor({ state: 'detached' });
  assert.deepEqual(writes[1].change, { op: 'insert', text: '{ n: 9 }' });
  assert.equal(await docs.getByTestId('doc-message').textContent(), "Inserted ObjectId('999').");

  // Delete asks; the typed name goes with the repeated call; a cancel writes nothing.
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-delete').click();
  const ask = page.getByTestId('confirm-dialog');
  await ask.waitFor();
  await ask.getByTestId('confirm-cancel').click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(writes.length, 3);
  await docs.getByTestId('doc-delete').click();
  await ask.getByTestId('confirm-typed').fill(NAME);
  await ask.getByTestId('confirm-run').click();
  await docs.getByTestId('doc-message').filter({ hasText: `Deleted ${doc(1).label}.` }).waitFor();
  assert.deepEqual(writes[4].change, { op: 'delete', key: doc(1).key, label: doc(1).label });
  assert.deepEqual(writes[4].confirmation, { acknowledged: true, typed_name: NAME });
  assert.equal(await docs.getByTestId('doc-item').count(), 1);
  await h.shot('played');

  await docs.getByTestId('doc-tab-indexes').click();
  await docs.locator('[data-testid=doc-index][data-name=status_1]').waitFor();
  assert.match(await docs.locator('[data-testid=doc-index][data-name=status_1]').textContent(), /sparse: true/);
  assert.deepEqual(indexes[0].object, object);
  await docs.getByTestId('doc-tab-validation').click();
  await docs.getByTestId('doc-validation-none').waitFor();

  await docs.getByTestId('doc-tab-aggregate').click();
  await docs.getByTestId('doc-pipeline').fill("[{ $match: { status: 'paid' } }]");
  await docs.getByTestId('doc-aggregate-run').click();
  await docs.getByTestId('doc-aggregate-text').waitFor();
  assert.deepEqual(pipelines[0], { sessionId: pipelines[0].sessionId, object, pipeline: "[{ $match: { status: 'paid' } }]", limit: 50 });
  assert.equal(await docs.getByTestId('doc-aggregate-status').textContent(), '1 result · 2 ms');
  await h.shot('aggregate');
}));

test('at 1024 px and wider the find bar shows every box whole', { timeout: 90_000 }, h.withShots('narrow', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const before = page.viewportSize();
  try {
    await page.setViewportSize({ width: 1024, height: 640 });
    await h.saveSqlite('docs narrow', h.path('narrow.db'));
    // ObjectIds made together share their first bytes: only their ends tell them apart.
    await play('documents_find', () => ok({ documents: [doc(1), doc(2)], next: null, duration_ms: 1 }));
    await page.route('**/__zv/ipc/connect', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      await route.fulfill({ response: res, body: JSON.stringify({ ...body, documents: { ...PROFILE, sort: true } }) });
    });
    await h.connect('docs narrow');
    await page.unroute('**/__zv/ipc/connect');
    const tab = h.visibleTab();
    if (await tab.getByTestId('open-documents').isVisible()) await tab.getByTestId('open-documents').click();
    const docs = tab.getByTestId('document-browser');
    await docs.getByTestId('doc-collection').fill('orders');
    await docs.getByTestId('doc-open').click();
    await docs.getByTestId('doc-projection').waitFor();
    for (const width of [1024, 1280, 1440]) {
      await page.setViewportSize({ width, height: 640 });
      const boxes = await docs.evaluate((browser) => {
        const pane = browser.getBoundingClientRect();
        return ['doc-filter', 'doc-projection', 'doc-sort', 'doc-limit', 'doc-find', 'doc-statement'].map((id) => {
          const e = browser.querySelector(`[data-testid=${id}]`);
          const b = e.getBoundingClientRect();
          const placeholder = e.getAttribute('placeholder') ?? '';
          // How wide the example text is in the box's font, against the room inside the box.
          const probe = document.createElement('span');
          probe.style.font = getComputedStyle(e).font;
          probe.style.whiteSpace = 'pre';
          probe.textContent = placeholder;
          document.body.appendChild(probe);
          const needed = probe.getBoundingClientRect().width;
          probe.remove();
          const inner = e.clientWidth - parseFloat(getComputedStyle(e).paddingLeft) - parseFloat(getComputedStyle(e).paddingRight);
          return { id, inside: b.left >= pane.left && b.right <= pane.right + 0.5, fits: needed <= inner + 0.5, width: b.width };
        });
      });
      await h.shot(`find-bar-${width}`);
      for (const b of boxes) assert.ok(b.inside && b.fits, `${b.id} at ${width} px: ${JSON.stringify(b)}`);
      // A label too long for the list keeps its end in view, and the whole label on hover.
      const labels = await docs.getByTestId('doc-item-label').evaluateAll((spans) => spans.map((e) => {
        const tail = e.querySelector('.tail');
        const item = e.closest('button').getBoundingClientRect();
        const t = tail?.getBoundingClientRect();
        return { title: e.getAttribute('title'), tail: tail?.textContent ?? '', shown: !!t && t.width > 0 && t.right <= item.right + 0.5 };
      }));
      assert.deepEqual(labels, [1, 2].map((i) => ({ title: doc(i).label, tail: doc(i).label.slice(-12), shown: true })), `labels at ${width} px`);
    }
  } finally {
    await page.setViewportSize(before);
  }
}));

test('Cancel during a save stops it on the server and keeps the editor with the answer', { timeout: 90_000 }, h.withShots('save-cancel', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const NAME = 'docs held save';
  const db = h.path('held.db');
  execFileSync('sqlite3', [db, 'CREATE TABLE orders (id INTEGER PRIMARY KEY);']);
  await page.route('**/__zv/ipc/connect', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ response: res, body: JSON.stringify({ ...body, documents: PROFILE }) });
  });
  await play('documents_find', () => ok({ documents: [doc(1)], next: null, duration_ms: 1 }));
  await play('documents_count', () => ok({ count: 1, exact: true }));
  // The save waits, as one does for a document another transaction holds,
  // until the session's cancel stops it.
  let stop;
  const stopped = new Promise((done) => { stop = done; });
  const writes = [];
  await page.route('**/__zv/ipc/documents_write', async (route) => {
    writes.push(JSON.parse(route.request().postData() ?? '{}'));
    await stopped;
    await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({
      kind: 'cancelled', message: 'The save was cancelled; nothing was saved.', code: 'Interrupted',
      detail: 'operation was interrupted', hint: null, action: null, position: null }) });
  });
  const cancels = await play('cancel_query', () => {
    stop();
    return ok(true);
  });

  await h.saveSqlite(NAME, db);
  await h.connect(NAME);
  const tab = h.visibleTab();
  const explorer = tab.getByTestId('explorer');
  await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await explorer.locator('[data-testid=tree-node][data-name="orders"]').dblclick();
  const docs = tab.getByTestId('document-browser');
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-edit').click();
  const editor = page.getByTestId('doc-editor');
  await editor.getByTestId('doc-editor-text').fill(doc(1).text.replace("'paid'", "'sent'"));
  await editor.getByTestId('doc-editor-save').click();
  await h.until(async () => writes.length === 1 && (await editor.getByTestId('doc-editor-save').textContent()) === 'Saving…', 'the save under way');
  await editor.getByTestId('doc-editor-cancel').click();
  const shown = editor.getByTestId('cancelled');
  await shown.waitFor();
  assert.equal(await shown.textContent(), 'The save was cancelled; nothing was saved.');
  assert.equal(cancels.length, 1);
  assert.equal(cancels[0].sessionId, writes[0].sessionId);
  assert.equal(await docs.getByTestId('doc-message').count(), 0, 'no "Saved" line');
  // Once no save is under way, Cancel closes the editor.
  await editor.getByTestId('doc-editor-cancel').click();
  await editor.waitFor({ state: 'detached' });
  await h.shot('save-cancel');
  await page.unroute('**/__zv/ipc/documents_write');
  await page.unroute('**/__zv/ipc/cancel_query');
}));
