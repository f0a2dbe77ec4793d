// The official client runs statements one by one on a plain connection and
// prints, for each, the transaction status of the ReadyForQuery that ended
// it, the warnings that came with it and its error, as one JSON array.
//   node status.js STATEMENT...
'use strict';
const { Client } = require('vertica-nodejs');

async function main() {
  const env = process.env;
  const c = new Client({
    host: env.ZV_VERTICA_HOST,
    port: Number(env.ZV_VERTICA_PORT),
    user: env.ZV_VERTICA_USER,
    password: env.ZV_VERTICA_PASSWORD,
    database: env.ZV_VERTICA_DATABASE,
  });
  let status = null;
  let notices = [];
  c.connection.on('readyForQuery', (m) => { status = m.status; });
  c.on('notice', (n) => { notices.push(n.message); });
  await c.connect();
  const out = [];
  try {
    for (const sql of process.argv.slice(2)) {
      status = null;
      notices = [];
      let error = null;
      try {
        await c.query(sql);
      } catch (e) {
        error = String(e && e.message || e);
      }
      out.push({ status, notices, error });
    }
    return out;
  } finally {
    await c.end();
  }
}

main().then(
  (r) => { console.log(JSON.stringify(r)); },
  (e) => { console.log(JSON.stringify({ failed: String(e && e.stack || e) })); process.exitCode = 1; },
);
