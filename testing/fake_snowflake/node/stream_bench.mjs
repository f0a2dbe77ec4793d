// Streams one statement's rows from the fake Snowflake with the official
// Node.js client, FAKE_RUNS times (1 unless set) on one connection, for the
// engine's benchmarks. Prints one JSON object: the rows of each run, the
// sign-in's milliseconds, each run's milliseconds (Node's start-up and the
// sign-in left out) and how far the process's resident memory rose past what
// it held before the first run.
import snowflake from 'snowflake-sdk';

snowflake.configure({ logLevel: 'OFF', disableOCSPChecks: true });

const runs = Number(process.env.FAKE_RUNS ?? 1);
const ms = (since) => Number(process.hrtime.bigint() - since) / 1e6;
try {
  let started = process.hrtime.bigint();
  const c = snowflake.createConnection({
    accessUrl: process.env.FAKE_URL,
    account: 'xy12345',
    username: process.env.FAKE_USER,
    password: process.env.FAKE_PASSWORD,
  });
  await new Promise((resolve, reject) => c.connect((err) => (err ? reject(err) : resolve())));
  const connect_ms = ms(started);
  const before = process.memoryUsage().rss;
  const runs_ms = [];
  let rows = 0;
  for (let i = 0; i < runs; i++) {
    started = process.hrtime.bigint();
    rows = await new Promise((resolve, reject) => {
      let n = 0;
      const stmt = c.execute({ sqlText: process.env.FAKE_SQL, streamResult: true });
      stmt.streamRows().on('data', () => { n += 1; }).on('error', reject).on('end', () => resolve(n));
    });
    runs_ms.push(ms(started));
  }
  const peak_growth_mib = Math.max(0, process.resourceUsage().maxRSS * 1024 - before) / 1048576;
  process.stdout.write(JSON.stringify({ rows, connect_ms, runs_ms, peak_growth_mib }));
} catch (err) {
  process.stdout.write(JSON.stringify({ error: `${err.code ?? ''} ${err.message}` }));
}
process.exit(0);
