// The window's "Fetch all" of a million rows of eight columns, end to end: the
// program in serve mode against the PostgreSQL peer, its page in the headless
// Chromium the browser tests use, and beside it in the same page and run
// JSON.parse of the same pages alone (fetched first, then parsed one after the
// other, each result kept as the grid keeps its rows; and again with each
// result dropped). For every run it prints:
//   - the whole Fetch all, from the click to the status line's last count;
//   - the longest main-thread task while it ran (PerformanceObserver
//     'longtask', which reports every task over 50 ms) and how many there were;
//   - what the page holds once every row is in, after a full garbage
//     collection: its JavaScript heap and the memory outside it that it
//     keeps (strings of the fetched texts, typed arrays);
//   - the parse alone, and the ratios of the Fetch all to it and to psql -At;
//   - the back end's CPU time during the Fetch all and the machine's load: the
//     transfer hides under the parse only where a core is free for the back
//     end and the browser's network process beside the page.
// Then the medians. Needs the peers of scripts/start-test-peers (ZV_PG_*) and a
// build (build/app/zorvantis, or ZORVANTIS_BINARY).
// Usage: node bench/window_fetch_all.mjs [RUNS]   (default 3)
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { Harness, psqlBinary, root } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 3);
const rowsWanted = 1_000_000;
// The page the front end's Fetch all asks for.
const pageRows = Number(/const FETCH_ALL_PAGE = ([\d_]+);/.exec(readFileSync(join(root, 'web/src/session/Session.tsx'), 'utf8'))[1].replace(/_/g, ''));

for (const v of ['ZV_PG_HOST', 'ZV_PG_PORT', 'ZV_PG_USER', 'ZV_PG_PASSWORD', 'ZV_PG_DATABASE']) {
  if (!process.env[v]) {
    console.log(`window_fetch_all: skipped (${v} is unset; run \`eval "$(scripts/start-test-peers)"\` first)`);
    process.exit(0);
  }
}
const pg = {
  host: process.env.ZV_PG_HOST,
  port: process.env.ZV_PG_PORT,
  user: process.env.ZV_PG_USER,
  password: process.env.ZV_PG_PASSWORD,
  database: process.env.ZV_PG_DATABASE,
};
const conninfo = `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${pg.database} sslmode=require`;
const psqlEnv = { ...process.env, PGPASSWORD: pg.password };
const psql = (sql, out = 'pipe') => execFileSync(psqlBinary, ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql, conninfo],
  { env: psqlEnv, stdio: ['ignore', out, 'inherit'], maxBuffer: 1 << 30 });

// The fixture of stream_bench: the same table, made once per database.
psql("create table if not exists zv_bench_fixture as select g as id, 'name ' || g as name, "
  + "repeat('x', g % 20) as note, (g * 1.25)::numeric(14,2) as amount, g % 1000 as qty, "
  + "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' as at, g % 2 = 0 as flag, "
  + 'md5(g::text) as hash from generate_series(1, 1000000) g');
const select = 'select * from zv_bench_fixture';

const psqlMs = () => {
  const t = performance.now();
  psql(select, 'ignore');
  return performance.now() - t;
};
psqlMs();

const h = new Harness('bench-window');
await h.open();
const page = await h.start();
await h.savePg(pg, 'bench window');
await h.connect('bench window');
const tab = h.visibleTab();
const cdp = await page.context().newCDPSession(page);
// The page's memory in MB after a full collection: its JavaScript heap, and what it keeps outside it.
async function held() {
  await cdp.send('HeapProfiler.collectGarbage');
  const u = await cdp.send('Runtime.getHeapUsage');
  return { heap: u.usedSize / 1e6, outside: (u.backingStorageSize ?? 0) / 1e6 };
}

// One Fetch all in the page: the clock starts at the click and stops when the
// status line first shows every row with nothing more to fetch.
async function fetchAll() {
  await h.setEditor(select);
  await tab.getByTestId('run-script').click();
  await tab.getByTestId('fetch-all').waitFor({ timeout: 120_000 });
  return page.evaluate((wanted) => new Promise((resolve, reject) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    observer.observe({ type: 'longtask' });
    const status = document.querySelector('.tab-page:not([hidden]) [data-testid=row-status]');
    const done = `${wanted.toLocaleString('en-US')} rows ·`;
    const started = performance.now();
    const watch = new MutationObserver(() => {
      if (!status.textContent.startsWith(done)) return;
      const ms = performance.now() - started;
      watch.disconnect();
      // Long tasks are reported after they end: let the last one arrive.
      setTimeout(() => {
        observer.disconnect();
        resolve({ ms, longest: Math.max(0, ...tasks), long_tasks: tasks.length });
      }, 200);
    });
    watch.observe(status, { characterData: true, childList: true, subtree: true });
    setTimeout(() => reject(new Error(`Fetch all did not end: ${status.textContent}`)), 600_000);
    document.querySelector('.tab-page:not([hidden]) [data-testid=fetch-all]').click();
  }), rowsWanted);
}

// The same statement's pages fetched over a session of the page's own, then
// parsed alone: once keeping every result, once dropping each.
async function parseAlone(sessionId) {
  return page.evaluate(async ([id, sql, limit]) => {
    const post = async (command, args) => {
      const res = await fetch(`/__zv/ipc/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('zv-token')}` },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${command}: ${text.slice(0, 200)}`);
      return text;
    };
    const texts = [await post('run_sql', { sessionId: id, sql })];
    for (let more = JSON.parse(texts[0]).value.outcomes[0].can_fetch_more; more;) {
      const text = await post('fetch_more', { sessionId: id, limit });
      texts.push(text);
      more = JSON.parse(text).has_more;
    }
    await post('run_sql', { sessionId: id, sql: 'select 1' });
    const keep = [];
    let rows = 0;
    // The longest single parse shows what a page costs the thread, collections included.
    let longest = 0;
    let t = performance.now();
    for (const text of texts) {
      const one = performance.now();
      keep.push(JSON.parse(text));
      longest = Math.max(longest, performance.now() - one);
    }
    const kept = performance.now() - t;
    for (const p of keep) rows += (p.rows ?? p.value.outcomes[0].result.rows).length;
    keep.length = 0;
    t = performance.now();
    for (const text of texts) JSON.parse(text);
    const dropped = performance.now() - t;
    return { kept, dropped, longest, rows, pages: texts.length, mb: texts.reduce((n, s) => n + s.length, 0) / 1e6 };
  }, [sessionId, select, pageRows]);
}

const session = await h.command('connect', { connectionId: await page.evaluate(async () => {
  const res = await fetch('/__zv/ipc/list_connections', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('zv-token')}` }, body: '{}',
  });
  return (await res.json()).connections.find((c) => c.name === 'bench window').id;
}) });
if (!session.ok) throw new Error(`connect: ${JSON.stringify(session.body)}`);
const sessionId = session.body.session_id;

// User and system CPU of a process, in milliseconds.
const cpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const all = [];
for (let i = 0; i < runs; i++) {
  const cpuBefore = cpuMs(h.server.pid);
  const fetched = await fetchAll();
  const serverCpu = cpuMs(h.server.pid) - cpuBefore;
  const load = loadavg()[0];
  const memory = await held();
  // Free the million rows before the parse alone.
  await h.setEditor('select 1');
  await tab.getByTestId('run-script').click();
  await tab.locator('[data-testid=row-status]', { hasText: /^1 row/ }).waitFor();
  const parse = await parseAlone(sessionId);
  if (parse.rows !== rowsWanted) throw new Error(`the parse alone saw ${parse.rows} rows`);
  const cli = psqlMs();
  const run = { ...fetched, heap: memory.heap, outside: memory.outside, parse_kept: parse.kept, parse_dropped: parse.dropped, parse_longest: parse.longest, psql: cli, pages: parse.pages, mb: parse.mb, server_cpu: serverCpu, load };
  all.push(run);
  console.log(`run ${i + 1}: Fetch all ${run.ms.toFixed(0)} ms; longest task ${run.longest.toFixed(0)} ms (${run.long_tasks} over 50 ms); `
    + `page holds ${run.heap.toFixed(0)} MB of heap and ${run.outside.toFixed(0)} MB outside it; `
    + `parse alone ${run.parse_kept.toFixed(0)} ms kept (longest page ${run.parse_longest.toFixed(0)} ms) / ${run.parse_dropped.toFixed(0)} ms dropped `
    + `(${run.pages} pages of ${pageRows}, ${run.mb.toFixed(0)} MB); `
    + `psql -At ${run.psql.toFixed(0)} ms; Fetch all / parse kept ${(run.ms / run.parse_kept).toFixed(2)}x, / parse dropped `
    + `${(run.ms / run.parse_dropped).toFixed(2)}x, / psql ${(run.ms / run.psql).toFixed(2)}x; `
    + `back end CPU ${run.server_cpu.toFixed(0)} ms; load ${run.load.toFixed(1)} on ${cpus().length} cores`);
}
const m = (k) => median(all.map((r) => r[k]));
const ratio = (k) => median(all.map((r) => r.ms / r[k]));
console.log(`median of ${runs}: Fetch all ${m('ms').toFixed(0)} ms; longest task ${m('longest').toFixed(0)} ms (goal: none over 50 ms); `
  + `page holds ${m('heap').toFixed(0)} MB of heap and ${m('outside').toFixed(0)} MB outside it; `
  + `parse alone ${m('parse_kept').toFixed(0)} ms kept (longest page ${m('parse_longest').toFixed(0)} ms) / ${m('parse_dropped').toFixed(0)} ms dropped; psql -At ${m('psql').toFixed(0)} ms; `
  + `Fetch all / parse kept ${ratio('parse_kept').toFixed(2)}x, / parse dropped ${ratio('parse_dropped').toFixed(2)}x (goal <= 1.10x), `
  + `/ psql ${ratio('psql').toFixed(2)}x`);
await h.close();
