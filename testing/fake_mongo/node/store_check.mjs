// Drives the fake MongoDB program (testing/fake_mongo/server) with the official
// Node.js driver, unmodified, and reports what the store answered: writes read
// back in their types, find with getMore, update operators, aggregate stages,
// indexes (E11000), validators, plans, killOp of a slow read, the standalone's
// refusals, a restart over --data, and transactions on a --replset member:
// their isolation, a write waiting for a document one holds, write conflicts
// and the commands refused inside one.
// Starts and stops the program itself; prints one JSON object.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import crypto from 'node:crypto';
import { Double, Int32, Long, MongoClient } from 'mongodb';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const here = path.dirname(fileURLToPath(import.meta.url));
const serverMain = path.join(here, '..', 'server', 'main.mjs');
const password = crypto.randomBytes(12).toString('hex');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-fake-mongo-check-'));
const dataFile = path.join(dir, 'store.json');

function startServer(extra = []) {
  const child = spawn(process.execPath, [serverMain, '--port', '0', '--user', 'checker', '--tls-cert', env('FAKE_CERT'),
    '--tls-key', env('FAKE_KEY'), '--slow', 'slow', ...extra], {
    env: { ...process.env, ZV_FAKE_MONGO_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^ready (\d+)$/m.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`the fake exited with ${code}: ${log.slice(-2000)}`)));
  });
}

async function stopServer({ child }) {
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

function connect(port, pw = password) {
  return new MongoClient(`mongodb://localhost:${port}/`, {
    auth: { username: 'checker', password: pw },
    authSource: 'admin',
    authMechanism: 'SCRAM-SHA-256',
    tls: true,
    tlsCAFile: env('FAKE_CA'),
    directConnection: true,
    serverSelectionTimeoutMS: 5000,
  });
}

const failure = async (f) => {
  try {
    await f();
    return null;
  } catch (e) {
    return { code: e.code, message: e.message };
  }
};

const out = {};
let server = await startServer(['--data', dataFile]);
let client = connect(server.port);
try {
  await client.connect();
  const db = client.db('shop');
  const people = db.collection('people');

  // Writes read back in the types they were written in.
  await people.insertMany([
    { _id: 1, name: 'ann', age: new Int32(30), score: new Double(2), big: Long.fromNumber(5), tags: ['a', 'b'], at: new Date(0) },
    { _id: 2, name: 'bob', age: new Int32(4), tags: ['b'], items: [{ k: 'x', q: 1 }, { k: 'y', q: 2 }] },
    { _id: 3, name: 'cid', age: new Int32(50) },
  ]);
  const raw = await people.findOne({ _id: 1 }, { promoteValues: false });
  out.types = Object.fromEntries(Object.entries(raw).map(([k, v]) => [k, v?._bsontype ?? (v instanceof Date ? 'Date' : Array.isArray(v) ? 'Array' : typeof v)]));

  // Filters, sort, projection, skip and limit, from the data.
  out.older = (await people.find({ age: { $gt: 4 } }).sort({ age: -1 }).project({ name: 1, _id: 0 }).toArray()).map((d) => d.name);
  out.paged = (await people.find({}).sort({ _id: 1 }).skip(1).limit(1).toArray()).map((d) => d._id);
  out.counts = [await people.countDocuments({ tags: 'b' }), await people.estimatedDocumentCount(), await people.countDocuments({ nobody: 1 })];
  out.distinct = (await people.distinct('tags')).sort();

  // A find that needs getMore: 250 documents in batches of 100.
  const many = db.collection('many');
  await many.insertMany(Array.from({ length: 250 }, (_, i) => ({ n: i })));
  out.getMore = (await many.find({}, { batchSize: 100 }).toArray()).map((d) => d.n).reduce((s, n) => s + n, 0);

  // Update operators.
  await people.updateOne({ _id: 1 }, { $set: { 'address.city': 'Oslo' }, $unset: { at: '' }, $inc: { age: 1, score: 0.5 }, $push: { tags: 'c' } });
  await people.updateOne({ _id: 1 }, { $pull: { tags: 'a' } });
  await people.updateOne({ _id: 2 }, { $set: { 'items.$[e].q': 9 } }, { arrayFilters: [{ 'e.k': 'y' }] });
  const upsert = await people.updateOne({ name: 'dee' }, { $set: { age: 7 }, $setOnInsert: { fresh: true } }, { upsert: true });
  const one = await people.findOne({ _id: 1 }, { promoteValues: false });
  out.updated = {
    city: one.address?.city,
    at: 'at' in one,
    age: [one.age?._bsontype, one.age?.value],
    score: [one.score?._bsontype, one.score?.value],
    tags: one.tags,
    items: (await people.findOne({ _id: 2 })).items.map((i) => i.q),
    upserted: upsert.upsertedCount,
    dee: await people.findOne({ name: 'dee' }, { projection: { _id: 0 } }),
  };
  out.fam = (await people.findOneAndUpdate({ _id: 3 }, { $inc: { age: 1 } }, { returnDocument: 'after' }))?.age;
  out.deleted = (await people.deleteMany({ name: 'dee' })).deletedCount;

  // Aggregate stages.
  out.grouped = await people.aggregate([
    { $unwind: '$tags' },
    { $group: { _id: '$tags', n: { $sum: 1 }, maxAge: { $max: '$age' } } },
    { $sort: { _id: 1 } },
  ]).toArray();
  await db.collection('orders').insertMany([{ who: 1, total: 5 }, { who: 1, total: 7 }, { who: 2, total: 1 }]);
  out.lookup = (await people.aggregate([
    { $match: { _id: { $in: [1, 2] } } },
    { $lookup: { from: 'orders', localField: '_id', foreignField: 'who', as: 'orders' } },
    { $project: { spent: { $sum: '$orders.total' } } },
    { $sort: { _id: 1 } },
  ]).toArray()).map((d) => d.spent);
  out.facet = await people.aggregate([{ $facet: { n: [{ $count: 'n' }], names: [{ $sort: { _id: 1 } }, { $limit: 2 }, { $project: { _id: 0, name: 1 } }] } }]).toArray();

  // Indexes: unique ones are enforced; plans name the index they use.
  await people.createIndex({ name: 1 }, { unique: true });
  out.duplicate = await failure(() => people.insertOne({ name: 'ann' }));
  out.indexes = (await people.indexes()).map((i) => [i.name, !!i.unique]);
  const plan = async (filter) => {
    const e = await people.find(filter).explain('queryPlanner');
    const stages = [];
    for (let s = e.queryPlanner.winningPlan; s; s = s.inputStage) stages.push(s.indexName ? `${s.stage}:${s.indexName}` : s.stage);
    return stages.join('>');
  };
  out.plans = [await plan({ name: 'bob' }), await plan({ age: { $gt: 1 } })];
  out.dropIndex = (await db.command({ dropIndexes: 'people', index: 'name_1' })).nIndexesWas;
  out.afterDrop = await failure(() => people.insertOne({ _id: 9, name: 'ann' }));

  // A validator set by collMod is enforced on writes.
  await db.command({ collMod: 'people', validator: { age: { $type: 'int' } } });
  out.invalid = await failure(() => people.insertOne({ _id: 10, age: 'old' }));

  // Catalog and statistics from the store.
  await db.createCollection('v', { viewOn: 'people', pipeline: [{ $match: { age: { $gte: 30 } } }] });
  out.collections = (await db.listCollections().toArray()).map((c) => `${c.name}:${c.type}`).sort();
  out.view = (await db.collection('v').find().toArray()).map((d) => d._id).sort();
  out.databases = (await client.db('admin').admin().listDatabases()).databases.map((d) => d.name).sort();
  const stats = await db.command({ dbStats: 1 });
  out.dbStats = [stats.collections, stats.views, stats.objects];
  out.collStats = (await people.aggregate([{ $collStats: { storageStats: {} } }]).toArray())[0].storageStats.count;
  out.serverStatus = (await client.db('admin').command({ serverStatus: 1 })).connections.current > 0;

  // 64-bit integers are kept exact: 2^53 and 2^53+1 are two keys, found and
  // changed one at a time, and the same Long again is a duplicate.
  const wide = client.db('wide').collection('longs');
  const big = Long.fromString('9007199254740992');
  const next = Long.fromString('9007199254740993');
  await wide.insertMany([{ _id: big, n: 'a' }, { _id: next, n: 'b' }]);
  await wide.updateOne({ _id: next }, { $set: { n: 'c' } });
  out.longs = {
    ids: (await wide.find({}, { promoteLongs: false }).toArray()).map((d) => `${d._id._bsontype}:${d._id.toString()}:${d.n}`),
    one: (await wide.find({ _id: big }).toArray()).map((d) => d.n),
    again: (await failure(() => wide.insertOne({ _id: Long.fromString('9007199254740993') })))?.code,
  };

  // A slow read, found through $currentOp by its comment and ended with killOp.
  const held = db.collection('slow').aggregate([{ $match: {} }], { comment: 'check-tag' }).toArray();
  held.catch(() => {});
  const admin = client.db('admin');
  let ops = [];
  for (let i = 0; i < 500 && ops.length === 0; ++i) {
    ops = await admin.aggregate([{ $currentOp: {} }, { $match: { 'command.comment': 'check-tag' } }]).toArray();
    if (ops.length === 0) await new Promise((r) => setTimeout(r, 10));
  }
  out.listed = ops.map((o) => [o.op, o.ns]);
  await admin.command({ killOp: 1, op: ops[0].opid });
  out.killed = await failure(() => held);
  out.maxTime = await failure(() => db.collection('slow').find({}, { maxTimeMS: 50 }).toArray());

  // What a standalone refuses, and what no server knows.
  const session = client.startSession();
  out.transaction = await failure(async () => {
    session.startTransaction();
    await people.insertOne({ _id: 20 }, { session });
    await session.commitTransaction();
  });
  await session.endSession();
  out.afterTransaction = await people.countDocuments({ _id: 20 });
  out.changeStream = await failure(async () => {
    const stream = people.watch();
    await stream.tryNext();
  });
  out.tailable = await failure(() => people.find({}, { tailable: true }).toArray());
  out.unknown = await failure(() => db.command({ frobnicate: 1 }));
  out.dropMissing = await failure(() => db.collection('nowhere').drop());
} finally {
  await client.close();
}

// The store outlives a restart over the same --data file.
await stopServer(server);
server = await startServer(['--data', dataFile]);
client = connect(server.port);
try {
  await client.connect();
  out.restarted = [await client.db('shop').collection('many').countDocuments(), (await client.db('shop').collection('people').findOne({ _id: 1 })).address.city];
  out.wrongPassword = await failure(async () => {
    const other = connect(server.port, 'wrong');
    try {
      await other.connect();
    } finally {
      await other.close();
    }
  });
} finally {
  await client.close();
  await stopServer(server);
}

// A replica-set member keeps transactions: a commit stays, an abort is undone.
server = await startServer(['--replset', 'rs0']);
client = connect(server.port);
try {
  await client.connect();
  const c = client.db('shop').collection('t');
  await c.insertOne({ _id: 0 });
  const s = client.startSession();
  s.startTransaction();
  await c.insertOne({ _id: 1 }, { session: s });
  await c.updateOne({ _id: 0 }, { $set: { x: 1 } }, { session: s });
  await s.commitTransaction();
  s.startTransaction();
  await c.insertOne({ _id: 2 }, { session: s });
  await c.updateOne({ _id: 0 }, { $set: { x: 2 } }, { session: s });
  await c.deleteOne({ _id: 1 }, { session: s });
  await s.abortTransaction();
  await s.endSession();
  out.replicaSet = await c.find().sort({ _id: 1 }).toArray();
  out.setName = (await client.db('admin').command({ hello: 1 })).setName;

  // What a transaction writes is its own until it commits: another client
  // reads the committed documents, counts and aggregations included.
  const other = connect(server.port);
  await other.connect();
  try {
    const iso = client.db('shop').collection('iso');
    const seen = other.db('shop').collection('iso');
    await iso.insertMany([{ _id: 1, v: 'old' }, { _id: 3, v: 'gone' }]);
    const t = client.startSession();
    t.startTransaction();
    await iso.insertOne({ _id: 2, v: 'new' }, { session: t });
    await iso.updateOne({ _id: 1 }, { $set: { v: 'changed' } }, { session: t });
    await iso.deleteOne({ _id: 3 }, { session: t });
    const state = async (coll, session) => [
      (await coll.find({}, { session }).sort({ _id: 1 }).toArray()).map((d) => `${d._id}:${d.v}`).join(','),
      await coll.countDocuments({}, { session }),
      (await coll.aggregate([{ $match: { v: { $ne: 'x' } } }, { $count: 'n' }], { session }).toArray())[0]?.n,
    ];
    out.isolation = { outside: [...await state(seen), await seen.estimatedDocumentCount()], inside: await state(iso, t) };
    await t.commitTransaction();
    out.isolation.committed = await state(seen);
    await t.endSession();

    // A write outside a transaction to a document it holds waits until the
    // transaction ends, then applies to what the transaction left: a rollback
    // does not undo it. maxTimeMS and killOp end the wait and change nothing.
    const held = client.db('shop').collection('held');
    const heldOutside = other.db('shop').collection('held');
    await held.insertOne({ _id: 1, v: 'old' });
    const holder = client.startSession();
    const waitingOps = async (comment) => {
      for (let i = 0; i < 500; ++i) {
        const ops = await client.db('admin').aggregate([{ $currentOp: {} }, { $match: { waitingForLock: true, 'command.comment': comment } }]).toArray();
        if (ops.length) return ops;
        await new Promise((r) => setTimeout(r, 10));
      }
      return [];
    };
    holder.startTransaction();
    await held.updateOne({ _id: 1 }, { $set: { v: 'txn' } }, { session: holder });
    let settled = false;
    const waiting = heldOutside.replaceOne({ _id: 1 }, { v: 'outside' }, { comment: 'held-wait' });
    waiting.then(() => { settled = true; }, () => { settled = true; });
    const listed = (await waitingOps('held-wait')).length;
    const settledBeforeEnd = settled;
    await holder.abortTransaction();
    const replaced = await waiting;
    out.heldWrite = { listed, settledBeforeEnd, modified: replaced.modifiedCount, after: (await held.findOne({ _id: 1 })).v };

    holder.startTransaction();
    await held.updateOne({ _id: 1 }, { $set: { v: 'txn2' } }, { session: holder });
    out.heldWrite.maxTime = (await failure(() => heldOutside.updateOne({ _id: 1 }, { $set: { v: 'late' } }, { maxTimeMS: 100 })))?.code;
    const killed = heldOutside.updateOne({ _id: 1 }, { $set: { v: 'killed' } }, { comment: 'held-kill' });
    killed.catch(() => {});
    const [op] = await waitingOps('held-kill');
    if (op) await client.db('admin').command({ killOp: 1, op: op.opid });
    out.heldWrite.killed = (await failure(() => killed))?.code;
    // Inside another transaction the same write is a write conflict, which aborts that transaction.
    const second = other.startSession();
    second.startTransaction();
    let transient = false;
    const conflict = await failure(() => heldOutside.updateOne({ _id: 1 }, { $set: { v: 'second' } }, { session: second }).catch((e) => {
      transient = e.hasErrorLabel?.('TransientTransactionError') === true;
      throw e;
    }));
    out.heldWrite.conflict = [conflict?.code, transient];
    out.heldWrite.conflictCommit = (await failure(() => second.commitTransaction()))?.code;
    await second.endSession();
    await holder.abortTransaction();
    await holder.endSession();
    out.heldWrite.final = (await held.findOne({ _id: 1 })).v;

    // drop, count and createIndexes of an existing collection are refused
    // inside a transaction, which the refusal aborts: its insert is undone.
    const refusals = {
      drop: (s) => held.drop({ session: s }),
      count: (s) => client.db('shop').command({ count: 'held' }, { session: s }),
      createIndexes: (s) => held.createIndex({ v: 1 }, { session: s }),
    };
    out.refused = {};
    for (const [name, refused] of Object.entries(refusals)) {
      const s = client.startSession();
      s.startTransaction();
      await held.insertOne({ _id: name }, { session: s });
      const e = await failure(() => refused(s));
      out.refused[name] = [e?.code, e?.message, (await failure(() => s.commitTransaction()))?.code, await held.countDocuments({ _id: name })];
      await s.endSession();
    }
    // A collection the transaction made takes an index inside it.
    const s = client.startSession();
    s.startTransaction();
    await client.db('shop').collection('fresh').createIndex({ v: 1 }, { session: s });
    await s.commitTransaction();
    await s.endSession();
    out.refused.newCollectionIndex = (await client.db('shop').collection('fresh').indexes()).map((i) => i.name);
  } finally {
    await other.close();
  }
} finally {
  await client.close();
  await stopServer(server);
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
