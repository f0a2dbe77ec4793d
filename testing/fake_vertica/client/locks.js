// Table locks between the official client's connections, as one JSON object.
//   node locks.js T1 T2     T1 holds the row n = 1, T2 the row n = 2
// One transaction updates T1; another writes T2 at once and commits; a
// third connection's update of T1 waits until the first commits, is then
// cancelled while another transaction holds T1, and under a LockTimeout of
// 1 s fails with the server's lock error.
'use strict';
const { Client } = require('vertica-nodejs');

const env = process.env;
const [t1, t2] = process.argv.slice(2);
const config = {
  host: env.ZV_VERTICA_HOST,
  port: Number(env.ZV_VERTICA_PORT),
  user: env.ZV_VERTICA_USER,
  password: env.ZV_VERTICA_PASSWORD,
  database: env.ZV_VERTICA_DATABASE,
};

const outcome = (promise) =>
  promise.then(
    (r) => ({ rows: r.rows.map((row) => Object.values(row).map(String)) }),
    (e) => ({ code: e.code || null, error: String(e && e.message || e) }),
  );

async function main() {
  const [a, b, c, watcher] = [0, 1, 2, 3].map(() => new Client(config));
  for (const x of [a, b, c, watcher]) await x.connect();
  const out = {};
  // Settles once `c` runs `text`, as the server lists it; bounded.
  const running = async (text) => {
    const until = Date.now() + 20000;
    for (;;) {
      const r = await watcher.query(
        'SELECT COUNT(*) AS n FROM v_monitor.sessions WHERE current_statement = ?', [text]);
      if (Number(r.rows[0].n) > 0) return true;
      if (Date.now() > until) return false;
      await new Promise((res) => setTimeout(res, 10));
    }
  };
  try {
    await a.query('BEGIN');
    out.held = await outcome(a.query(`UPDATE ${t1} SET n = 10 WHERE n = 1`));
    // Another table: written at once, in a transaction of its own.
    await b.query('BEGIN');
    out.other_table = await outcome(b.query(`UPDATE ${t2} SET n = 20 WHERE n = 2`));
    out.other_commit = await outcome(b.query('COMMIT'));

    // The same table: the update waits until the holder commits.
    let settled = false;
    const first = `UPDATE ${t1} SET n = 11 WHERE n = 10`;
    const waiting = outcome(c.query(first)).then((r) => { settled = true; return r; });
    out.waiting_listed = await running(first);
    out.settled_while_held = settled;
    out.holder_commit = await outcome(a.query('COMMIT'));
    out.after_commit = await waiting;

    // Cancel ends the wait with the server's error, and nothing is written.
    await a.query('BEGIN');
    await a.query(`UPDATE ${t1} SET n = 12 WHERE n = 11`);
    const second = `UPDATE ${t1} SET n = 99 WHERE n >= 0`;
    const cancelled = outcome(c.query(second));
    out.cancel_listed = await running(second);
    new Client(config).cancel(c, c.activeQuery);
    out.cancelled = await cancelled;

    // The session's LockTimeout bounds the wait.
    out.set_timeout = await outcome(c.query('ALTER SESSION SET LockTimeout = 1'));
    out.timed_out = await outcome(c.query(second));
    await a.query('ROLLBACK');
    out.t1 = await outcome(watcher.query(`SELECT n FROM ${t1} ORDER BY n`));
    out.t2 = await outcome(watcher.query(`SELECT n FROM ${t2} ORDER BY n`));
    return out;
  } finally {
    for (const x of [a, b, c, watcher]) await x.end();
  }
}

main().then(
  (r) => { console.log(JSON.stringify(r)); },
  (e) => { console.log(JSON.stringify({ failed: String(e && e.stack || e) })); process.exitCode = 1; },
);
