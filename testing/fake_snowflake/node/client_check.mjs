// Drives the fake Snowflake with the official Node.js client, unmodified, and
// prints what it saw as one JSON object (or {"error": ...}).
import snowflake from 'snowflake-sdk';

snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

const base = {
  accessUrl: process.env.FAKE_URL,
  account: 'xy12345',
  username: process.env.FAKE_USER,
};

function connect(options) {
  const c = snowflake.createConnection({ ...base, ...options });
  return new Promise((resolve, reject) =>
    c.connect((err) => (err ? reject(err) : resolve(c))));
}

function run(c, sqlText, binds) {
  return new Promise((resolve, reject) =>
    c.execute({ sqlText, binds, complete: (err, stmt, rows) => (err ? reject(err) : resolve(rows)) }));
}

function destroy(c) {
  return new Promise((resolve, reject) => c.destroy((err) => (err ? reject(err) : resolve())));
}

const out = {};
try {
  const c = await connect({ password: process.env.FAKE_PASSWORD });
  out.who = await run(c, 'SELECT CURRENT_USER() AS U, CURRENT_VERSION() AS V');
  out.bound = await run(c, 'SELECT ID, CUSTOMER FROM ORDERS WHERE CUSTOMER = ? OR ID = ? ORDER BY ID',
    ['Ada', 3]);
  out.waited = await run(c, 'SELECT SYSTEM$WAIT(1)');
  out.cancelled = await new Promise((resolve) => {
    const stmt = c.execute({
      sqlText: 'SELECT SYSTEM$WAIT(30)',
      complete: (err) => resolve(err ? err.code : 'finished'),
    });
    setTimeout(() => stmt.cancel(() => {}), 400);
  });
  try {
    await run(c, 'SELECT * FROM NO_SUCH_TABLE');
    out.missing = 'no error';
  } catch (err) {
    out.missing = err.code;
  }
  await destroy(c);
  const k = await connect({ authenticator: 'SNOWFLAKE_JWT', privateKeyPath: process.env.FAKE_KEY_FILE });
  out.keypair = await run(k, 'SELECT COUNT(*) AS N FROM ORDERS');
  await destroy(k);
} catch (err) {
  out.error = `${err.code ?? ''} ${err.message}`;
}
process.stdout.write(JSON.stringify(out));
process.exit(0);
