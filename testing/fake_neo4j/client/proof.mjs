// The Neo4j drivers team's Query API client, unmodified, against a Neo4j
// server: typed values, a node and a relationship, a committed and a rolled
// back transaction, an error, and an index and a constraint read back. Prints one JSON report as its last line.
//   ZV_NEO4J_URL=https://127.0.0.1:PORT ZV_NEO4J_USER=... ZV_NEO4J_PASSWORD=...
//   NODE_EXTRA_CA_CERTS=ca.pem node --import ./register.mjs proof.mjs [read-engine | show-transactions | read-many]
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
const wrapper = neo4j.wrapper(process.env.ZV_NEO4J_URL,
  neo4j.auth.basic(process.env.ZV_NEO4J_USER, process.env.ZV_NEO4J_PASSWORD))
const session = wrapper.session({ database: process.env.ZV_NEO4J_DATABASE || 'neo4j' })
try {
  if (process.argv[2] === 'read-many') {
    const many = await session.run('UNWIND range(1, 100000) AS i RETURN i')
    report.rows = many.records.length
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
