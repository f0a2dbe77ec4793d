// A front end's share of streaming a result: run_sql, then fetch_more until the
// result ends, each answer parsed with JSON.parse as the page would parse it.
// Usage: node page_client.mjs URL TOKEN SESSION_ID SQL LIMIT
// Prints one JSON line: {"ms":..., "rows":..., "pages":...}.

const [url, token, sessionId, sql, limitText] = process.argv.slice(2);
const limit = Number(limitText);

async function call(command, args) {
  const res = await fetch(`${url}/__zv/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text.slice(0, 200)}`);
  return JSON.parse(text);
}

const started = performance.now();
const ran = await call('run_sql', { sessionId, sql });
const outcome = ran.value.outcomes[ran.value.outcomes.length - 1];
if (outcome.error) throw new Error(`run_sql: ${outcome.error.message}`);
let rows = outcome.result.rows.length;
let pages = 1;
let more = outcome.can_fetch_more;
while (more) {
  const page = await call('fetch_more', { sessionId, limit });
  rows += page.rows.length;
  pages += 1;
  more = page.has_more;
}
const ms = performance.now() - started;
console.log(JSON.stringify({ ms, rows, pages }));
