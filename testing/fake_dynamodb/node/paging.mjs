// The official client pages a PartiQL SELECT through the fake: every item
// comes once, however many pages it takes.
import assert from "node:assert/strict";
import { DynamoDBClient, CreateTableCommand, PutItemCommand, ExecuteStatementCommand } from "@aws-sdk/client-dynamodb";

const db = new DynamoDBClient({
  endpoint: process.env.ZV_ENDPOINT, region: "us-east-1", maxAttempts: 1,
  credentials: { accessKeyId: process.env.ZV_KEY_ID, secretAccessKey: process.env.ZV_SECRET },
});
for (const TableName of ["paged", "other"]) {
  await db.send(new CreateTableCommand({
    TableName, KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
    AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }], BillingMode: "PAY_PER_REQUEST",
  }));
}
for (let i = 0; i < 30; i++) {
  await db.send(new PutItemCommand({ TableName: "paged", Item: { pk: { S: `p${i}` }, n: { N: `${i}` } } }));
  await db.send(new PutItemCommand({ TableName: "other", Item: { pk: { S: `o${i}` } } }));
}
const seen = new Set();
let NextToken;
let pages = 0;
do {
  const page = await db.send(new ExecuteStatementCommand({ Statement: `SELECT * FROM "paged"`, Limit: 3, NextToken }));
  for (const item of page.Items) seen.add(item.pk.S);
  NextToken = page.NextToken;
  pages++;
} while (NextToken);
assert.equal(seen.size, 30);
assert.ok(pages >= 10, `pages: ${pages}`);
console.log("ok");
