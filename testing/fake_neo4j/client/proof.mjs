// The Neo4j drivers team's Query API client, unmodified, against a Neo4j
// server: typed values, a node and a relationship, a committed and a rolled
// back transaction, an error, and an index and a constraint read back. Prints one JSON report as its last line.
//   ZV_NEO4J_URL=https://127.0.0.1:PORT ZV_NEO4J_USER=... ZV_NEO4J_PASSWORD=...
//   NODE_EXTRA_CA_CERTS=ca.pem node --import ./register.mjs proof.mjs [read-engine | show-transactions | read-many | locks | lock-timeout]
// `locks`: an open transaction listed and terminated, a write waiting for a node it holds, and a
// deadlock; `lock-timeout` (a server whose lock time-out is short): writes that give up waiting.
import neo4j from '@neo4j-labs/experimental-query-api-wrapper'

const plain = (v) => {
  if (v === null || v === undefined) return null
  if (neo4j.isInt(v)) return v.toNumber()
  if (Array.isArray(v)) return v.map(plain)
  if (v instanceof neo4j.types.Node) return { labels: v.labels, properties: plain(v.properties) }
  if (v instanceof neo4j.types.Relationship) return { type: v.type, properties: plain(v.properties) }
  if (typeof v === 'object' && typeof v.toString === 'function' && v.constructor && v.constructor.name === 'Date') return `date ${v.toString()}`
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]))
  return v
}

const report = {}
const database = process.env.ZV_NEO4J_DATABASE || 'neo4j'
const code = (promise) => promise.then(() => 'no error', (e) => e.code ?? String(e.message))
const pause = () => new Promise((resolve) => setTimeout(resolve, 20))

// Each actor has a session of its own: a session with an open transaction
// runs nothing else.
async function locks (mode) {
  const other = wrapper.session({ database })
  const watcher = wrapper.session({ database })
  // The transactions SHOW TRANSACTIONS lists besides the lookup itself.
  const listed = async () => (await watcher.run(
    'SHOW TRANSACTIONS YIELD transactionId, currentQuery, status, activeLockCount')).records
    .map((r) => ({ id: r.get('transactionId'), query: r.get('currentQuery'), status: r.get('status'), locks: plain(r.get('activeLockCount')) }))
    .filter((t) => !t.query.startsWith('SHOW TRANSACTIONS'))
  // Bounded: a guard against a hang, not a timing.
  const blocked = async () => {
    for (let i = 0; i < 1000; i++) {
      const found = (await listed()).filter((t) => t.status.startsWith('Blocked'))
      if (found.length) return found
      await pause()
    }
    return []
  }
  const value = async (k) => (await watcher.run('MATCH (n:Held {k: $k}) RETURN n.v AS v', { k: neo4j.int(k) })).records[0].get('v')
  try {
    await session.run("CREATE (:Held {k: 1, v: 'start'}), (:Held {k: 2, v: 'start'})")
    const holder = session.beginTransaction()
    await holder.run("MATCH (n:Held {k: 1}) SET n.v = 'holder'")
    if (mode === 'lock-timeout') {
      report.autocommit = await code(other.run("MATCH (n:Held {k: 1}) SET n.v = 'other'"))
      const waiter = other.beginTransaction()
      report.in_transaction = await code(waiter.run("MATCH (n:Held {k: 1}) SET n.v = 'waiter'"))
      await code(waiter.rollback())
      // The other node was free all along.
      report.free = await code(other.run("MATCH (n:Held {k: 2}) SET n.v = 'other'"))
      await holder.commit()
      report.values = [await value(1), await value(2)]
      return
    }
    const open = await listed()
    report.listed = open.map((t) => [/^neo4j-transaction-\d+$/.test(t.id), t.query, t.status, t.locks])
    const holderId = open[0] && open[0].id

    // A write to the held node waits until the holder commits; a read does not.
    const write = other.run("MATCH (n:Held {k: 1}) SET n.v = 'other' RETURN n.v AS v")
    const waiting = await blocked()
    report.blocked = waiting.map((t) => [t.query, t.status === `Blocked by: [${holderId}]`])
    const meanwhile = await value(1)
    await holder.commit()
    report.wait = { read_meanwhile: meanwhile, write: (await write).records[0].get('v'), after: await value(1) }

    // TERMINATE rolls an open transaction back at once; its next request is refused.
    const doomed = session.beginTransaction()
    await doomed.run("MATCH (n:Held {k: 1}) SET n.v = 'doomed'")
    const [target] = await listed()
    const ended = await watcher.run('TERMINATE TRANSACTIONS $ids', { ids: [target.id] })
    report.terminate = { message: ended.records[0].get('message'), listed_after: (await listed()).length }
    report.terminate.next = await code(doomed.run('RETURN 1'))
    await code(doomed.rollback())
    report.terminate.free = await code(other.run("MATCH (n:Held {k: 1}) SET n.v = 'free'"))
    report.terminate.after = await value(1)

    // A write waiting for a lock is listed, and terminated as any statement.
    const again = session.beginTransaction()
    await again.run("MATCH (n:Held {k: 1}) SET n.v = 'again'")
    const stuck = code(other.run("MATCH (n:Held {k: 1}) SET n.v = 'stuck'"))
    const [stuckRow] = await blocked()
    await watcher.run('TERMINATE TRANSACTION $id', { id: stuckRow.id })
    report.terminate_waiting = await stuck
    await again.rollback()

    // Two transactions that would wait for each other: the later fails.
    const a = session.beginTransaction()
    const b = other.beginTransaction()
    await a.run("MATCH (n:Held {k: 1}) SET n.v = 'a'")
    await b.run("MATCH (n:Held {k: 2}) SET n.v = 'b'")
    const aWaits = code(a.run("MATCH (n:Held {k: 2}) SET n.v = 'a'"))
    await blocked()
    const bSays = await code(b.run("MATCH (n:Held {k: 1}) SET n.v = 'b'"))
    const aSays = await aWaits
    await code(b.rollback())
    await a.commit()
    report.deadlock = { b: bSays, a: aSays, values: [await value(1), await value(2)] }
  } finally {
    await other.close()
    await watcher.close()
  }
}
const wrapper = neo4j.wrapper(process.env.ZV_NEO4J_URL,
  neo4j.auth.basic(process.env.ZV_NEO4J_USER, process.env.ZV_NEO4J_PASSWORD))
const session = wrapper.session({ database: process.env.ZV_NEO4J_DATABASE || 'neo4j' })
try {
  if (process.argv[2] === 'read-many') {
    const many = await session.run('UNWIND range(1, 100000) AS i RETURN i')
    report.rows = many.records.length
    throw null
  }
  if (process.argv[2] === 'locks' || process.argv[2] === 'lock-timeout') {
    await locks(process.argv[2])
    throw null
  }
  if (process.argv[2] === 'show-transactions') {
    const shown = await session.run('SHOW TRANSACTIONS YIELD transactionId, currentQuery')
    report.transactions = shown.records.map((r) => [r.get('transactionId'), r.get('currentQuery')])
    throw null
  }
  const typed = await session.run(
    "RETURN 42 AS i, 1.5 AS f, 'h\u00e9llo' AS s, [1, 'two'] AS l, {k: 'v'} AS m, date('2024-02-29') AS d, $p AS p",
    { p: neo4j.int(7) })
  report.typed = Object.fromEntries(typed.records[0].keys.map((k) => [k, plain(typed.records[0].get(k))]))

  await session.run("CREATE (:FromClient {name: $name})-[:LINKS {w: $w}]->(:FromClient {name: 'b'})",
    { name: 'a', w: neo4j.int(3) })
  const graph = await session.run('MATCH (a:FromClient)-[r:LINKS]->(b) RETURN a, r, b')
  report.graph = graph.records.map((r) => [plain(r.get('a')), plain(r.get('r')), plain(r.get('b'))])

  const committed = session.beginTransaction()
  await committed.run('CREATE (:Committed {n: 1})')
  await committed.commit()
  const rolled = session.beginTransaction()
  await rolled.run('CREATE (:RolledBack {n: 1})')
  await rolled.rollback()
  const counts = await session.run(
    'MATCH (c:Committed) WITH count(c) AS c UNWIND [c] AS committed RETURN committed')
  const gone = await session.run('MATCH (r:RolledBack) RETURN count(r) AS n')
  report.transactions = { committed: plain(counts.records[0].get('committed')), rolled_back: plain(gone.records[0].get('n')) }

  // A transaction's commit keeps what another session committed meanwhile.
  const other = wrapper.session({ database: process.env.ZV_NEO4J_DATABASE || 'neo4j' })
  try {
    const open = session.beginTransaction()
    await open.run("CREATE (:Merged {by: 'transaction'})")
    await other.run("CREATE (:Merged {by: 'other'})")
    await open.commit()
    const merged = await session.run('MATCH (m:Merged) RETURN m.by AS by ORDER BY by')
    report.merged = merged.records.map((r) => r.get('by'))
  } finally {
    await other.close()
  }

  // A doubled backquote is one backquote of a quoted name.
  await session.run('CREATE (:`Odd``Label` {`odd``key`: 1})')
  const odd = await session.run('MATCH (n:`Odd``Label`) RETURN labels(n) AS l, keys(n) AS k')
  report.quoted = [odd.records[0].get('l'), odd.records[0].get('k')]

  try {
    await session.run('RETURN 1 +')
    report.error = 'no error'
  } catch (e) {
    report.error = { code: e.code, offset: /\(offset: (\d+)\)/.exec(e.message)?.[1] ?? null }
  }

  // A day the calendar lacks is refused; a text's size counts its characters.
  try {
    await session.run("RETURN date('2024-02-30') AS d")
    report.bad_date = 'no error'
  } catch (e) {
    report.bad_date = e.code
  }
  const sizes = await session.run("RETURN size('\u00e9') AS a, size('\u65e5\u672c') AS b")
  report.sizes = [plain(sizes.records[0].get('a')), plain(sizes.records[0].get('b'))]

  await session.run('CREATE INDEX from_client_name IF NOT EXISTS FOR (n:FromClient) ON (n.name)')
  await session.run('CREATE CONSTRAINT from_client_id IF NOT EXISTS FOR (n:FromClient) REQUIRE n.id IS UNIQUE')
  const indexes = await session.run('SHOW INDEXES YIELD name, type, labelsOrTypes, properties, owningConstraint')
  report.indexes = indexes.records.map((r) =>
    ['name', 'type', 'labelsOrTypes', 'properties', 'owningConstraint'].map((k) => r.get(k)))

  if (process.argv[2] === 'read-engine') {
    const seen = await session.run('MATCH (n:FromEngine) RETURN n.name AS name ORDER BY name')
    report.engine = seen.records.map((r) => r.get('name'))
  }
} catch (e) {
  if (e !== null) report.failed = `${e.code ?? ''} ${e.message}`
} finally {
  await session.close()
  await wrapper.close()
}
console.log(JSON.stringify(report))
