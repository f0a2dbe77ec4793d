// Times one statement read whole with the drivers team's Query API client,
// inside Node (start-up and import left out), and measures the size of the
// same answer:
//   ZV_NEO4J_URL=https://127.0.0.1:PORT ZV_NEO4J_USER=... ZV_NEO4J_PASSWORD=...
//   NODE_EXTRA_CA_CERTS=ca.pem node --import ./register.mjs timed_read.mjs STATEMENT
// Prints {"rows":N,"ms":T,"answer_bytes":B}.
import neo4j from '@neo4j-labs/experimental-query-api-wrapper'

const statement = process.argv[2]
const url = process.env.ZV_NEO4J_URL
const user = process.env.ZV_NEO4J_USER
const password = process.env.ZV_NEO4J_PASSWORD
const database = process.env.ZV_NEO4J_DATABASE || 'neo4j'
const wrapper = neo4j.wrapper(url, neo4j.auth.basic(user, password))
const session = wrapper.session({ database })
try {
  const start = performance.now()
  const result = await session.run(statement)
  const ms = performance.now() - start
  // The same statement's answer as raw bytes, outside the timing.
  const raw = await fetch(`${url}/db/${database}/query/v2`, {
    method: 'POST',
    headers: {
      Authorization: 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64'),
      'Content-Type': 'application/vnd.neo4j.query',
      Accept: 'application/vnd.neo4j.query'
    },
    body: JSON.stringify({ statement })
  })
  const answerBytes = (await raw.arrayBuffer()).byteLength
  console.log(JSON.stringify({ rows: result.records.length, ms: Math.round(ms), answer_bytes: answerBytes }))
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e) }))
} finally {
  await session.close()
  await wrapper.close()
}
