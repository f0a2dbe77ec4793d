// Reads one query's rows with the official Cloudflare client:
//   NODE_EXTRA_CA_CERTS=ca.pem node read.mjs BASE_URL TOKEN ACCOUNT NAME SQL
// Prints the rows as one JSON array of arrays.
import Cloudflare from "cloudflare";

const [baseURL, apiToken, accountId, name, sql] = process.argv.slice(2);
const cf = new Cloudflare({ apiToken, baseURL: `${baseURL}/client/v4`, maxRetries: 0 });
try {
  const found = [];
  for await (const db of cf.d1.database.list({ account_id: accountId, name })) found.push(db);
  const raw = await cf.d1.database.raw(found[0].uuid, { account_id: accountId, sql });
  const rows = [];
  for await (const r of raw) rows.push(...r.results.rows);
  console.log(JSON.stringify(rows));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message ?? e) }));
}
