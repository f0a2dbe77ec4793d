// A front end's share of streaming a result: run_sql, then fetch_more until the
// result ends, each answer parsed with JSON.parse as the page would parse it.
// As the front end's "fetch all" does, the request for the next page goes out
// before the current page is parsed, so the back end's work on page N+1 and the
// transfer overlap the parse of page N. Only one request is in flight at a time:
// a session answers its pages in order.
// Usage: node page_client.mjs URL TOKEN SESSION_ID SQL LIMIT [sequential]
// Prints one JSON line: {"ms":..., "rows":..., "pages":..., "parse_ms":...,
// "wait_ms":...}: the whole time, the part spent in JSON.parse and the part
// spent waiting for answers (including reading their bodies, which Node's fetch
// does on this same thread). With `sequential`, page N+1 is asked for only
// after page N is parsed (for comparison).

const [url, token, sessionId, sql, limitText, modeText] = process.argv.slice(2);
const limit = Number(limitText);
const sequential = modeText === 'sequential';

// The answer's text, as the front end's invoke reads it (res.text()).
async function post(command, args) {
  const res = await fetch(`${url}/__zv/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text.slice(0, 200)}`);
  return text;
}

// Whether a fetch_more answer says more rows wait, read from its tail: the
// answer ends with "has_more" and "duration_ms", and a quote inside a value is
// escaped, so the last unescaped key of that name is the answer's own.
function tailSaysMore(text) {
  return text.startsWith('true', text.lastIndexOf('"has_more":') + 11);
}

// One turn of the event loop, so that a request just made is written to the
// socket before a long synchronous parse holds the thread.
const yieldTurn = () => new Promise((resolve) => setImmediate(resolve));

let parseMs = 0;
let waitMs = 0;
const parse = (text) => {
  const t = performance.now();
  const v = JSON.parse(text);
  parseMs += performance.now() - t;
  return v;
};
const answer = async (request) => {
  const t = performance.now();
  const text = await request;
  waitMs += performance.now() - t;
  return text;
};

const started = performance.now();
const ran = parse(await answer(post('run_sql', { sessionId, sql })));
const outcome = ran.value.outcomes[ran.value.outcomes.length - 1];
if (outcome.error) throw new Error(`run_sql: ${outcome.error.message}`);
let rows = outcome.result.rows.length;
let pages = 1;
const fetchPage = () => post('fetch_more', { sessionId, limit });
let next = outcome.can_fetch_more ? fetchPage() : null;
while (next) {
  const text = await answer(next);
  const more = tailSaysMore(text);
  next = more && !sequential ? fetchPage() : null;
  if (next) await yieldTurn();
  const page = parse(text);
  if (page.has_more !== more) throw new Error('fetch_more: has_more read from the tail differs');
  rows += page.rows.length;
  pages += 1;
  if (more && sequential) next = fetchPage();
}
const ms = performance.now() - started;
console.log(JSON.stringify({ ms, rows, pages, parse_ms: parseMs, wait_ms: waitMs }));
