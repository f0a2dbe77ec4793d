// Drives the fake MongoDB peer with the official Node.js driver, unmodified:
// the handshake, SCRAM-SHA-256 over TLS, a find that needs getMore, an insert,
// a held find found by its comment through $currentOp and ended by killOp, and
// a command the fake answers with an error. Prints one JSON object.
import { MongoClient } from 'mongodb';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const client = new MongoClient(`mongodb://${env('FAKE_HOST')}:${env('FAKE_PORT')}/`, {
  auth: { username: env('FAKE_USER'), password: env('FAKE_PASSWORD') },
  authSource: 'admin',
  authMechanism: 'SCRAM-SHA-256',
  tls: true,
  tlsCAFile: env('FAKE_CA'),
  directConnection: true,
  appName: 'driver-check',
  serverSelectionTimeoutMS: 5000,
});

const out = {};
try {
  await client.connect();
  const db = client.db('shop');
  out.ping = (await db.command({ ping: 1 })).ok;
  out.found = (await db.collection('orders').find({ status: 'paid' }, { batchSize: 2 }).toArray()).map((d) => d.n);
  out.inserted = (await db.collection('orders').insertOne({ n: 99 })).acknowledged;
  // A held find, found through $currentOp by its comment and ended with killOp.
  const held = db.collection('slow').find({}, { comment: 'check-tag' }).toArray();
  held.catch(() => {});
  const admin = client.db('admin');
  const search = (tag) =>
    admin
      .aggregate([
        { $currentOp: { allUsers: false, idleConnections: false } },
        {
          $match: {
            $or: [
              { 'command.comment': tag },
              { 'cursor.originatingCommand.comment': tag },
              { 'originatingCommand.comment': tag },
            ],
          },
        },
        { $project: { opid: 1 } },
      ])
      .toArray();
  let ops = [];
  for (let i = 0; i < 500 && ops.length === 0; ++i) {
    ops = await search('check-tag');
    if (ops.length === 0) await new Promise((r) => setTimeout(r, 10));
  }
  out.listed = ops.map((o) => Object.keys(o));
  out.otherTag = (await search('another-tag')).length;
  out.killed = (await admin.command({ killOp: 1, op: ops[0].opid })).ok;
  try {
    await held;
    out.held = null;
  } catch (e) {
    out.held = { code: e.code, codeName: e.codeName };
  }
  try {
    await db.collection('orders').distinct('status');
    out.error = null;
  } catch (e) {
    out.error = { code: e.code, codeName: e.codeName, message: e.message };
  }
} finally {
  await client.close();
}
console.log(JSON.stringify(out));
