// The official client on one side of a transaction, the engine on the other.
//   node tx.js count TABLE            prints the rows this client sees
//   node tx.js hold TABLE N DIR       inserts N in a transaction, writes
//                                     DIR/held, waits for DIR/go, commits;
//                                     a closed session fails the commit
'use strict';
const fs = require('fs');
const path = require('path');
const { Client } = require('vertica-nodejs');

const env = process.env;
const [mode, table, value, dir] = process.argv.slice(2);

async function main() {
  const c = new Client({
    host: env.ZV_VERTICA_HOST,
    port: Number(env.ZV_VERTICA_PORT),
    user: env.ZV_VERTICA_USER,
    password: env.ZV_VERTICA_PASSWORD,
    database: env.ZV_VERTICA_DATABASE,
  });
  // The server closing the session fails what is still to come.
  let closed = false;
  const ended = new Promise((_, reject) => {
    const gone = () => {
      closed = true;
      reject(new Error('the server closed the connection'));
    };
    c.on('error', gone);
    c.on('end', gone);
  });
  ended.catch(() => {});
  await c.connect();
  try {
    if (mode === 'count') {
      const r = await c.query(`SELECT COUNT(*) AS n FROM ${table}`);
      return { count: Number(r.rows[0].n) };
    }
    await c.query('BEGIN');
    await c.query(`INSERT INTO ${table} VALUES (?)`, [Number(value)]);
    fs.writeFileSync(path.join(dir, 'held'), '');
    const until = Date.now() + 20000;
    while (!fs.existsSync(path.join(dir, 'go'))) {
      if (Date.now() > until) throw new Error('no go within 20 s');
      await new Promise((r) => setTimeout(r, 10));
    }
    await Promise.race([c.query('COMMIT'), ended]);
    return { committed: true };
  } finally {
    // Ending a connection the server closed would wait for ever.
    if (!closed) await c.end();
  }
}

main().then(
  (r) => { console.log(JSON.stringify(r)); },
  (e) => { console.log(JSON.stringify({ failed: String(e && e.stack || e) })); process.exitCode = 1; },
);
