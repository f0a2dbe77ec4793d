// The official client runs statements on the started fake Vertica (TLS with
// the run's CA) and prints the rows of the last one as JSON arrays.
//   node run_sql.js STATEMENT...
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
    tls_mode: 'verify-full',
    tls_trusted_certs: env.ZV_VERTICA_CA,
  });
  await c.connect();
  try {
    let last = { rows: [] };
    for (const sql of process.argv.slice(2)) last = await c.query({ text: sql, rowMode: 'array' });
    return last.rows;
  } finally {
    await c.end();
  }
}

main().then(
  (rows) => { console.log(JSON.stringify(rows)); },
  (e) => { console.error(String(e && e.stack || e)); process.exitCode = 1; },
);
