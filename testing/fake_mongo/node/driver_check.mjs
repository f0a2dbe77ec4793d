// Drives the fake MongoDB peer with the official Node.js driver, unmodified:
// the handshake, SCRAM-SHA-256 over TLS, a find that needs getMore, an insert
// and a command the fake answers with an error. Prints one JSON object.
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
