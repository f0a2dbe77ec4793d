// The fake's data: databases of collections (and views) of BSON documents,
// with their indexes (unique ones enforced) and validators, optionally kept in
// a file between runs.
import fs from 'node:fs';
import path from 'node:path';
import { EJSON, ObjectId, UUID } from 'bson';
import { Query } from 'mingo';
import { ServerError } from './errors.mjs';
import { keyText, plain, valuesAt, view } from './values.mjs';

const ID_INDEX = { v: 2, key: { _id: 1 }, name: '_id_' };

export function defaultIndexName(key) {
  return Object.entries(key).map(([k, v]) => `${k}_${plain(v)}`).join('_');
}

export class Collection {
  constructor(db, name, options = {}) {
    this.db = db;
    this.name = name;
    this.options = options;
    this.uuid = new UUID();
    this.docs = new Map();  // key text of _id -> document, in natural order
    this.indexes = options.viewOn === undefined ? [{ ...ID_INDEX }] : [];
    this.unique = new Map();  // index name -> Map(key text -> _id key text)
    // Documents an open transaction wrote: key text of _id -> {txn, before},
    // `before` being the committed document (undefined for one it inserted).
    // `docs` holds the transaction's own version; every other reader sees
    // `before` until the transaction commits.
    this.held = new Map();
  }

  get isView() {
    return this.options.viewOn !== undefined;
  }

  get ns() {
    return `${this.db.name}.${this.name}`;
  }

  /** The key text of a unique index for `doc`, or null when the index leaves it out. */
  indexKey(index, doc) {
    const parts = [];
    for (const field of Object.keys(index.key)) {
      const values = valuesAt(doc, field);
      if (values.length === 0 && index.sparse) return null;
      parts.push(values.length === 0 ? null : values.length === 1 ? values[0] : values);
    }
    if (index.partialFilterExpression && !new Query(plain(index.partialFilterExpression), { scriptEnabled: false }).test(plain(doc))) return null;
    return keyText(parts);
  }

  uniqueIndexes() {
    return this.indexes.filter((i) => i.unique || i.name === '_id_');
  }

  /** Throws E11000 when `doc` would repeat a unique key held by a document other than `selfKey`. */
  checkUnique(doc, selfKey) {
    for (const index of this.uniqueIndexes()) {
      const k = this.indexKey(index, doc);
      if (k === null) continue;
      const holder = this.unique.get(index.name)?.get(k);
      if (holder !== undefined && holder !== selfKey) throw duplicateKey(this, index, doc);
    }
  }

  addKeys(doc, idKey) {
    for (const index of this.uniqueIndexes()) {
      const k = this.indexKey(index, doc);
      if (k === null) continue;
      if (!this.unique.has(index.name)) this.unique.set(index.name, new Map());
      this.unique.get(index.name).set(k, idKey);
    }
  }

  removeKeys(doc) {
    for (const index of this.uniqueIndexes()) {
      const k = this.indexKey(index, doc);
      if (k !== null) this.unique.get(index.name)?.delete(k);
    }
  }

  checkValid(doc, old) {
    const validator = this.options.validator;
    if (!validator || this.options.validationLevel === 'off' || this.db.store.loading) return;
    if (this.options.validationAction === 'warn') return;
    const passes = (d) => {
      try {
        return new Query(plain(validator), { scriptEnabled: false }).test(plain(d));
      } catch (e) {
        throw new ServerError(2, 'BadValue', e.message);
      }
    };
    // "moderate": documents that broke the rules already may go on breaking them.
    if (old && this.options.validationLevel === 'moderate' && !passes(old)) return;
    if (!passes(doc)) {
      throw new ServerError(121, 'DocumentValidationFailure', 'Document failed validation', {
        errInfo: { failingDocumentId: doc._id, details: { operatorName: '$and', schemaRulesNotSatisfied: [] } },
      });
    }
  }

  insert(doc) {
    if (!('_id' in doc)) doc = { _id: new ObjectId(), ...doc };
    else if (Object.keys(doc)[0] !== '_id') doc = { _id: doc._id, ...doc };
    if (Array.isArray(doc._id)) throw new ServerError(2, 'BadValue', "can't use an array for _id");
    checkFieldNames(doc);
    this.checkValid(doc);
    const idKey = keyText(doc._id);
    this.checkUnique(doc, undefined);
    this.docs.set(idKey, doc);
    this.addKeys(doc, idKey);
    this.db.store.changed();
    return doc;
  }

  replace(old, next) {
    const idKey = keyText(old._id);
    if (keyText(next._id) !== idKey) {
      throw new ServerError(66, 'ImmutableField',
        "After applying the update, the (immutable) field '_id' was found to have been altered to _id: " +
          EJSON.stringify(next._id, { relaxed: true }));
    }
    checkFieldNames(next);
    this.checkValid(next, old);
    this.removeKeys(old);
    try {
      this.checkUnique(next, idKey);
    } catch (e) {
      this.addKeys(old, idKey);
      throw e;
    }
    this.docs.set(idKey, next);
    this.addKeys(next, idKey);
    this.db.store.changed();
  }

  remove(doc) {
    const idKey = keyText(doc._id);
    this.removeKeys(doc);
    this.docs.delete(idKey);
    this.db.store.changed();
  }

  /** Plain views of the documents `txn` sees (undefined: outside any transaction), for the query language. */
  views(txn) {
    return this.visible(txn).map(view);
  }

  visible(txn) {
    if (this.held.size === 0) return [...this.docs.values()];
    const out = [];
    for (const [k, doc] of this.docs) {
      const h = this.held.get(k);
      if (!h || h.txn === txn) out.push(doc);
      else if (h.before) out.push(h.before);
    }
    // What another transaction deleted is still there for everyone else.
    for (const [k, h] of this.held) if (h.txn !== txn && h.before && !this.docs.has(k)) out.push(h.before);
    return out;
  }

  /** The committed documents' count. */
  committedCount() {
    return this.held.size === 0 ? this.docs.size : this.visible(undefined).length;
  }

  /** Records that `txn` wrote the document of `idKey`, whose committed version was `before`. */
  hold(txn, idKey, before) {
    if (!this.held.has(idKey)) this.held.set(idKey, { txn, before });
    txn.touched.add(this);
  }

  /** Throws Held when the document of `idKey` belongs to an open transaction other than `txn`. */
  checkHeld(idKey, txn) {
    const h = this.held.get(idKey);
    if (h && h.txn !== txn) throw new Held(h.txn);
  }

  /**
   * Throws Held when writing `doc` (as the document of `selfKey`, if any)
   * touches what an open transaction other than `txn` holds: the document
   * itself, or a unique key that transaction wrote or freed and may yet give
   * back by rolling back.
   */
  checkFree(doc, selfKey, txn) {
    const idKey = selfKey ?? ('_id' in doc ? keyText(doc._id) : undefined);
    if (idKey !== undefined) this.checkHeld(idKey, txn);
    if (this.held.size === 0) return;
    for (const index of this.uniqueIndexes()) {
      const k = this.indexKey(index, doc);
      if (k === null) continue;
      const holder = this.unique.get(index.name)?.get(k);
      if (holder !== undefined && holder !== idKey) {
        const h = this.held.get(holder);
        // A key the committed document already had is a plain duplicate.
        if (h && h.txn !== txn && (!h.before || this.indexKey(index, h.before) !== k)) throw new Held(h.txn);
      }
      for (const [key, h] of this.held) {
        if (h.txn !== txn && h.before && key !== idKey && this.indexKey(index, h.before) === k) throw new Held(h.txn);
      }
    }
  }

  /** Ends `txn`'s hold on this collection's documents, putting back the committed versions when `undo`. */
  release(txn, undo) {
    const mine = [...this.held].filter(([, h]) => h.txn === txn);
    if (undo) {
      // Every version of the transaction goes before any committed one comes
      // back, so that their unique keys never meet.
      for (const [k, h] of mine) {
        const current = this.docs.get(k);
        if (current) this.removeKeys(current);
        if (!h.before) this.docs.delete(k);
      }
      for (const [k, h] of mine) {
        if (!h.before) continue;
        this.docs.set(k, h.before);
        this.addKeys(h.before, k);
      }
      if (mine.length) this.db.store.changed();
    }
    for (const [k] of mine) this.held.delete(k);
  }

  addIndex(spec) {
    if (spec.unique) {
      const seen = new Map();
      for (const doc of this.docs.values()) {
        const k = this.indexKey(spec, doc);
        if (k === null) continue;
        if (seen.has(k)) {
          const e = duplicateKey(this, spec, doc);
          throw new ServerError(11000, 'DuplicateKey', `Index build failed: ${this.uuid.toHexString()}: Collection ${this.ns} ( ${this.uuid.toHexString()} ) :: caused by :: ${e.message}`, e.extra);
        }
        seen.set(k, keyText(doc._id));
      }
      this.unique.set(spec.name, seen);
    }
    this.indexes.push(spec);
    this.db.store.changed();
  }

  dropIndex(name) {
    this.indexes = this.indexes.filter((i) => i.name !== name);
    this.unique.delete(name);
    this.db.store.changed();
  }

  dataSize() {
    let n = 0;
    for (const doc of this.docs.values()) n += EJSON.stringify(doc).length;
    return n;
  }
}

/** A write found what another open transaction holds: it waits for it to end, or inside a transaction fails. */
export class Held extends Error {
  constructor(txn) {
    super('held by another transaction');
    this.txn = txn;
  }
}

function checkFieldNames(doc) {
  for (const k of Object.keys(doc)) {
    if (k.startsWith('$')) {
      throw new ServerError(2, 'BadValue', `Document can't have $ prefixed field names: ${k}`);
    }
  }
}

function duplicateKey(collection, index, doc) {
  const keyValue = {};
  for (const field of Object.keys(index.key)) {
    const values = valuesAt(doc, field);
    keyValue[field] = values.length === 0 ? null : values[0];
  }
  const shown = Object.entries(keyValue)
    .map(([k, v]) => `${k}: ${EJSON.stringify(v, { relaxed: true })}`)
    .join(', ');
  return new ServerError(11000, 'DuplicateKey',
    `E11000 duplicate key error collection: ${collection.ns} index: ${index.name} dup key: { ${shown} }`,
    { keyPattern: index.key, keyValue });
}

export class Database {
  constructor(store, name) {
    this.store = store;
    this.name = name;
    this.collections = new Map();
  }

  get(name) {
    return this.collections.get(name);
  }

  /** The collection, made on first write as a real server makes it. */
  forWrite(name) {
    checkCollectionName(name);
    let c = this.collections.get(name);
    if (!c) {
      c = new Collection(this, name);
      this.collections.set(name, c);
      this.store.changed();
    }
    if (c.isView) {
      throw new ServerError(166, 'CommandNotSupportedOnView', `Namespace ${c.ns} is a view, not a collection`);
    }
    return c;
  }

  create(name, options) {
    checkCollectionName(name);
    if (this.collections.has(name)) {
      throw new ServerError(48, 'NamespaceExists', `Collection ${this.name}.${name} already exists.`);
    }
    const c = new Collection(this, name, options);
    this.collections.set(name, c);
    this.store.changed();
    return c;
  }

  drop(name) {
    const had = this.collections.delete(name);
    if (had) this.store.changed();
    return had;
  }
}

function checkCollectionName(name) {
  if (typeof name !== 'string' || name === '' || name.includes('\0') || name.startsWith('.') || name.includes('$')) {
    throw new ServerError(73, 'InvalidNamespace', `Invalid collection name: ${name}`);
  }
}

export class Store {
  constructor(file) {
    this.file = file;
    this.databases = new Map();
    this.saveQueued = false;
    if (file && fs.existsSync(file)) this.load(fs.readFileSync(file, 'utf8'));
    this.seedSystem();
  }

  // What a fresh mongod holds before anyone writes.
  seedSystem() {
    const admin = this.db('admin');
    if (!admin.get('system.version')) {
      admin.create('system.version', {}).insert({ _id: 'featureCompatibilityVersion', version: '7.0' });
    }
    const local = this.db('local');
    if (!local.get('startup_log')) local.create('startup_log', { capped: true, size: 10485760 });
    local.get('startup_log').insert({ _id: `fake-${Date.now()}`, hostname: 'localhost', startTime: new Date(), pid: process.pid });
  }

  db(name) {
    if (typeof name !== 'string' || name === '' || /[/\\. "$\0]/.test(name) || name.length > 63) {
      throw new ServerError(73, 'InvalidNamespace', `Invalid database name: '${name}'`);
    }
    let d = this.databases.get(name);
    if (!d) {
      d = new Database(this, name);
      this.databases.set(name, d);
    }
    return d;
  }

  /** Databases that hold something, as listDatabases shows them. */
  listed() {
    return [...this.databases.values()].filter((d) => d.collections.size > 0);
  }

  changed() {
    if (!this.file || this.saveQueued || this.loading) return;
    this.saveQueued = true;
    setImmediate(() => {
      this.saveQueued = false;
      this.save();
    });
  }

  // Written whole to a new file that then replaces the old one, so that a crash
  // mid-write never leaves half a store.
  save() {
    const out = {};
    for (const d of this.databases.values()) {
      const collections = {};
      for (const c of d.collections.values()) {
        collections[c.name] = {
          options: c.options,
          indexes: c.indexes.filter((i) => i.name !== '_id_'),
          documents: c.visible(undefined),
        };
      }
      out[d.name] = collections;
    }
    const tmp = `${this.file}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, EJSON.stringify({ databases: out }, { relaxed: false }), { mode: 0o600 });
    fs.renameSync(tmp, this.file);
  }

  load(text) {
    let parsed;
    try {
      parsed = EJSON.parse(text, { relaxed: false });
    } catch (e) {
      throw new Error(`${path.basename(this.file)} is not a store this fake wrote: ${e.message}`);
    }
    this.loading = true;
    try {
      for (const [dbName, collections] of Object.entries(parsed.databases ?? {})) {
        const d = this.db(dbName);
        for (const [name, saved] of Object.entries(collections)) {
          const c = d.create(name, saved.options ?? {});
          for (const doc of saved.documents ?? []) c.insert(doc);
          for (const index of saved.indexes ?? []) c.addIndex(index);
        }
      }
    } finally {
      this.loading = false;
    }
  }
}
