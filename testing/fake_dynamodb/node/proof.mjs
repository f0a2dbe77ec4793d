// The official DynamoDB client, unmodified, against the fake: table and item
// calls, paged PartiQL, a transaction, and a refused wrong secret.
import assert from "node:assert/strict";
import {
  DynamoDBClient, CreateTableCommand, PutItemCommand, ExecuteStatementCommand,
  ExecuteTransactionCommand, ListTablesCommand,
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
const tables = await db.send(new ListTablesCommand({}));
assert.deepEqual(tables.TableNames, ["sdk_items"]);

await assert.rejects(client("wrong-secret").send(new ListTablesCommand({})), (e) => e.name === "InvalidSignatureException");
console.log("ok");
