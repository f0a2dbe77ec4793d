// The store's edges that the driver check does not reach: types kept through
// updates and projections, writes refused whole, and a data file that is not
// the fake's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { Decimal128, Double, Int32, Long, ObjectId } from 'bson';
import { COMMANDS } from './commands.mjs';
import { Held, Store } from './store.mjs';
import { keyText, plain, retype, writtenValues } from './values.mjs';

const bsonType = (v) => v?._bsontype ?? typeof v;

test('an update keeps the number types of what it leaves or changes in place', () => {
  const old = { _id: new ObjectId(), i: new Int32(1), d: new Double(2), l: Long.fromNumber(3), m: new Decimal128('4.5'), s: 'x', a: [new Int32(1)] };
  const cases = [
    // [modifier, path, expected type, expected value]
    [{ $inc: { i: 1 } }, 'i', 'Int32', 2],
    [{ $inc: { i: 0.5 } }, 'i', 'Double', 1.5],
    [{ $inc: { i: 2 ** 31 } }, 'i', 'Long', 2 ** 31 + 1],
    [{ $inc: { d: 1 } }, 'd', 'Double', 3],
    [{ $inc: { l: 1 } }, 'l', 'Long', 4],
    [{ $set: { s: 'y' } }, 'd', 'Double', 2],
    [{ $set: { n: new Double(7) } }, 'n', 'Double', 7],
    [{ $set: { n: new Int32(7) } }, 'n', 'Int32', 7],
    [{ $push: { a: new Double(5) } }, 'a.1', 'Double', 5],
    [{ $push: { a: { $each: [new Int32(6), new Double(8)] } } }, 'a.2', 'Double', 8],
  ];
  for (const [modifier, field, type, value] of cases) {
    const next = plain(old);
    Object.entries(modifier).forEach(([op, fields]) => {
      for (const [k, v] of Object.entries(fields)) {
        if (op === '$inc') next[k] += plain(v);
        else if (op === '$push') next[k].push(...plain(v.$each ?? [v]));
        else next[k] = plain(v);
      }
    });
    const stored = retype(next, old, writtenValues(modifier));
    const at = field.split('.').reduce((d, k) => d[k], stored);
    assert.equal(bsonType(at), type, JSON.stringify(modifier));
    assert.equal(plain(at), value, JSON.stringify(modifier));
    assert.equal(bsonType(stored.a[0]), 'Int32');
    assert.equal(stored._id, old._id);
    assert.equal(stored.m, old.m);
  }
});

function fixture() {
  const store = new Store(null);
  let nextCursor = 1;
  const server = {
    store,
    counters: { insert: 0, update: 0, delete: 0 },
    cursors: new Map(),
    maybeSlow: async () => {},
    openCursor(cursor) {
      cursor.id = Long.fromNumber(nextCursor++);
      this.cursors.set(cursor.id.toString(), cursor);
      return cursor.id;
    },
  };
  const ctx = (dbName = 'app') => ({ server, conn: { id: 1 }, db: store.db(dbName), command: {} });
  return { store, ctx };
}

test('writes a unique index or a validator refuses change nothing', async () => {
  const { store, ctx } = fixture();
  const c = ctx();
  await COMMANDS.insert(c, { insert: 'p', documents: [{ _id: 1, k: 'a' }, { _id: 2, k: 'a' }] });
  // An index the data already breaks is not built.
  const refused = (() => {
    try {
      COMMANDS.createIndexes(c, { createIndexes: 'p', indexes: [{ key: { k: 1 }, name: 'k_1', unique: true }] });
      return null;
    } catch (e) {
      return e.code;
    }
  })();
  assert.equal(refused, 11000);
  assert.deepEqual(store.db('app').get('p').indexes.map((i) => i.name), ['_id_']);

  await COMMANDS.update(c, { update: 'p', updates: [{ q: { _id: 2 }, u: { $set: { k: 'b' } } }] });
  COMMANDS.createIndexes(c, { createIndexes: 'p', indexes: [{ key: { k: 1 }, name: 'k_1', unique: true }] });
  // A repeat through an update fails and leaves the document as it was.
  const updated = await COMMANDS.update(c, { update: 'p', updates: [{ q: { _id: 2 }, u: { $set: { k: 'a', other: 1 } } }] });
  assert.equal(updated.writeErrors[0].code, 11000);
  assert.deepEqual(store.db('app').get('p').docs.get('2'), { _id: 2, k: 'b' });

  // Ordered inserts stop at the first refusal; unordered ones go on.
  const ordered = await COMMANDS.insert(c, { insert: 'p', documents: [{ _id: 3, k: 'c' }, { _id: 4, k: 'a' }, { _id: 5, k: 'e' }] });
  assert.deepEqual([ordered.n, ordered.writeErrors.map((e) => e.index)], [1, [1]]);
  const unordered = await COMMANDS.insert(c, { insert: 'p', ordered: false, documents: [{ _id: 6, k: 'a' }, { _id: 7, k: 'f' }, { _id: 3, k: 'g' }] });
  assert.deepEqual([unordered.n, unordered.writeErrors.map((e) => e.index)], [1, [0, 2]]);

  COMMANDS.collMod(c, { collMod: 'p', validator: { k: { $type: 'string' } } });
  const invalid = await COMMANDS.update(c, { update: 'p', updates: [{ q: { _id: 7 }, u: { $set: { k: 5 } } }] });
  assert.equal(invalid.writeErrors[0].code, 121);
  assert.equal(store.db('app').get('p').docs.get('7').k, 'f');
});

test('a data file the fake did not write is refused and left as it was', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-fake-mongo-'));
  const file = path.join(dir, 'store.json');
  fs.writeFileSync(file, '{"databases": {"app": ');
  assert.throws(() => new Store(file), /is not a store this fake wrote/);
  assert.equal(fs.readFileSync(file, 'utf8'), '{"databases": {"app": ');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a cursor hands out every matching document once, whatever the batch sizes', async () => {
  const { ctx } = fixture();
  const c = ctx();
  await COMMANDS.insert(c, { insert: 'n', documents: Array.from({ length: 250 }, (_, i) => ({ _id: i, odd: i % 2 === 1 })) });
  for (const [first, next] of [[0, 0], [0, 7], [1, 1], [101, undefined], [undefined, 50], [300, undefined]]) {
    const reply = await COMMANDS.find(c, { find: 'n', filter: { odd: true }, sort: { _id: -1 }, batchSize: first });
    const seen = [...reply.cursor.firstBatch];
    assert.equal(seen.length, Math.min(first ?? 101, 125), `first batch of ${first}`);
    let id = reply.cursor.id;
    while (!id.isZero()) {
      const more = COMMANDS.getMore(c, { getMore: id, collection: 'n', batchSize: next });
      seen.push(...more.cursor.nextBatch);
      id = more.cursor.id;
    }
    assert.deepEqual(seen.map((d) => d._id), Array.from({ length: 125 }, (_, i) => 249 - 2 * i), `batches ${first}/${next}`);
  }
  assert.equal(c.server.cursors.size, 0);
  assert.throws(() => COMMANDS.getMore(c, { getMore: Long.fromNumber(99), collection: 'n' }), { code: 43 });
});

test('bad queries get the server error a real one gives, never an internal one', async () => {
  const { ctx } = fixture();
  const c = ctx();
  await COMMANDS.insert(c, { insert: 'x', documents: [{ _id: 1, a: 1, b: { c: 2 } }] });
  const cases = [
    [{ find: 'x', filter: { $foo: 1 } }, 2, 'unknown top level operator: $foo'],
    [{ find: 'x', filter: { a: { $foo: 1 } } }, 2, 'unknown operator: $foo'],
    [{ find: 'x', filter: { $where: 'sleep(100) || true' } }, 2, 'no globalScriptEngine in $where parsing'],
    [{ find: 'x', filter: { a: { $regex: '(' } } }, 51091, 'Regular expression is invalid'],
    [{ find: 'x', projection: { a: 1, b: 0 } }, 31254, 'Cannot do exclusion on field b in inclusion projection'],
    [{ aggregate: 'x', pipeline: [{ $bogus: {} }], cursor: {} }, 40324, "Unrecognized pipeline stage name: '$bogus'"],
    [{ find: 'x', tailable: true }, 2, 'tailable cursor requested on non capped collection'],
  ];
  for (const [cmd, code, message] of cases) {
    const name = Object.keys(cmd)[0];
    await assert.rejects(async () => COMMANDS[name](c, cmd), (e) => e.code === code && e.message.includes(message), JSON.stringify(cmd));
  }
  // A projection that only includes (or only excludes) is no error.
  const kept = await COMMANDS.find(c, { find: 'x', projection: { _id: 0, a: 1 } });
  assert.deepEqual(kept.cursor.firstBatch, [{ a: 1 }]);
});

test('64-bit integers past 2^53 are distinct keys and match exactly', async () => {
  const { store, ctx } = fixture();
  const c = ctx();
  const big = Long.fromString('9007199254740992');
  const next = Long.fromString('9007199254740993');
  const inserted = await COMMANDS.insert(c, { insert: 'l', documents: [{ _id: big, n: 'a' }, { _id: next, n: 'b' }] });
  assert.deepEqual([inserted.n, inserted.writeErrors], [2, undefined]);
  assert.equal(store.db('app').get('l').docs.size, 2);
  // The same value again is a duplicate, as a Long or as the Double it equals.
  const again = await COMMANDS.insert(c, { insert: 'l', ordered: false, documents: [{ _id: Long.fromString('9007199254740993') }, { _id: new Double(2 ** 53) }] });
  assert.deepEqual(again.writeErrors.map((e) => [e.index, e.code]), [[0, 11000], [1, 11000]]);
  const cases = [
    [{ _id: next }, ['b']],
    [{ _id: big }, ['a']],
    [{ _id: { $in: [next] } }, ['b']],
    [{ _id: { $ne: big } }, ['b']],
  ];
  for (const [filter, names] of cases) {
    const reply = await COMMANDS.find(c, { find: 'l', filter });
    assert.deepEqual(reply.cursor.firstBatch.map((d) => d.n), names, JSON.stringify(filter));
  }
  // An update by one key touches that document alone and keeps its Long.
  const updated = await COMMANDS.update(c, { update: 'l', updates: [{ q: { _id: next }, u: { $set: { n: 'c' } } }] });
  assert.deepEqual([updated.n, updated.nModified], [1, 1]);
  // $inc and $mul of such a Long are exact and keep it a Long.
  const bumped = await COMMANDS.update(c, { update: 'l', updates: [{ q: { _id: big }, u: { $inc: { c: Long.fromString('9007199254740993') } } }, { q: { _id: big }, u: { $inc: { c: 2 } } }, { q: { _id: next }, u: { $mul: { m: 3 }, $set: { m0: 1 } } }] });
  assert.deepEqual([bumped.n, bumped.nModified], [3, 3]);
  const counted = store.db('app').get('l').docs.get(keyText(big));
  assert.deepEqual([counted.c._bsontype, counted.c.toString()], ['Long', '9007199254740995']);
  const docs = [...store.db('app').get('l').docs.values()];
  assert.deepEqual(docs.map((d) => [d._id.toString(), d._id._bsontype, d.n]), [['9007199254740992', 'Long', 'a'], ['9007199254740993', 'Long', 'c']]);
  assert.equal(docs[1].m.toString(), '0');
});

test('what an open transaction wrote is its own, and the unique keys it wrote or freed wait for its end', () => {
  const store = new Store(null);
  const c = store.db('app').create('p', {});
  c.addIndex({ v: 2, key: { k: 1 }, name: 'k_1', unique: true });
  const old = c.insert({ _id: 1, k: 'a' });
  const txn = { touched: new Set() };
  const next = { _id: 1, k: 'b' };
  c.replace(old, next);
  c.hold(txn, keyText(1), old);
  c.hold(txn, keyText(2), undefined);
  c.insert({ _id: 2, k: 'c' });
  const ks = (who) => c.views(who).map((d) => d.k).join();
  assert.deepEqual([ks(undefined), ks(txn), c.committedCount()], ['a', 'b,c', 1]);
  const cases = [
    // [document another writer stores, held?]
    [{ _id: 3, k: 'a' }, true],  // the key the transaction freed
    [{ _id: 3, k: 'b' }, true],  // the key it wrote
    [{ _id: 2, k: 'z' }, true],  // the document it inserted
    [{ _id: 3, k: 'd' }, false],
  ];
  for (const [doc, held] of cases) {
    const blocked = (() => {
      try {
        c.checkFree(doc, undefined, undefined);
        return false;
      } catch (e) {
        if (!(e instanceof Held)) throw e;
        return e.txn === txn;
      }
    })();
    assert.equal(blocked, held, JSON.stringify(doc));
  }
  // The transaction itself writes its own documents freely.
  c.checkFree({ _id: 2, k: 'y' }, keyText(2), txn);
  // A rollback puts the committed document back with its key, in its place.
  c.release(txn, true);
  assert.deepEqual([ks(undefined), c.held.size, c.unique.get('k_1').get(keyText(['a']))], ['a', 0, keyText(1)]);
  c.checkFree({ _id: 3, k: 'b' }, undefined, undefined);
});
