// The official Cloudflare client against the fake D1 API:
//   NODE_EXTRA_CA_CERTS=ca.pem node proof.mjs BASE_URL TOKEN ACCOUNT NAME
// Prints one JSON object of what each case gave.
import Cloudflare from "cloudflare";
import { existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [baseURL, apiToken, accountId, name] = process.argv.slice(2);
const out = {};
const cf = new Cloudflare({ apiToken, baseURL: `${baseURL}/client/v4`, maxRetries: 0 });
const fail = (e) => ({ status: e.status ?? null, message: String(e.message ?? e) });
try {
  const found = [];
  for await (const db of cf.d1.database.list({ account_id: accountId, name })) found.push(db);
  out.list = found.map((d) => d.name);
  const id = found[0].uuid;
  const q = await cf.d1.database.query(id, { account_id: accountId, sql: "SELECT ? AS a, 2 AS b", params: ["x"] });
  const qr = [];
  for await (const r of q) qr.push(r);
  out.query = qr.map((r) => ({ results: r.results, changes: r.meta?.changes, success: r.success }));
  const raw = await cf.d1.database.raw(id, { account_id: accountId, sql: "SELECT name, data FROM items WHERE id = ?", params: ["1"] });
  const rr = [];
  for await (const r of raw) rr.push(r);
  out.raw = rr.map((r) => r.results);
  // Every statement of one text runs, each with a result of its own.
  const many = await cf.d1.database.query(id, {
    account_id: accountId,
    sql: "CREATE TABLE IF NOT EXISTS proof_parent(id INTEGER PRIMARY KEY); " +
      "CREATE TABLE IF NOT EXISTS proof_child(p INTEGER REFERENCES proof_parent(id)); " +
      "DELETE FROM proof_child; DELETE FROM proof_parent; INSERT INTO proof_parent VALUES (1); " +
      "SELECT count(*) AS n FROM proof_parent",
  });
  const mr = [];
  for await (const r of many) mr.push(r.results);
  out.many = mr;
  // Foreign keys are enforced; BEGIN is refused over the stateless API.
  for (const [key, sql] of [["foreign_key", "INSERT INTO proof_child VALUES (9)"], ["begin", "BEGIN TRANSACTION"]]) {
    try {
      await cf.d1.database.query(id, { account_id: accountId, sql });
      out[key] = "ran";
    } catch (e) {
      out[key] = fail(e);
    }
  }
  try {
    await cf.d1.database.query(id, { account_id: accountId, sql: "SELECT * FROM x" });
  } catch (e) {
    out.missing = fail(e);
  }
  // No statement opens a file beside the database: D1's authorizer refuses
  // ATTACH (and VACUUM INTO, which attaches its target), alone, within a
  // text of several statements and in a batch.
  const other = join(tmpdir(), `zv-attach-proof-${process.pid}.db`);
  const roads = [
    ["query", () => cf.d1.database.query(id, { account_id: accountId, sql: `ATTACH DATABASE '${other}' AS other` })],
    ["raw", () => cf.d1.database.raw(id, { account_id: accountId, sql: `SELECT 1; attach '${other}' as other` })],
    ["vacuum_into", () => cf.d1.database.query(id, { account_id: accountId, sql: `VACUUM INTO '${other}'` })],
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
} catch (e) {
  out.error = fail(e);
}
try {
  const bad = new Cloudflare({ apiToken: "wrong", baseURL: `${baseURL}/client/v4`, maxRetries: 0 });
  for await (const _ of bad.d1.database.list({ account_id: accountId })) break;
} catch (e) {
  out.wrong_token = fail(e);
}
console.log(JSON.stringify(out));
