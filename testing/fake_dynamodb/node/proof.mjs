// The official DynamoDB client, unmodified, against the fake: table and item
// calls, paged PartiQL, a transaction, and a refused wrong secret.
import assert from "node:assert/strict";
import {
  DynamoDBClient, CreateTableCommand, PutItemCommand, ExecuteStatementCommand,
  ExecuteTransactionCommand, ListTablesCommand, DescribeTableCommand, UpdateTimeToLiveCommand,
  DescribeTimeToLiveCommand, BatchWriteItemCommand, DeleteItemCommand,
} from "@aws-sdk/client-dynamodb";

const endpoint = process.env.ZV_ENDPOINT;
const client = (secret) => new DynamoDBClient({
  endpoint, region: "us-east-1", maxAttempts: 1,
  credentials: { accessKeyId: process.env.ZV_KEY_ID, secretAccessKey: secret },
});
const db = client(process.env.ZV_SECRET);

await db.send(new CreateTableCommand({
  TableName: "sdk_items",
  KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
  AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
  BillingMode: "PAY_PER_REQUEST",
}));
for (let i = 0; i < 5; i++) {
  await db.send(new PutItemCommand({ TableName: "sdk_items", Item: { pk: { S: `k${i}` }, n: { N: `${i}` } } }));
}
await db.send(new ExecuteStatementCommand({
  Statement: `INSERT INTO "sdk_items" VALUE {'pk': ?, 'n': ?}`, Parameters: [{ S: "k5" }, { N: "5" }],
}));
await db.send(new ExecuteTransactionCommand({
  TransactStatements: [
    { Statement: `INSERT INTO "sdk_items" VALUE {'pk': 'k6', 'n': 6}` },
    { Statement: `INSERT INTO "sdk_items" VALUE {'pk': 'k7', 'n': 7}` },
  ],
}));
const seen = [];
let NextToken;
let pages = 0;
do {
  const page = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_items"`, NextToken }));
  seen.push(...page.Items.map((i) => i.pk.S));
  NextToken = page.NextToken;
  pages++;
} while (NextToken);
assert.equal(seen.length, 8);
assert.ok(pages >= 3, `pages: ${pages}`);
// A NextToken is good for one request: sent again, it is refused.
const first = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_items"` }));
await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_items"`, NextToken: first.NextToken }));
await assert.rejects(
  db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_items"`, NextToken: first.NextToken })),
  (e) => e.name === "ValidationException" && e.message === "Given NextToken is not valid for this statement");
// A provisioned table with a global index and time to live, described back.
await db.send(new CreateTableCommand({
  TableName: "sdk_orders",
  KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }, { AttributeName: "sk", KeyType: "RANGE" }],
  AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }, { AttributeName: "sk", AttributeType: "N" },
    { AttributeName: "email", AttributeType: "S" }],
  ProvisionedThroughput: { ReadCapacityUnits: 5, WriteCapacityUnits: 3 },
  GlobalSecondaryIndexes: [{ IndexName: "by_email", KeySchema: [{ AttributeName: "email", KeyType: "HASH" }],
    Projection: { ProjectionType: "ALL" }, ProvisionedThroughput: { ReadCapacityUnits: 2, WriteCapacityUnits: 1 } }],
}));
for (let i = 0; i < 50; i++) {
  const d = await db.send(new DescribeTableCommand({ TableName: "sdk_orders" }));
  if (d.Table.TableStatus === "ACTIVE") break;
  await new Promise((r) => setTimeout(r, 20));
}
await db.send(new UpdateTimeToLiveCommand({ TableName: "sdk_orders",
  TimeToLiveSpecification: { AttributeName: "expires_at", Enabled: true } }));
const ttl = await db.send(new DescribeTimeToLiveCommand({ TableName: "sdk_orders" }));
assert.equal(ttl.TimeToLiveDescription.AttributeName, "expires_at");
const put = (i) => ({ PutRequest: { Item: { pk: { S: `o${i}` }, sk: { N: `${i}` } } } });
const batch = await db.send(new BatchWriteItemCommand({ RequestItems: { sdk_orders: [put(1), put(2), put(3)] } }));
assert.deepEqual(batch.UnprocessedItems, {});
const described = (await db.send(new DescribeTableCommand({ TableName: "sdk_orders" }))).Table;
assert.deepEqual(described.KeySchema.map((k) => k.KeyType), ["HASH", "RANGE"]);
assert.equal(described.ProvisionedThroughput.ReadCapacityUnits, 5);
assert.equal(described.GlobalSecondaryIndexes[0].IndexName, "by_email");
assert.equal(typeof described.TableSizeBytes, "number");
await assert.rejects(db.send(new PutItemCommand({ TableName: "sdk_orders", Item: { pk: { S: "o1" }, sk: { N: "1" } },
  ConditionExpression: "attribute_not_exists(#k)", ExpressionAttributeNames: { "#k": "pk" } })),
(e) => e.name === "ConditionalCheckFailedException");
await db.send(new DeleteItemCommand({ TableName: "sdk_orders", Key: { pk: { S: "o1" }, sk: { N: "1" } },
  ConditionExpression: "attribute_exists(#k)", ExpressionAttributeNames: { "#k": "pk" } }));
await assert.rejects(db.send(new DeleteItemCommand({ TableName: "sdk_orders", Key: { pk: { S: "o1" }, sk: { N: "1" } },
  ConditionExpression: "attribute_exists(#k)", ExpressionAttributeNames: { "#k": "pk" } })),
(e) => e.name === "ConditionalCheckFailedException");

// Writes DynamoDB refuses are refused with its ValidationException and leave
// nothing behind, alone or inside a transaction.
const refused = [
  [`INSERT INTO "sdk_items" VALUE {'pk': '', 'n': 1}`, [],
    "The AttributeValue for a key attribute cannot contain an empty string value. Key: pk"],
  [`INSERT INTO "sdk_items" VALUE {'pk': 5, 'n': 1}`, [],
    "Type mismatch for key pk expected: S actual: N"],
  [`INSERT INTO "sdk_items" VALUE {'pk': 'r1', 'n': ?}`, [{ N: "1e200" }],
    "Number overflow. Attempting to store a number with magnitude larger than supported range"],
  [`INSERT INTO "sdk_items" VALUE {'pk': 'r2', 'n': ?}`, [{ N: "1e-200" }],
    "Number underflow. Attempting to store a number with magnitude smaller than supported range"],
  [`INSERT INTO "sdk_items" VALUE {'pk': 'r3', 'n': ?}`, [{ N: "1234567890123456789012345678901234567890" }],
    "Attempting to store more than 38 significant digits in a Number"],
  [`UPDATE "sdk_items" SET n = ? WHERE pk = 'k1'`, [{ N: "9e999" }],
    "Number overflow. Attempting to store a number with magnitude larger than supported range"],
];
for (const [Statement, Parameters, message] of refused) {
  await assert.rejects(
    db.send(new ExecuteStatementCommand({ Statement, Parameters: Parameters.length ? Parameters : undefined })),
    (e) => e.name === "ValidationException" && e.message.includes(message), Statement);
}
await assert.rejects(db.send(new ExecuteTransactionCommand({
  TransactStatements: [
    { Statement: `INSERT INTO "sdk_items" VALUE {'pk': 'r4', 'n': 1}` },
    { Statement: `INSERT INTO "sdk_items" VALUE {'pk': '', 'n': 2}` },
  ],
})), (e) => e.name !== "TransactionCanceledException" || e.message.includes("ValidationError"));
if (process.env.ZV_STORE === "dynalite") {
  // What only the store underneath checks is still its refusal, not a success.
  await assert.rejects(db.send(new ExecuteStatementCommand({
    Statement: `INSERT INTO "sdk_items" VALUE {'pk': 'r5', 'v': ?}`, Parameters: [{ S: "x".repeat(410 * 1024) }],
  })), (e) => e.name === "ValidationException" && e.message.includes("Item size has exceeded the maximum allowed size"));
}
const k1 = await db.send(new ExecuteStatementCommand({ Statement: `SELECT n FROM "sdk_items" WHERE pk = 'k1'` }));
assert.deepEqual(k1.Items, [{ n: { N: "1" } }]);
for (const pk of ["r1", "r2", "r3", "r4", "r5"]) {
  const gone = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_items" WHERE pk = '${pk}'` }));
  assert.deepEqual(gone.Items, [], pk);
}

// On a table with a sort key a write must name the whole key with equalities,
// even where one item of the partition would match: DynamoDB judges the
// statement, not the items.
const wholeKey = "Where clause does not contain a mandatory equality on all key attributes";
const oneItem = "Transaction request cannot include multiple operations on one item";
const shapes = [
  `UPDATE "sdk_orders" SET v = 1 WHERE pk = 'o2'`,
  `DELETE FROM "sdk_orders" WHERE pk = 'o2'`,
  `UPDATE "sdk_orders" SET v = 1 WHERE pk = 'o2' AND sk > 1`,
  `UPDATE "sdk_orders" SET v = 1 WHERE pk = 'o2' OR sk = 2`,
  `DELETE FROM "sdk_orders" WHERE (pk = 'o2' OR pk = 'o3') AND sk = 2`,
];
for (const Statement of shapes) {
  await assert.rejects(db.send(new ExecuteStatementCommand({ Statement })),
    (e) => e.name === "ValidationException" && e.message === wholeKey, Statement);
}
// The transactions DynamoDB refuses whole, in its shapes; none of their writes lands.
const update = (v, where = `pk = 'o2' AND sk = 2`) => ({ Statement: `UPDATE "sdk_orders" SET v = ${v} WHERE ${where}` });
const many = Array.from({ length: 101 }, (_, i) => ({ Statement: `INSERT INTO "sdk_orders" VALUE {'pk': 't${i}', 'sk': 1}` }));
const transactions = [
  [[update(1), update(2)], (e) => e.name === "ValidationException" && e.message === oneItem],
  [[update(1), update(2, `sk = 2 AND pk = 'o2'`)], (e) => e.name === "ValidationException" && e.message === oneItem],
  [[{ Statement: `INSERT INTO "sdk_orders" VALUE {'pk': 'o9', 'sk': 9}` }, { Statement: `DELETE FROM "sdk_orders" WHERE pk = 'o9' AND sk = 9` }],
    (e) => e.name === "ValidationException" && e.message === oneItem],
  [many, (e) => e.name === "ValidationException" && e.message.includes("Member must have length less than or equal to 100")],
  [[update(3), update(4, `pk = 'o3' AND sk = 3 AND v = 'nope'`)],
    (e) => e.name === "TransactionCanceledException" &&
      JSON.stringify(e.CancellationReasons.map((r) => r.Code)) === JSON.stringify(["None", "ConditionalCheckFailed"])],
];
for (const [TransactStatements, check] of transactions) {
  await assert.rejects(db.send(new ExecuteTransactionCommand({ TransactStatements })), check,
    TransactStatements[0].Statement);
}
const o2 = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_orders" WHERE pk = 'o2'` }));
assert.deepEqual(o2.Items, [{ pk: { S: "o2" }, sk: { N: "2" } }]);
for (const pk of ["o9", "t0"]) {
  const none = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "sdk_orders" WHERE pk = '${pk}'` }));
  assert.deepEqual(none.Items, [], pk);
}
// The whole key names the item; a DELETE of a key that is not there does nothing.
await db.send(new ExecuteStatementCommand({ Statement: `UPDATE "sdk_orders" SET v = 7 WHERE pk = 'o2' AND sk = 2` }));
await db.send(new ExecuteStatementCommand({ Statement: `DELETE FROM "sdk_orders" WHERE pk = 'o2' AND sk = 99` }));
await assert.rejects(db.send(new ExecuteStatementCommand({ Statement: `DELETE FROM "sdk_orders" WHERE pk = 'o2' AND sk = 2 AND v = 8` })),
  (e) => e.name === "ConditionalCheckFailedException");
const updated = await db.send(new ExecuteStatementCommand({ Statement: `SELECT v FROM "sdk_orders" WHERE pk = 'o2'` }));
assert.deepEqual(updated.Items, [{ v: { N: "7" } }]);

const tables = await db.send(new ListTablesCommand({}));
assert.deepEqual(tables.TableNames, ["sdk_items", "sdk_orders"]);

await assert.rejects(client("wrong-secret").send(new ListTablesCommand({})), (e) => e.name === "InvalidSignatureException");
console.log("ok");
