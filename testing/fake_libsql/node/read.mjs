// Reads one query's rows with the official libSQL client:
//   NODE_EXTRA_CA_CERTS=ca.pem node read.mjs URL TOKEN SQL
// Prints the rows as one JSON array of arrays.
import { createClient } from "@libsql/client/http";

const [url, authToken, sql] = process.argv.slice(2);
const client = createClient({ url, authToken });
try {
  const r = await client.execute(sql);
  console.log(JSON.stringify(r.rows.map((row) => Array.from(row))));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message ?? e) }));
} finally {
  client.close();
}
