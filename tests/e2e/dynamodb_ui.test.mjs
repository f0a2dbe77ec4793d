// The fake DynamoDB of scripts/start-test-peers, used as a person would in
// Debian's Chromium against the real program in serve mode: the connection
// editor offers DynamoDB's fields, the explorer shows the region's tables, a
// PartiQL SELECT pages in the grid, and Cancel stops a slow page; the
// document browser pages a table under a filter, shows an item as DynamoDB
// JSON, and inserts, replaces and deletes items that the official client
// then reads, and a CSV import warns that it replaces and stores its rows.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/dynamodb_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { readFileSync, writeFileSync } from 'node:fs';
import { Agent } from 'node:https';
import { Harness, haveBinary, skip, unmet, waitForText } from './harness.mjs';

const h = new Harness('dynamodb');
let page;

const peer = process.env.ZV_DYNAMODB_HOST
  ? { host: process.env.ZV_DYNAMODB_HOST, port: process.env.ZV_DYNAMODB_PORT, user: process.env.ZV_DYNAMODB_USER,
      password: process.env.ZV_DYNAMODB_PASSWORD, region: process.env.ZV_DYNAMODB_DATABASE, ca: process.env.ZV_DYNAMODB_CA }
  : null;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const tab = () => h.visibleTab();

const waitText = (locator, re, timeout = 30_000) => waitForText(locator, re, timeout);

test('fake DynamoDB: saved from its own fields, tables listed, a SELECT pages and Cancel stops a slow page', { timeout: 180_000 }, h.withShots('dynamodb', async (t) => {
  if (unmet(t, !peer, 'no fake DynamoDB (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved secret');
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('dynamodb');
  await page.getByTestId('dynamodb-fields').waitFor();
  await page.getByTestId('dynamodb-auth').selectOption('cli');
  await page.getByTestId('dynamodb-profile').waitFor();
  await page.getByTestId('dynamodb-auth').selectOption('keys');
  await page.getByTestId('conn-name').fill('e2e dynamodb');
  await page.getByTestId('dynamodb-region').fill(peer.region);
  await page.getByTestId('host').fill(peer.host);
  await page.getByTestId('port').fill(String(peer.port));
  await page.getByTestId('user').fill(peer.user);
  await page.getByTestId('password').fill(peer.password);
  // Nothing chosen: a new DynamoDB connection checks the certificate and host name.
  assert.equal(await page.getByTestId('ssl-mode').inputValue(), 'verify-full');
  await page.getByTestId('tls-ca_file').fill(peer.ca);
  await h.shot('dynamodb-editor');
  await page.getByTestId('save-connection').click();
  await h.connectionItem('e2e dynamodb').waitFor();
  await h.connect('e2e dynamodb');

  const explorer = tab().getByTestId('explorer');
  // The region is the root; its tables are under it.
  await explorer.locator(`[data-testid=tree-node][data-name="${peer.region}"]`).first().click();
  for (const name of ['zv_items', 'zv_many', 'zv_slow']) {
    await explorer.locator(`[data-testid=tree-node][data-name="${name}"]`).first().waitFor();
  }
  await h.shot('dynamodb-explorer');
  // DynamoDB's word for them is "table". Its "ItemCount" of 0 for a filled table (DynamoDB recounts
  // about every six hours, and the fake answers so) tells nothing, so no "≈0" is shown.
  const many = explorer.locator('[data-testid=tree-node][data-name="zv_many"]').first();
  assert.equal(await many.locator('.node-kind').textContent(), 'table');
  assert.equal(await many.locator('.node-rows').count(), 0);

  await h.setEditor('SELECT * FROM "zv_many"');
  await tab().getByTestId('run').click();
  const status = tab().getByTestId('row-status');
  await waitText(status, /^500 rows loaded · more available/);
  await tab().getByTestId('fetch-all').click();
  await waitText(status, /^1,200 rows\b/);
  await h.shot('dynamodb-paged');

  await h.setEditor('SELECT * FROM "zv_slow"');
  await tab().getByTestId('run').click();
  const cancel = tab().getByTestId('cancel');
  await h.until(async () => await cancel.isEnabled(), 'the statement to be running');
  await sleep(300);
  await cancel.click();
  await waitText(tab().getByTestId('results'), /cancelled/i, 20_000);
  await h.shot('dynamodb-cancelled');
}));

// The official client, unmodified, beside the program.
async function officialClient() {
  const base = new URL('../../testing/fake_dynamodb/node/node_modules/', import.meta.url);
  const sdk = await import(new URL('@aws-sdk/client-dynamodb/dist-cjs/index.js', base));
  const { NodeHttpHandler } = await import(new URL('@smithy/node-http-handler/dist-cjs/index.js', base));
  const client = new sdk.DynamoDBClient({
    endpoint: `https://${peer.host}:${peer.port}`, region: peer.region, maxAttempts: 1,
    credentials: { accessKeyId: peer.user, secretAccessKey: peer.password },
    requestHandler: new NodeHttpHandler({ httpsAgent: new Agent({ ca: readFileSync(peer.ca), servername: 'localhost' }) }),
  });
  const get = async (pk, sk) => (await client.send(new sdk.GetItemCommand({ TableName: 'orders', Key: { pk: { S: pk }, sk: { N: String(sk) } } }))).Item;
  const count = async (prefix) => {
    let n = 0;
    let start;
    do {
      const r = await client.send(new sdk.ScanCommand({ TableName: 'orders', ExclusiveStartKey: start }));
      n += r.Items.filter((i) => i.pk.S.startsWith(prefix)).length;
      start = r.LastEvaluatedKey;
    } while (start);
    return n;
  };
  // Removes the items whose pk starts with `prefix`: the peer outlives a run, and the structure's
  // sample of the first 50 items in key order must still reach the fixture's own.
  const remove = async (prefix) => {
    const keys = [];
    let start;
    do {
      const r = await client.send(new sdk.ScanCommand({ TableName: 'orders', ExclusiveStartKey: start }));
      for (const i of r.Items) if (i.pk.S.startsWith(prefix)) keys.push({ pk: i.pk, sk: i.sk });
      start = r.LastEvaluatedKey;
    } while (start);
    for (let at = 0; at < keys.length; at += 25) {
      const batch = keys.slice(at, at + 25).map((Key) => ({ DeleteRequest: { Key } }));
      const r = await client.send(new sdk.BatchWriteItemCommand({ RequestItems: { orders: batch } }));
      assert.equal(Object.keys(r.UnprocessedItems ?? {}).length, 0, 'every imported item is removed');
    }
  };
  return { get, count, remove, send: (name, input) => client.send(new sdk[name](input)) };
}

test('fake DynamoDB: the document browser filters, shows DynamoDB JSON, writes single items and imports a CSV', { timeout: 180_000 }, h.withShots('dynamodb-docs', async (t) => {
  if (unmet(t, !peer, 'no fake DynamoDB (scripts/start-test-peers)')) return;
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the saved secret');
  const official = await officialClient();
  const run = `e2e${Date.now()}`;
  // Connected by the test above.
  const explorer = tab().getByTestId('explorer');
  const node = explorer.locator('[data-testid=tree-node][data-name="orders"]').first();
  if (!(await node.count())) await explorer.locator(`[data-testid=tree-node][data-name="${peer.region}"]`).first().click();
  await node.dblclick();
  const docs = tab().getByTestId('document-browser');
  await docs.waitFor();
  await docs.getByTestId('doc-filter').fill('"sk" <= 3');
  await docs.getByTestId('doc-find').click();
  await h.until(async () => (await docs.getByTestId('doc-item').count()) === 3, 'the filtered page');
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-mode-text').click();
  assert.match((await docs.getByTestId('doc-text').textContent()) ?? '', /"pk": \{\s*"S": "o\d+"/);
  await h.shot('filtered');

  const editor = page.getByTestId('doc-editor');
  await docs.getByTestId('doc-new').click();
  await editor.getByTestId('doc-editor-text').fill(`{"pk": {"S": "${run}"}, "sk": {"N": "1"}, "note": {"S": "new"}}`);
  await editor.getByTestId('doc-editor-save').click();
  await editor.waitFor({ state: 'detached' });
  assert.equal((await official.get(run, 1))?.note?.S, 'new', 'the official client reads the insert');

  await docs.getByTestId('doc-filter').fill(`pk = '${run}'`);
  await docs.getByTestId('doc-find').click();
  await h.until(async () => (await docs.getByTestId('doc-item').count()) === 1, 'the new item');
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-edit').click();
  await editor.getByTestId('doc-editor-text').fill(`{"pk": {"S": "${run}"}, "sk": {"N": "1"}, "note": {"S": "replaced"}}`);
  await editor.getByTestId('doc-editor-save').click();
  await editor.waitFor({ state: 'detached' });
  assert.equal((await official.get(run, 1))?.note?.S, 'replaced', 'the official client reads the replacement');

  await docs.getByTestId('doc-find').click();
  await h.until(async () => (await docs.getByTestId('doc-item').count()) === 1, 'the replaced item');
  await docs.getByTestId('doc-item').first().click();
  await docs.getByTestId('doc-delete').click();
  const ask = page.getByTestId('confirm-dialog');
  await ask.waitFor();
  if (await ask.getByTestId('confirm-typed').count()) await ask.getByTestId('confirm-typed').fill('e2e dynamodb');
  await ask.getByTestId('confirm-run').click();
  await docs.getByTestId('doc-message').filter({ hasText: /^Deleted / }).waitFor();
  assert.equal(await official.get(run, 1), undefined, 'the official client no longer finds it');
  await h.shot('written');

  // A CSV of 60 rows through the import screen.
  const csv = h.path('orders.csv');
  let text = 'pk,sk,note\n';
  // Sort keys above the fixture's, so that a later run's "sk" <= 3 still finds the fixture alone.
  for (let i = 1; i <= 60; i++) text += `${run}-${i},${1000 + i},row ${i}\n`;
  writeFileSync(csv, text);
  await page.getByTestId('open-tools').click();
  await page.getByTestId('tool-import').click();
  const im = page.getByTestId('import-dialog');
  await im.getByTestId('import-file').fill(csv);
  await im.getByTestId('import-preview').click();
  await im.getByTestId('import-preview-table').waitFor();
  await im.getByTestId('import-table').selectOption({ label: 'orders' });
  assert.equal(await im.getByTestId('import-replace-note').textContent(), 'A row whose key is already in the table replaces that item.');
  await im.getByTestId('import-go').click();
  await im.getByTestId('import-report-text').waitFor({ timeout: 60_000 });
  assert.match(await im.getByTestId('import-report-text').textContent(), /^Imported 60 rows in /);
  assert.equal(await official.count(`${run}-`), 60, 'the official client finds the 60 items');
  await h.shot('imported');
  await official.remove(`${run}-`);
  assert.equal(await official.count(`${run}-`), 0);

  // A table the official client makes: the program's tree, structure and
  // definition agree with what the client reads back.
  const made = `${run}_sdk`;
  await official.send('CreateTableCommand', {
    TableName: made,
    KeySchema: [{ AttributeName: 'id', KeyType: 'HASH' }, { AttributeName: 'at', KeyType: 'RANGE' }],
    AttributeDefinitions: [{ AttributeName: 'id', AttributeType: 'S' }, { AttributeName: 'at', AttributeType: 'N' },
      { AttributeName: 'owner', AttributeType: 'S' }],
    ProvisionedThroughput: { ReadCapacityUnits: 4, WriteCapacityUnits: 2 },
    GlobalSecondaryIndexes: [{ IndexName: 'by_owner', KeySchema: [{ AttributeName: 'owner', KeyType: 'HASH' }],
      Projection: { ProjectionType: 'KEYS_ONLY' }, ProvisionedThroughput: { ReadCapacityUnits: 1, WriteCapacityUnits: 1 } }],
  });
  try {
    await official.send('UpdateTimeToLiveCommand', { TableName: made, TimeToLiveSpecification: { AttributeName: 'expires_at', Enabled: true } });
    const read = (await official.send('DescribeTableCommand', { TableName: made })).Table;
    const saved = (await h.command('list_connections', {})).body.connections.find((c) => c.name === 'e2e dynamodb');
    const opened = await h.command('connect', { connectionId: saved.id });
    assert.ok(opened.ok, JSON.stringify(opened.body));
    const sessionId = opened.body.session_id;
    const region = { kind: 'database', database: peer.region, schema: null, name: peer.region };
    const object = { kind: 'table', database: peer.region, schema: null, name: made };
    const tree = await h.command('list_children', { sessionId, parent: region });
    assert.ok(tree.body.some((n) => n.name === made), 'the tree lists the new table');
    const structure = (await h.command('table_structure', { sessionId, object })).body;
    assert.deepEqual(structure.columns.map((c) => [c.name, c.data_type]), [['id', 'S'], ['at', 'N']]);
    assert.deepEqual(structure.indexes.map((i) => i.name), ['Primary key', read.GlobalSecondaryIndexes[0].IndexName]);
    const ddl = (await h.command('table_ddl', { sessionId, object })).body;
    const [doc, comment] = ddl.split('\n\n');
    const definition = JSON.parse(doc);
    assert.deepEqual(definition.KeySchema, read.KeySchema);
    assert.deepEqual(definition.AttributeDefinitions, read.AttributeDefinitions);
    assert.equal(definition.ProvisionedThroughput.ReadCapacityUnits, read.ProvisionedThroughput.ReadCapacityUnits);
    assert.equal(definition.GlobalSecondaryIndexes[0].IndexName, 'by_owner');
    assert.equal(comment, '// Time to live: UpdateTimeToLive on attribute "expires_at"');
    await h.command('disconnect', { sessionId });
  } finally {
    await official.send('DeleteTableCommand', { TableName: made });
  }
}));
