// The official client paging one PartiQL statement to `ZV_ITEMS` items, for
// the engine's first-page benchmark; prints the milliseconds it took.
import { DynamoDBClient, ExecuteStatementCommand } from "@aws-sdk/client-dynamodb";

const db = new DynamoDBClient({
  endpoint: process.env.ZV_ENDPOINT, region: "us-east-1", maxAttempts: 1,
  credentials: { accessKeyId: process.env.ZV_KEY_ID, secretAccessKey: process.env.ZV_SECRET },
});
const want = Number(process.env.ZV_ITEMS);
const start = process.hrtime.bigint();
let items = 0;
let NextToken;
do {
  const page = await db.send(new ExecuteStatementCommand({
    Statement: process.env.ZV_STATEMENT, Limit: Math.min(1000, want - items), NextToken,
  }));
  items += page.Items.length;
  NextToken = page.NextToken;
} while (NextToken && items < want);
console.log(`${items} ${Number(process.hrtime.bigint() - start) / 1e6}`);
