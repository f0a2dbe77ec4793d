// Times one query read whole with the official libSQL client, inside Node
// (start-up and import left out), and measures the size of the same answer:
//   NODE_EXTRA_CA_CERTS=ca.pem node timed_read.mjs URL TOKEN SQL
// Prints {"rows":N,"ms":T,"answer_bytes":B}.
import { createClient } from "@libsql/client/http";

const [url, authToken, sql] = process.argv.slice(2);
const client = createClient({ url, authToken });
try {
  const start = performance.now();
  const r = await client.execute(sql);
  const ms = performance.now() - start;
  const rows = r.rows.length;
  // The same statement's pipeline answer as raw bytes, outside the timing.
  const raw = await fetch(`${url}/v3/pipeline`, {
    method: "POST",
    headers: { Authorization: `Bearer ${authToken}`, "Content-Type": "application/json" },
    body: JSON.stringify({
      baton: null,
      requests: [{ type: "execute", stmt: { sql, args: [], want_rows: true } }, { type: "close" }],
    }),
  });
  const answer_bytes = (await raw.arrayBuffer()).byteLength;
  console.log(JSON.stringify({ rows, ms: Math.round(ms), answer_bytes }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message ?? e) }));
} finally {
  client.close();
}
