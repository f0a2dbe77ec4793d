// Streams one statement's rows from the fake Snowflake with the official
// Node.js client and prints the row count, for the engine's benchmark.
import snowflake from 'snowflake-sdk';

snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

const c = snowflake.createConnection({
  accessUrl: process.env.FAKE_URL,
  account: 'xy12345',
  username: process.env.FAKE_USER,
  password: process.env.FAKE_PASSWORD,
});
try {
  await new Promise((resolve, reject) => c.connect((err) => (err ? reject(err) : resolve())));
  const rows = await new Promise((resolve, reject) => {
    let n = 0;
    const stmt = c.execute({ sqlText: process.env.FAKE_SQL, streamResult: true });
    stmt.streamRows().on('data', () => { n += 1; }).on('error', reject).on('end', () => resolve(n));
  });
  process.stdout.write(String(rows));
} catch (err) {
  process.stdout.write(`error ${err.code ?? ''} ${err.message}`);
}
process.exit(0);
