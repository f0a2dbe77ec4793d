// Table locks between the official client's sessions, printed as one JSON
// object (or {"error": ...}). One transaction updates a row of LOCK_A;
// another session writes LOCK_B at once; a transaction's update of another
// row of LOCK_A waits until the first commits, then saves; an update that
// waits is cancelled, and under a LOCK_TIMEOUT of 1 s one fails with the
// server's lock error.
import snowflake from 'snowflake-sdk';

snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

const base = {
  accessUrl: process.env.FAKE_URL,
  account: 'xy12345',
  username: process.env.FAKE_USER,
  password: process.env.FAKE_PASSWORD,
};

function connect() {
  const c = snowflake.createConnection(base);
  return new Promise((resolve, reject) => c.connect((err) => (err ? reject(err) : resolve(c))));
}

function start(c, sqlText) {
  let stmt;
  const done = new Promise((resolve) => {
    stmt = c.execute({
      sqlText,
      complete: (err, s, rows) => resolve(err ? { code: err.code, message: err.message } : { rows }),
    });
  });
  return { stmt, done };
}

const run = (c, sqlText) => start(c, sqlText).done;

function destroy(c) {
  return new Promise((resolve) => c.destroy(() => resolve()));
}

// Settles once the fake runs `text` (Snowflake's query history shows it
// RUNNING); bounded.
async function running(text) {
  const until = Date.now() + 20000;
  for (;;) {
    const r = await fetch(`${process.env.FAKE_URL}/_zv/held?text=${encodeURIComponent(text)}`);
    if ((await r.json()).held > 0) return true;
    if (Date.now() > until) return false;
    await new Promise((res) => setTimeout(res, 10));
  }
}

const out = {};
try {
  const [a, b, c] = [await connect(), await connect(), await connect()];
  await run(a, 'create table lock_a (id number, v varchar)');
  await run(a, "insert into lock_a values (1, 'one'), (2, 'two')");
  await run(a, 'create table lock_b (id number)');
  await run(a, 'insert into lock_b values (1)');

  await run(a, 'begin');
  out.held = await run(a, "update lock_a set v = 'held' where id = 1");
  // Another table: written at once.
  out.otherTable = await run(b, 'update lock_b set id = 10 where id = 1');

  // Another row of the same table, in a transaction as a grid save has it:
  // the update waits for the table until the holder commits.
  await run(b, 'begin');
  let settled = false;
  const first = "update lock_a set v = 'grid' where id = 2";
  const waiting = run(b, first).then((r) => { settled = true; return r; });
  out.waitingListed = await running(first);
  out.settledWhileHeld = settled;
  out.holderCommit = await run(a, 'commit');
  out.afterCommit = await waiting;
  out.saverCommit = await run(b, 'commit');

  // An abort-request ends the wait, and nothing is written.
  await run(a, 'begin');
  await run(a, "update lock_a set v = 'again' where id = 1");
  const second = "update lock_a set v = 'never'";
  const cancelled = start(c, second);
  out.cancelListed = await running(second);
  cancelled.stmt.cancel(() => {});
  out.cancelled = (await cancelled.done).code;

  // The session's LOCK_TIMEOUT bounds the wait.
  out.setTimeout = await run(c, 'alter session set lock_timeout = 1');
  out.timedOut = await run(c, second);
  await run(a, 'rollback');
  out.rows = await run(c, 'select id, v from lock_a order by id');
  for (const x of [a, b, c]) await destroy(x);
} catch (err) {
  out.error = `${err.code ?? ''} ${err.message}`;
}
process.stdout.write(JSON.stringify(out));
process.exit(0);
