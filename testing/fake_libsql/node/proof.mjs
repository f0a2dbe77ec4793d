// The official libSQL client (HTTP entry, no native module) against the fake:
//   NODE_EXTRA_CA_CERTS=ca.pem node proof.mjs URL TOKEN
// Prints one JSON object of what each case gave.
import { createClient } from "@libsql/client/http";
import { existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [url, authToken] = process.argv.slice(2);
const out = {};
const client = createClient({ url, authToken, intMode: "bigint" });
const fail = (e) => ({ code: e.code ?? null, message: String(e.message ?? e) });
try {
  await client.execute("CREATE TABLE IF NOT EXISTS proof(id INTEGER PRIMARY KEY, v TEXT, n INTEGER)");
  await client.execute("DELETE FROM proof");
  const r = await client.execute({ sql: "SELECT ? AS a, ? AS b, ? AS c, ? AS d", args: [42n, "it's", null, 1.5] });
  out.args = { cols: r.columns, row: Array.from(r.rows[0]).map((v) => (typeof v === "bigint" ? `${v}n` : v)) };
  const b = await client.batch(
    [
      { sql: "INSERT INTO proof(v, n) VALUES (?, ?)", args: ["one", 1] },
      { sql: "INSERT INTO proof(v, n) VALUES (?, ?)", args: ["two", 9223372036854775807n] },
    ],
    "write",
  );
  out.batch = b.map((x) => x.rowsAffected);
  const tx = await client.transaction("write");
  await tx.execute("INSERT INTO proof(v) VALUES ('in tx')");
  await tx.rollback();
  const tx2 = await client.transaction("write");
  await tx2.execute("INSERT INTO proof(v) VALUES ('committed')");
  await tx2.commit();
  const all = await client.execute("SELECT v, CAST(n AS TEXT) AS n FROM proof ORDER BY id");
  out.rows = all.rows.map((row) => [row.v, row.n]);
  // Text that is not UTF-8 arrives with U+FFFD for each bad sequence, as
  // libSQL's servers send it; an infinite float comes as a float without a
  // value, which this client refuses to read.
  try {
    out.lossy = (await client.execute("SELECT CAST(X'FF41C3' AS TEXT) AS t")).rows[0].t;
  } catch (e) {
    out.lossy = fail(e);
  }
  try {
    out.inf = (await client.execute("SELECT 1e999 AS inf")).rows[0].inf;
  } catch (e) {
    out.inf = fail(e);
  }
  // Two statements in one execute are refused whole, as libSQL's server does;
  // executeMultiple (a sequence) runs them.
  try {
    await client.execute("INSERT INTO proof(v) VALUES ('many 1'); INSERT INTO proof(v) VALUES ('many 2')");
    out.many = "ran";
  } catch (e) {
    out.many = fail(e);
  }
  await client.executeMultiple("INSERT INTO proof(v) VALUES ('seq 1'); INSERT INTO proof(v) VALUES ('seq 2');");
  out.many_rows = (await client.execute("SELECT v FROM proof WHERE v LIKE 'many%' OR v LIKE 'seq%' ORDER BY id")).rows.map((r) => r.v);
  // Clients run side by side: while one holds a write transaction and a second
  // waits for its lock, a third one's read is answered.
  const writer = createClient({ url, authToken });
  const waiter = createClient({ url, authToken });
  const reader = createClient({ url, authToken });
  const held = await writer.transaction("write");
  await held.execute("INSERT INTO proof(v) VALUES ('held')");
  let waited = false;
  const waiting = waiter.execute("INSERT INTO proof(v) VALUES ('waited')").then(() => { waited = true; });
  const read = await reader.execute("SELECT count(*) AS n FROM proof WHERE v = 'held'");
  out.side_by_side = { read: Number(read.rows[0].n), waiter_done_before_commit: waited };
  await held.commit();
  await waiting;
  out.side_by_side.after = (await reader.execute("SELECT v FROM proof WHERE v IN ('held', 'waited') ORDER BY id")).rows.map((r) => r.v);
  writer.close();
  waiter.close();
  reader.close();
  try {
    await client.execute("SELECT * FROM missing_table");
  } catch (e) {
    out.missing = fail(e);
  }
  // No statement opens a file beside the database: ATTACH is refused for
  // the whole request as sqld refuses it (no namespace allows it), on every
  // road, and VACUUM INTO as SQLite's authorizer refuses it.
  const other = join(tmpdir(), `zv-attach-proof-${process.pid}.db`);
  const roads = [
    ["execute", () => client.execute(`ATTACH DATABASE '${other}' AS other`)],
    ["batch", () => client.batch([`SELECT 1`, `attach '${other}' as other`], "write")],
    ["sequence", () => client.executeMultiple(`SELECT 1; ATTACH '${other}' AS other;`)],
    ["vacuum_into", () => client.execute(`VACUUM INTO '${other}'`)],
  ];
  out.attach = {};
  for (const [road, run] of roads) {
    try {
      await run();
      out.attach[road] = "ran";
    } catch (e) {
      out.attach[road] = fail(e);
    }
  }
  out.attach_file = existsSync(other);
  rmSync(other, { force: true });
  out.after_attach = Number((await client.execute("SELECT 2 AS n")).rows[0].n);
} catch (e) {
  out.error = fail(e);
}
const bad = createClient({ url, authToken: "wrong" });
try {
  await bad.execute("SELECT 1");
} catch (e) {
  out.wrong_token = fail(e);
}
client.close();
bad.close();
console.log(JSON.stringify(out));
