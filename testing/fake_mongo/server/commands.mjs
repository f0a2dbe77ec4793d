// The commands the fake answers, each from the store. A command it does not
// know answers 59 CommandNotFound, as a real server does.
import os from 'node:os';
import { Double, Int32, Long, ObjectId, Timestamp } from 'bson';
import { Aggregator, Query, update as applyUpdate } from 'mingo';
import { ServerError } from './errors.mjs';
import { defaultIndexName, Held } from './store.mjs';
import { keyText, plain, retype, sessionText, typed, valuesAt, view, writtenValues } from './values.mjs';

const FIRST_BATCH = 101;
// Server-side JavaScript ($where, $function) is off, as on a server run with
// --noscripting: clients never run code here.
const NO_SCRIPTS = { scriptEnabled: false };
const MAX_BATCH_BYTES = 16 * 1024 * 1024;

const int = (v) => (v === undefined || v === null ? undefined : Number(plain(v)));
const isDoc = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !v._bsontype && !(v instanceof Date);

function collectionName(cmd, name) {
  const c = cmd[name];
  if (typeof c !== 'string') {
    throw new ServerError(73, 'InvalidNamespace', `collection name has invalid type ${typeof c === 'object' ? 'object' : typeof c}`);
  }
  return c;
}

function mingoError(e, what = 'query') {
  if (e instanceof ServerError) return e;
  const m = /unregistered pipeline operator (\$\w+)/.exec(e.message);
  if (m) return new ServerError(40324, 'Location40324', `Unrecognized pipeline stage name: '${m[1]}'`);
  const top = /unknown top level operator: (\$\w+)/.exec(e.message);
  if (top) return new ServerError(2, 'BadValue', `unknown top level operator: ${top[1]}`);
  const q = /unknown (?:query )?operator (\$\w+)/.exec(e.message);
  if (q) return new ServerError(2, 'BadValue', `unknown operator: ${q[1]}`);
  if (/scriptEnabled/.test(e.message)) return new ServerError(2, 'BadValue', 'no globalScriptEngine in $where parsing');
  const regex = /Invalid regular expression: (.*)/.exec(e.message);
  if (regex) return new ServerError(51091, 'Location51091', `Regular expression is invalid: ${regex[1]}`);
  return new ServerError(2, 'BadValue', `${what}: ${e.message}`);
}

function query(filter) {
  try {
    return new Query(plain(filter ?? {}), NO_SCRIPTS);
  } catch (e) {
    throw mingoError(e);
  }
}

/** The documents of a collection or view as plain views (a view runs its pipeline over its source). */
function sourceViews(ctx, db, name, depth = 0) {
  const c = db.get(name);
  if (!c) return [];
  if (!c.isView) return c.views(ctx.txn);
  if (depth > 20) throw new ServerError(2, 'BadValue', 'view depth too deep');
  return runPipeline(ctx, db, sourceViews(ctx, db, c.options.viewOn, depth + 1), c.options.pipeline ?? []);
}

function runPipeline(ctx, db, docs, pipeline) {
  try {
    return new Aggregator(plain(pipeline), {
      ...NO_SCRIPTS,
      collectionResolver: (name) => sourceViews(ctx, db, name),
    }).run(docs);
  } catch (e) {
    throw mingoError(e, 'aggregate');
  }
}

/** find's matching views after filter, sort, skip and limit. */
function findViews(ctx, db, name, cmd) {
  const q = query(cmd.filter);
  let cursor = q.find(sourceViews(ctx, db, name));
  if (isDoc(cmd.sort) && Object.keys(cmd.sort).length > 0) cursor = cursor.sort(plain(cmd.sort));
  const skip = int(cmd.skip);
  if (skip) {
    if (skip < 0) throw new ServerError(51024, 'Location51024', "BSON field 'skip' value must be >= 0, actual value '" + skip + "'");
    cursor = cursor.skip(skip);
  }
  const limit = Math.abs(int(cmd.limit) ?? 0);
  if (limit) cursor = cursor.limit(limit);
  try {
    return cursor.all();
  } catch (e) {
    throw mingoError(e);
  }
}

function project(views, projection) {
  if (!isDoc(projection) || Object.keys(projection).length === 0) return views.map(typed);
  const fields = Object.entries(plain(projection)).filter(([k]) => k !== '_id');
  const excluded = fields.find(([, v]) => v === 0 || v === false);
  const included = fields.find(([, v]) => v === 1 || v === true || (v !== null && typeof v === 'object') || typeof v === 'string');
  if (excluded && included) {
    throw new ServerError(31254, 'Location31254', `Cannot do exclusion on field ${excluded[0]} in inclusion projection`);
  }
  let out;
  try {
    out = new Query({}, NO_SCRIPTS).find(views, plain(projection)).all();
  } catch (e) {
    throw mingoError(e, 'projection');
  }
  // Fields a projection kept read back in their stored types.
  return out.map((d, i) => retype(d, typed(views[i])));
}

// ---------------------------------------------------------------------------
// Cursors.

export function cursorReply(ctx, ns, docs, batchSize, { limit = 0, singleBatch = false } = {}) {
  // batchSize 0 asks for an empty first batch (the cursor only opens).
  const first = batchSize === 0 ? [] : takeBatch(docs, 0, batchSize ?? FIRST_BATCH);
  let id = Long.ZERO;
  if (first.length < docs.length && !singleBatch) {
    id = ctx.server.openCursor({ ns, docs, pos: first.length, connection: ctx.conn.id, limit });
  }
  return { cursor: { firstBatch: first, id, ns }, ok: 1 };
}

function takeBatch(docs, from, size) {
  const out = [];
  let bytes = 0;
  const n = size > 0 ? size : Infinity;
  for (let i = from; i < docs.length && out.length < n; ++i) {
    bytes += approxSize(docs[i]);
    if (out.length > 0 && bytes > MAX_BATCH_BYTES) break;
    out.push(docs[i]);
  }
  return out;
}

function approxSize(doc) {
  try {
    return JSON.stringify(doc)?.length ?? 16;
  } catch {
    return 16;
  }
}

function getMore(ctx, cmd) {
  const id = cmd.getMore;
  const cursor = ctx.server.cursors.get(String(id));
  if (!cursor) throw new ServerError(43, 'CursorNotFound', `cursor id ${id} not found`);
  cursor.used = Date.now();
  const batch = takeBatch(cursor.docs, cursor.pos, int(cmd.batchSize) ?? 0);
  cursor.pos += batch.length;
  const done = cursor.pos >= cursor.docs.length;
  if (done) ctx.server.cursors.delete(String(id));
  return { cursor: { nextBatch: batch, id: done ? Long.ZERO : cursor.id, ns: cursor.ns }, ok: 1 };
}

function killCursors(ctx, cmd) {
  const killed = [];
  const notFound = [];
  for (const id of cmd.cursors ?? []) {
    if (ctx.server.cursors.delete(String(id))) killed.push(id);
    else notFound.push(id);
  }
  return { cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [], ok: 1 };
}

// ---------------------------------------------------------------------------
// Reads.

async function find(ctx, cmd) {
  const name = collectionName(cmd, 'find');
  if (cmd.tailable) {
    const c = ctx.db.get(name);
    if (!c?.options.capped) {
      throw new ServerError(2, 'BadValue', `error processing query: ns=${ctx.db.name}.${name} tailable cursor requested on non capped collection`);
    }
  }
  await ctx.server.maybeSlow(ctx, name);
  const views = findViews(ctx, ctx.db, name, cmd);
  const docs = project(views, cmd.projection);
  const limit = int(cmd.limit) ?? 0;
  return cursorReply(ctx, `${ctx.db.name}.${name}`, docs, int(cmd.batchSize) ?? (limit > 0 ? Math.min(limit, FIRST_BATCH) : FIRST_BATCH), {
    singleBatch: cmd.singleBatch === true || limit < 0,
  });
}

async function count(ctx, cmd) {
  const name = collectionName(cmd, 'count');
  await ctx.server.maybeSlow(ctx, name);
  let n = query(cmd.query).find(sourceViews(ctx, ctx.db, name)).all().length;
  n = Math.max(0, n - (int(cmd.skip) ?? 0));
  const limit = Math.abs(int(cmd.limit) ?? 0);
  if (limit) n = Math.min(n, limit);
  return { n, ok: 1 };
}

async function distinct(ctx, cmd) {
  const name = collectionName(cmd, 'distinct');
  if (typeof cmd.key !== 'string') throw new ServerError(14, 'TypeMismatch', "BSON field 'distinct.key' is missing but a required field");
  await ctx.server.maybeSlow(ctx, name);
  const values = new Map();  // key text -> the first value seen, in its stored type
  for (const v of query(cmd.query).find(sourceViews(ctx, ctx.db, name)).all()) {
    for (const value of valuesAt(typed(v), cmd.key)) {
      for (const one of Array.isArray(value) ? value : [value]) {
        const k = keyText(one);
        if (!values.has(k)) values.set(k, one);
      }
    }
  }
  return { values: [...values.values()], ok: 1 };
}

async function aggregate(ctx, cmd) {
  const target = cmd.aggregate;
  const pipeline = cmd.pipeline;
  if (!Array.isArray(pipeline)) throw new ServerError(14, 'TypeMismatch', "'pipeline' option must be specified as an array");
  if (cmd.explain) return explain(ctx, { explain: { aggregate: target, pipeline }, verbosity: 'queryPlanner' });
  const firstStage = isDoc(pipeline[0]) ? Object.keys(pipeline[0])[0] : undefined;
  let docs;
  let ns;
  let rest = pipeline;
  if (firstStage === '$changeStream') {
    if (!ctx.server.replSet) {
      throw new ServerError(40573, 'Location40573', 'The $changeStream stage is only supported on replica sets');
    }
    return cursorReply(ctx, `${ctx.db.name}.${typeof target === 'string' ? target : '$cmd.aggregate'}`, [], 0);
  }
  if (firstStage === '$currentOp') {
    if (ctx.db.name !== 'admin' || plain(target) !== 1) {
      throw new ServerError(73, 'InvalidNamespace', "$currentOp must be run against the 'admin' database with {aggregate: 1}");
    }
    docs = ctx.server.currentOps(ctx, pipeline[0].$currentOp ?? {}).map((d) => view(d));
    ns = 'admin.$cmd.aggregate';
    rest = pipeline.slice(1);
  } else if (firstStage === '$documents') {
    docs = (plain(pipeline[0].$documents) ?? []).map((d) => d);
    ns = `${ctx.db.name}.$cmd.aggregate`;
    rest = pipeline.slice(1);
  } else {
    if (typeof target !== 'string') {
      throw new ServerError(73, 'InvalidNamespace', "{aggregate: 1} is not valid for '$match'; a collection is required.");
    }
    ns = `${ctx.db.name}.${target}`;
    if (firstStage === '$collStats') {
      docs = [view(collStatsStage(ctx, target, pipeline[0].$collStats))];
      rest = pipeline.slice(1);
    } else if (firstStage === '$indexStats') {
      const c = ctx.db.get(target);
      docs = (c?.indexes ?? []).map((i) => view({ name: i.name, key: i.key, host: ctx.server.hostName, accesses: { ops: Long.ZERO, since: ctx.server.started }, spec: i }));
      rest = pipeline.slice(1);
    } else {
      await ctx.server.maybeSlow(ctx, target);
      docs = sourceViews(ctx, ctx.db, target);
    }
  }
  const last = rest.length ? Object.keys(rest[rest.length - 1])[0] : undefined;
  if (ctx.txn && (last === '$out' || last === '$merge')) {
    throw new ServerError(263, 'OperationNotSupportedInTransaction', `${last} cannot be used in a transaction`);
  }
  let out = last === '$out' || last === '$merge' ? rest.slice(0, -1) : rest;
  for (const stage of out) {
    const key = isDoc(stage) ? Object.keys(stage)[0] : undefined;
    if (key === '$out' || key === '$merge') throw new ServerError(40601, 'Location40601', `${key} can only be the final stage in the pipeline`);
  }
  let result = runPipeline(ctx, ctx.db, docs, out).map(typed);
  if (last === '$out' || last === '$merge') {
    writeOut(ctx, rest[rest.length - 1], last, result);
    result = [];
  }
  const batch = int(cmd.cursor?.batchSize) ?? FIRST_BATCH;
  return cursorReply(ctx, ns, result, batch);
}

function writeOut(ctx, stage, kind, docs) {
  const spec = stage[kind];
  const dbName = isDoc(spec) ? spec.db ?? ctx.db.name : ctx.db.name;
  const collName = isDoc(spec) ? spec.coll ?? spec.into : spec;
  const db = ctx.server.store.db(dbName);
  if (kind === '$out') db.drop(collName);
  const c = db.forWrite(collName);
  for (const d of docs) {
    const existing = kind === '$merge' && d._id !== undefined ? c.docs.get(keyText(d._id)) : undefined;
    if (existing) c.replace(existing, { ...existing, ...d });
    else c.insert(d);
  }
}

// ---------------------------------------------------------------------------
// Writes.

/**
 * Runs one statement of a write. Where it needs a document another open
 * transaction holds, a write inside a transaction fails with WriteConflict
 * (which aborts it), and one outside waits for that transaction to end and
 * then runs again on what it left. `fn` checks before it changes anything, so
 * running it again never repeats a change.
 */
async function statement(ctx, fn) {
  for (;;) {
    try {
      return fn();
    } catch (e) {
      if (!(e instanceof Held)) throw e;
      if (ctx.txn) throw writeConflict();
      await ctx.server.waitForEnd(ctx, e.txn);
    }
  }
}

function writeConflict() {
  const e = new ServerError(112, 'WriteConflict',
    'Caused by :: Write conflict during plan execution and yielding is disabled. :: Please retry your operation or multi-document transaction.',
    { errorLabels: ['TransientTransactionError'] });
  e.wholeCommand = true;
  return e;
}

/** A statement's failure as an entry of writeErrors; what fails the whole command is thrown on. */
function writeErrorOf(e, index) {
  if (!(e instanceof ServerError) || e.wholeCommand) throw e;
  return e.writeError(index);
}

/** The collection a write goes to, made on first write (inside a transaction, noted as its own). */
function writable(ctx, name) {
  const existed = ctx.db.get(name);
  const c = ctx.db.forWrite(name);
  if (!existed && ctx.txn) ctx.txn.created.add(c);
  return c;
}

/** Inside a transaction, notes that it wrote the document of `doc` (committed as `before`). */
function held(ctx, c, doc, before) {
  if (ctx.txn) c.hold(ctx.txn, keyText((doc ?? before)._id), before);
}

function withId(doc) {
  if (!('_id' in doc)) return { _id: new ObjectId(), ...doc };
  return doc;
}

async function insert(ctx, cmd) {
  const name = collectionName(cmd, 'insert');
  const docs = cmd.documents ?? [];
  const ordered = cmd.ordered !== false;
  const writeErrors = [];
  let n = 0;
  for (const [index, doc] of docs.entries()) {
    if (writeErrors.length && ordered) break;
    try {
      await statement(ctx, () => {
        const c = writable(ctx, name);
        const next = withId(doc);
        c.checkFree(next, undefined, ctx.txn);
        held(ctx, c, c.insert(next), undefined);
        ++n;
      });
    } catch (e) {
      writeErrors.push(writeErrorOf(e, index));
    }
  }
  ctx.server.counters.insert += n;
  return writeErrors.length ? { n, writeErrors, ok: 1 } : { n, ok: 1 };
}

const UPDATE_OPERATORS = new Set(['$set', '$unset', '$inc', '$push', '$pull', '$addToSet', '$pop', '$pullAll', '$min', '$max', '$mul', '$rename', '$currentDate', '$setOnInsert', '$bit']);

function isModifier(u) {
  return isDoc(u) && Object.keys(u).length > 0 && Object.keys(u).every((k) => k.startsWith('$'));
}

function checkModifier(u) {
  for (const k of Object.keys(u)) {
    if (!UPDATE_OPERATORS.has(k)) {
      throw new ServerError(9, 'FailedToParse', `Unknown modifier: ${k}. Expected a valid update modifier or pipeline-style update specified as an array`);
    }
  }
  for (const [op, fields] of Object.entries(u)) {
    for (const path of Object.keys(fields ?? {})) {
      if (op !== '$setOnInsert' && (path === '_id' || path.startsWith('_id.'))) {
        throw new ServerError(66, 'ImmutableField', "Performing an update on the path '_id' would modify the immutable field '_id'");
      }
    }
  }
}

/**
 * mingo's $inc and $mul skip a Long past 2^53 (a BigInt in the plain view), so
 * those are worked out here, exactly, and written as $set of the result.
 */
function exactArithmetic(copy, modifier) {
  for (const op of ['$inc', '$mul']) {
    const fields = modifier[op];
    if (!isDoc(fields)) continue;
    const left = { ...fields };
    for (const [path, by] of Object.entries(fields)) {
      if (path.includes('$')) continue;
      const at = valuesAt(copy, path);
      const current = at.length === 1 ? at[0] : undefined;
      const operand = plain(by);
      if (typeof current !== 'bigint' && typeof operand !== 'bigint') continue;
      const whole = (v) => typeof v === 'bigint' || Number.isInteger(v);
      if ((current !== undefined && !whole(current) && typeof current !== 'number') || typeof operand === 'object') continue;
      let result;
      if (whole(current ?? 0) && whole(operand)) {
        const a = BigInt(current ?? 0);
        const b = BigInt(operand);
        result = Long.fromBigInt(op === '$inc' ? a + b : current === undefined ? 0n : a * b);
      } else {
        const a = Number(current ?? 0);
        result = new Double(op === '$inc' ? a + Number(operand) : current === undefined ? 0 : a * Number(operand));
      }
      modifier.$set = { ...(modifier.$set ?? {}), [path]: result };
      delete left[path];
    }
    if (Object.keys(left).length) modifier[op] = left;
    else delete modifier[op];
  }
}

/** The document `old` becomes under update `u`; null when nothing changes. */
function updated(old, u, arrayFilters, inserting) {
  if (Array.isArray(u)) {
    const [next] = new Aggregator(plain(u), NO_SCRIPTS).run([plain(old)]);
    return retype(next, old);
  }
  if (!isModifier(u)) {
    if (isDoc(u) && Object.keys(u).some((k) => k.startsWith('$'))) checkModifier(u);
    const next = { _id: old._id, ...u };
    if (u._id !== undefined) next._id = u._id;
    return next;
  }
  checkModifier(u);
  const modifier = { ...u };
  if (modifier.$setOnInsert) {
    if (inserting) modifier.$set = { ...(modifier.$set ?? {}), ...modifier.$setOnInsert };
    delete modifier.$setOnInsert;
  }
  const copy = plain(old);
  exactArithmetic(copy, modifier);
  try {
    const changed = Object.keys(modifier).length ? applyUpdate(copy, plain(modifier), plain(arrayFilters ?? [])) : [];
    if (!changed.length && !inserting) return null;
  } catch (e) {
    throw mingoError(e, 'update');
  }
  return retype(copy, old, writtenValues(modifier));
}

/** The document an upsert inserts: the filter's equalities, then the update. */
function upserted(filter, u, arrayFilters) {
  const base = {};
  for (const [k, v] of Object.entries(filter ?? {})) {
    if (k.startsWith('$')) continue;
    if (isDoc(v) && Object.keys(v).some((x) => x.startsWith('$'))) {
      if ('$eq' in v) setPath(base, k, v.$eq);
      continue;
    }
    setPath(base, k, v);
  }
  if (!isModifier(u) && !Array.isArray(u)) {
    return { _id: u._id ?? base._id ?? new ObjectId(), ...u };
  }
  const doc = updated(base, u, arrayFilters, true) ?? base;
  if (doc._id === undefined) return { _id: new ObjectId(), ...doc };
  return doc;
}

function setPath(doc, path, value) {
  const parts = path.split('.');
  let d = doc;
  for (const p of parts.slice(0, -1)) {
    if (!isDoc(d[p])) d[p] = {};
    d = d[p];
  }
  d[parts[parts.length - 1]] = value;
}

function matching(ctx, c, filter, { sort, one } = {}) {
  let cursor = query(filter).find(c.views(ctx.txn));
  if (isDoc(sort) && Object.keys(sort).length) cursor = cursor.sort(plain(sort));
  if (one) cursor = cursor.limit(1);
  try {
    return cursor.all().map((v) => typed(v));
  } catch (e) {
    throw mingoError(e);
  }
}

async function updateCommand(ctx, cmd) {
  const name = collectionName(cmd, 'update');
  const ordered = cmd.ordered !== false;
  const writeErrors = [];
  const upsertedIds = [];
  let n = 0;
  let nModified = 0;
  for (const [index, spec] of (cmd.updates ?? []).entries()) {
    if (writeErrors.length && ordered) break;
    try {
      await statement(ctx, () => {
        if (spec.multi && !isModifier(spec.u) && !Array.isArray(spec.u)) {
          throw new ServerError(9, 'FailedToParse', 'multi update is not supported for replacement-style update');
        }
        const c = writable(ctx, name);
        const targets = matching(ctx, c, spec.q, { sort: spec.sort, one: !spec.multi });
        if (targets.length === 0 && spec.upsert) {
          const doc = upserted(spec.q, spec.u, spec.arrayFilters);
          c.checkFree(doc, undefined, ctx.txn);
          held(ctx, c, c.insert(doc), undefined);
          upsertedIds.push({ index, _id: doc._id });
          ++n;
          return;
        }
        const changes = [];
        for (const old of targets) {
          const next = updated(old, spec.u, spec.arrayFilters, false);
          if (next && !sameDocument(old, next)) {
            c.checkFree(next, keyText(old._id), ctx.txn);
            changes.push([old, next]);
          }
        }
        n += targets.length;
        for (const [old, next] of changes) {
          c.replace(old, next);
          held(ctx, c, next, old);
          ++nModified;
        }
      });
    } catch (e) {
      writeErrors.push(writeErrorOf(e, index));
    }
  }
  ctx.server.counters.update += n;
  const out = { n, nModified };
  if (upsertedIds.length) out.upserted = upsertedIds;
  if (writeErrors.length) out.writeErrors = writeErrors;
  out.ok = 1;
  return out;
}

function sameDocument(a, b) {
  return keyText(a) === keyText(b) && JSON.stringify(Object.keys(a)) === JSON.stringify(Object.keys(b)) && typesOf(a) === typesOf(b);
}

function typesOf(d) {
  return JSON.stringify(d, (_k, v) => (v && typeof v === 'object' && v._bsontype ? v._bsontype : v));
}

async function deleteCommand(ctx, cmd) {
  const name = collectionName(cmd, 'delete');
  const ordered = cmd.ordered !== false;
  const writeErrors = [];
  let n = 0;
  const target = ctx.db.get(name);
  if (target?.isView) throw new ServerError(166, 'CommandNotSupportedOnView', `Namespace ${target.ns} is a view, not a collection`);
  for (const [index, spec] of (cmd.deletes ?? []).entries()) {
    if (writeErrors.length && ordered) break;
    try {
      await statement(ctx, () => {
        const c = ctx.db.get(name);
        if (!c || c.isView) return;
        const limit = int(spec.limit) ?? 0;
        const targets = matching(ctx, c, spec.q, { one: limit === 1 });
        for (const doc of targets) c.checkHeld(keyText(doc._id), ctx.txn);
        for (const doc of targets) {
          c.remove(doc);
          held(ctx, c, undefined, doc);
          ++n;
        }
      });
    } catch (e) {
      writeErrors.push(writeErrorOf(e, index));
    }
  }
  ctx.server.counters.delete += n;
  return writeErrors.length ? { n, writeErrors, ok: 1 } : { n, ok: 1 };
}

async function findAndModify(ctx, cmd) {
  const name = typeof cmd.findAndModify === 'string' ? cmd.findAndModify : collectionName(cmd, 'findandmodify');
  if (!cmd.remove && cmd.update === undefined) {
    throw new ServerError(9, 'FailedToParse', 'Either an update or remove=true must be specified');
  }
  return statement(ctx, () => {
    const c = writable(ctx, name);
    const [old] = matching(ctx, c, cmd.query, { sort: cmd.sort, one: true });
    const shape = (doc) => (doc && isDoc(cmd.fields) && Object.keys(cmd.fields).length ? project([view(doc)], cmd.fields)[0] : doc ?? null);
    if (cmd.remove) {
      if (old) {
        c.checkHeld(keyText(old._id), ctx.txn);
        c.remove(old);
        held(ctx, c, undefined, old);
      }
      return { lastErrorObject: { n: old ? 1 : 0 }, value: shape(old), ok: 1 };
    }
    if (!old) {
      if (!cmd.upsert) return { lastErrorObject: { n: 0, updatedExisting: false }, value: null, ok: 1 };
      const doc = upserted(cmd.query, cmd.update, cmd.arrayFilters);
      c.checkFree(doc, undefined, ctx.txn);
      held(ctx, c, c.insert(doc), undefined);
      return { lastErrorObject: { n: 1, updatedExisting: false, upserted: doc._id }, value: cmd.new ? shape(doc) : null, ok: 1 };
    }
    const next = updated(old, cmd.update, cmd.arrayFilters, false) ?? old;
    if (next !== old) {
      c.checkFree(next, keyText(old._id), ctx.txn);
      c.replace(old, next);
      held(ctx, c, next, old);
    }
    return { lastErrorObject: { n: 1, updatedExisting: true }, value: shape(cmd.new ? next : old), ok: 1 };
  });
}

// ---------------------------------------------------------------------------
// Catalog.

function listDatabases(ctx, cmd) {
  let dbs = ctx.server.store.listed().map((d) => {
    let size = 0;
    for (const c of d.collections.values()) size += c.dataSize();
    return { name: d.name, sizeOnDisk: Long.fromNumber(Math.max(size, 8192)), empty: false };
  });
  if (isDoc(cmd.filter)) dbs = query(cmd.filter).find(dbs).all();
  if (cmd.nameOnly) return { databases: dbs.map((d) => ({ name: d.name })), ok: 1 };
  const total = dbs.reduce((s, d) => s + d.sizeOnDisk.toNumber(), 0);
  return { databases: dbs, totalSize: Long.fromNumber(total), totalSizeMb: Long.fromNumber(Math.floor(total / 1048576)), ok: 1 };
}

function collectionInfo(c) {
  if (c.isView) {
    return { name: c.name, type: 'view', options: { viewOn: c.options.viewOn, pipeline: c.options.pipeline ?? [] }, info: { readOnly: true } };
  }
  const options = { ...c.options };
  return { name: c.name, type: 'collection', options, info: { readOnly: false, uuid: c.uuid }, idIndex: { v: 2, key: { _id: 1 }, name: '_id_' } };
}

function listCollections(ctx, cmd) {
  let infos = [...ctx.db.collections.values()].map(collectionInfo);
  if (isDoc(cmd.filter)) infos = query(cmd.filter).find(infos).all();
  if (cmd.nameOnly) infos = infos.map((i) => ({ name: i.name, type: i.type }));
  return cursorReply(ctx, `${ctx.db.name}.$cmd.listCollections`, infos, int(cmd.cursor?.batchSize) ?? FIRST_BATCH);
}

function existing(ctx, name) {
  const c = ctx.db.get(name);
  if (!c) throw new ServerError(26, 'NamespaceNotFound', `ns does not exist: ${ctx.db.name}.${name}`);
  return c;
}

function listIndexes(ctx, cmd) {
  const c = existing(ctx, collectionName(cmd, 'listIndexes'));
  return cursorReply(ctx, `${c.ns}.$cmd.listIndexes`, c.indexes, int(cmd.cursor?.batchSize) ?? FIRST_BATCH);
}

const INDEX_OPTIONS = ['unique', 'sparse', 'partialFilterExpression', 'expireAfterSeconds', 'hidden', 'collation', 'weights', 'default_language', 'textIndexVersion', '2dsphereIndexVersion'];

function createIndexes(ctx, cmd) {
  const name = collectionName(cmd, 'createIndexes');
  if (!Array.isArray(cmd.indexes) || cmd.indexes.length === 0) {
    throw new ServerError(2, 'BadValue', 'Must specify at least one index to create');
  }
  const found = ctx.db.get(name);
  // Inside a transaction only a collection it made takes new indexes.
  if (ctx.txn && found && !ctx.txn.created.has(found)) {
    throw new ServerError(263, 'OperationNotSupportedInTransaction', `Cannot create new indexes on existing collection ${found.ns} in a multi-document transaction.`);
  }
  const created = !found;
  const c = writable(ctx, name);
  const before = c.indexes.length;
  let note;
  for (const spec of cmd.indexes) {
    if (!isDoc(spec.key) || Object.keys(spec.key).length === 0) {
      throw new ServerError(67, 'CannotCreateIndex', "The 'key' field is a required property of an index specification");
    }
    const indexName = typeof spec.name === 'string' ? spec.name : defaultIndexName(spec.key);
    const sameKey = c.indexes.find((i) => keyText(i.key) === keyText(spec.key));
    const sameName = c.indexes.find((i) => i.name === indexName);
    if (sameName && keyText(sameName.key) !== keyText(spec.key)) {
      throw new ServerError(86, 'IndexKeySpecsConflict', `An existing index has the same name as the requested index. When index names are not specified, they are auto generated and can cause conflicts. Please refer to our documentation. Requested index: ${JSON.stringify(plain(spec))}, existing index: ${JSON.stringify(plain(sameName))}`);
    }
    if (sameKey && sameKey.name !== indexName) {
      throw new ServerError(85, 'IndexOptionsConflict', `Index already exists with a different name: ${sameKey.name}`);
    }
    if (sameKey) {
      note = 'all indexes already exist';
      continue;
    }
    const index = { v: 2, key: spec.key, name: indexName };
    for (const o of INDEX_OPTIONS) if (spec[o] !== undefined) index[o] = spec[o];
    c.addIndex(index);
  }
  const out = { numIndexesBefore: before, numIndexesAfter: c.indexes.length };
  if (note) out.note = note;
  else out.createdCollectionAutomatically = created;
  out.ok = 1;
  return out;
}

function dropIndexes(ctx, cmd) {
  const c = existing(ctx, collectionName(cmd, 'dropIndexes'));
  const was = c.indexes.length;
  const wanted = cmd.index;
  let names;
  if (wanted === '*') {
    names = c.indexes.filter((i) => i.name !== '_id_').map((i) => i.name);
  } else if (typeof wanted === 'string' || Array.isArray(wanted)) {
    names = typeof wanted === 'string' ? [wanted] : wanted;
    for (const n of names) {
      if (n === '_id_') throw new ServerError(72, 'InvalidOptions', 'cannot drop _id index');
      if (!c.indexes.some((i) => i.name === n)) throw new ServerError(27, 'IndexNotFound', `index not found with name [${n}]`);
    }
  } else if (isDoc(wanted)) {
    const found = c.indexes.find((i) => keyText(i.key) === keyText(wanted));
    if (!found) throw new ServerError(27, 'IndexNotFound', `can't find index with key: ${JSON.stringify(plain(wanted))}`);
    if (found.name === '_id_') throw new ServerError(72, 'InvalidOptions', 'cannot drop _id index');
    names = [found.name];
  } else {
    throw new ServerError(14, 'TypeMismatch', "BSON field 'dropIndexes.index' is the wrong type");
  }
  for (const n of names) c.dropIndex(n);
  return { nIndexesWas: was, ok: 1 };
}

const CREATE_OPTIONS = ['capped', 'size', 'max', 'validator', 'validationLevel', 'validationAction', 'viewOn', 'pipeline', 'collation', 'timeseries', 'expireAfterSeconds', 'clusteredIndex', 'changeStreamPreAndPostImages'];

function create(ctx, cmd) {
  const name = collectionName(cmd, 'create');
  const options = {};
  for (const o of CREATE_OPTIONS) if (cmd[o] !== undefined) options[o] = cmd[o];
  checkValidationOptions(options);
  if (options.viewOn !== undefined) {
    if (typeof options.viewOn !== 'string' || options.viewOn === '') throw new ServerError(2, 'BadValue', "'viewOn' must be a non-empty string");
    if (options.pipeline !== undefined && !Array.isArray(options.pipeline)) throw new ServerError(14, 'TypeMismatch', "'pipeline' must be an array");
    options.pipeline = options.pipeline ?? [];
  }
  if (options.validator !== undefined) query(options.validator);
  const c = ctx.db.create(name, options);
  if (ctx.txn) ctx.txn.created.add(c);
  return { ok: 1 };
}

function checkValidationOptions(options) {
  if (options.validationLevel !== undefined && !['off', 'strict', 'moderate'].includes(options.validationLevel)) {
    throw new ServerError(2, 'BadValue', `Enumeration value '${options.validationLevel}' for field 'validationLevel' is not a valid value.`);
  }
  if (options.validationAction !== undefined && !['error', 'warn'].includes(options.validationAction)) {
    throw new ServerError(2, 'BadValue', `Enumeration value '${options.validationAction}' for field 'validationAction' is not a valid value.`);
  }
}

function collMod(ctx, cmd) {
  const c = existing(ctx, collectionName(cmd, 'collMod'));
  const changes = {};
  for (const o of ['validator', 'validationLevel', 'validationAction', 'viewOn', 'pipeline', 'expireAfterSeconds', 'changeStreamPreAndPostImages']) {
    if (cmd[o] !== undefined) changes[o] = cmd[o];
  }
  checkValidationOptions(changes);
  if ((changes.viewOn !== undefined || changes.pipeline !== undefined) && !c.isView) {
    throw new ServerError(72, 'InvalidOptions', `option not supported on a collection: ${changes.viewOn !== undefined ? 'viewOn' : 'pipeline'}`);
  }
  if (changes.validator !== undefined) {
    if (c.isView) throw new ServerError(72, 'InvalidOptions', 'option not supported on a view: validator');
    query(changes.validator);
  }
  const out = { ok: 1 };
  if (isDoc(cmd.index)) {
    const spec = cmd.index;
    const index = c.indexes.find((i) => (spec.name ? i.name === spec.name : keyText(i.key) === keyText(spec.keyPattern)));
    if (!index) throw new ServerError(27, 'IndexNotFound', `cannot find index ${JSON.stringify(plain(spec.name ?? spec.keyPattern))} for ns ${c.ns}`);
    if (spec.hidden !== undefined) {
      out.hidden_old = !!index.hidden;
      out.hidden_new = !!spec.hidden;
      if (spec.hidden) index.hidden = true;
      else delete index.hidden;
    }
    if (spec.expireAfterSeconds !== undefined) index.expireAfterSeconds = spec.expireAfterSeconds;
  }
  Object.assign(c.options, changes);
  ctx.server.store.changed();
  return out;
}

function drop(ctx, cmd) {
  const name = collectionName(cmd, 'drop');
  const c = ctx.db.get(name);
  // Since 7.0 dropping a collection that is not there succeeds.
  if (!c) return { ok: 1 };
  const nIndexesWas = c.indexes.length;
  ctx.db.drop(name);
  return { nIndexesWas, ns: c.ns, ok: 1 };
}

function dropDatabase(ctx) {
  for (const name of [...ctx.db.collections.keys()]) ctx.db.drop(name);
  return { dropped: ctx.db.name, ok: 1 };
}

function renameCollection(ctx, cmd) {
  if (ctx.db.name !== 'admin') throw new ServerError(13, 'Unauthorized', 'renameCollection may only be run against the admin database.');
  const [fromDb, ...fromRest] = String(cmd.renameCollection).split('.');
  const [toDb, ...toRest] = String(cmd.to).split('.');
  const from = ctx.server.store.db(fromDb);
  const c = from.get(fromRest.join('.'));
  if (!c) throw new ServerError(26, 'NamespaceNotFound', 'Source collection does not exist');
  const to = ctx.server.store.db(toDb);
  const toName = toRest.join('.');
  if (to.get(toName)) {
    if (!cmd.dropTarget) throw new ServerError(48, 'NamespaceExists', 'Target namespace exists');
    to.drop(toName);
  }
  from.drop(c.name);
  c.db = to;
  c.name = toName;
  to.collections.set(toName, c);
  ctx.server.store.changed();
  return { ok: 1 };
}

// ---------------------------------------------------------------------------
// Statistics and plans.

function storageStats(c) {
  const size = c ? c.dataSize() : 0;
  const count = c ? c.committedCount() : 0;
  const indexSizes = {};
  let totalIndexSize = 0;
  for (const i of c?.indexes ?? []) {
    const s = 4096 + count * 16;
    indexSizes[i.name] = s;
    totalIndexSize += s;
  }
  const storageSize = 4096 + Math.ceil(size / 4096) * 4096;
  return {
    size,
    count,
    avgObjSize: count ? Math.floor(size / count) : 0,
    storageSize,
    freeStorageSize: 0,
    capped: !!c?.options.capped,
    nindexes: c?.indexes.length ?? 0,
    indexSizes,
    totalIndexSize,
    totalSize: storageSize + totalIndexSize,
  };
}

function collStatsStage(ctx, name, spec) {
  const c = ctx.db.get(name);
  if (!c) throw new ServerError(26, 'NamespaceNotFound', `Unable to retrieve storageStats in $collStats stage :: caused by :: Collection [${ctx.db.name}.${name}] not found.`);
  const out = { ns: c.ns, host: ctx.server.hostName, localTime: new Date() };
  if (spec?.storageStats) out.storageStats = storageStats(c);
  if (spec?.count) out.count = c.committedCount();
  return out;
}

function collStats(ctx, cmd) {
  const name = collectionName(cmd, 'collStats');
  const c = ctx.db.get(name);
  if (!c) throw new ServerError(26, 'NamespaceNotFound', `Collection [${ctx.db.name}.${name}] not found.`);
  return { ns: c.ns, ...storageStats(c), ok: 1 };
}

function dbStats(ctx) {
  let objects = 0;
  let dataSize = 0;
  let storageSize = 0;
  let indexes = 0;
  let indexSize = 0;
  let collections = 0;
  let views = 0;
  for (const c of ctx.db.collections.values()) {
    if (c.isView) {
      ++views;
      continue;
    }
    ++collections;
    const s = storageStats(c);
    objects += s.count;
    dataSize += s.size;
    storageSize += s.storageSize;
    indexes += s.nindexes;
    indexSize += s.totalIndexSize;
  }
  return {
    db: ctx.db.name,
    collections,
    views,
    objects,
    avgObjSize: objects ? dataSize / objects : 0,
    dataSize,
    storageSize,
    indexes,
    indexSize,
    totalSize: storageSize + indexSize,
    scaleFactor: 1,
    ok: 1,
  };
}

/** The index a filter or sort can use: the first whose leading field the filter bounds (or the sort names). */
function chooseIndex(c, filter, sort) {
  if (!c || c.isView) return undefined;
  const bounded = new Set();
  const collect = (f) => {
    if (!isDoc(f)) return;
    for (const [k, v] of Object.entries(f)) {
      if (k === '$and' && Array.isArray(v)) v.forEach(collect);
      if (k.startsWith('$')) continue;
      if (isDoc(v) && Object.keys(v).some((o) => o.startsWith('$'))) {
        const ops = Object.keys(v);
        if (ops.some((o) => ['$eq', '$gt', '$gte', '$lt', '$lte', '$in'].includes(o))) bounded.add(k);
        else if (ops.includes('$regex') && /^\^[\w ]/.test(String(v.$regex))) bounded.add(k);
      } else if (!(v instanceof RegExp) || /^\^[\w ]/.test(v.source)) {
        bounded.add(k);
      }
    }
  };
  collect(filter);
  const usable = c.indexes.filter((i) => !i.hidden && !i.partialFilterExpression && !i.sparse);
  const lead = (i) => Object.keys(i.key)[0];
  const byFilter = usable.find((i) => bounded.has(lead(i)) && lead(i) === '_id') ?? usable.find((i) => bounded.has(lead(i)));
  if (byFilter) return { index: byFilter, bySort: false };
  if (isDoc(sort) && Object.keys(sort).length) {
    const first = Object.keys(sort)[0];
    const bySort = usable.find((i) => lead(i) === first);
    if (bySort) return { index: bySort, bySort: true, direction: plain(sort[first]) * plain(bySort.key[first]) < 0 ? 'backward' : 'forward' };
  }
  return undefined;
}

function plan(c, { filter, sort, skip, limit, projection }, stats) {
  const chosen = chooseIndex(c, filter, sort);
  const filterEmpty = !isDoc(filter) || Object.keys(filter).length === 0;
  let stage;
  if (chosen) {
    stage = {
      stage: 'FETCH',
      ...(filterEmpty ? {} : { filter: plain(filter) }),
      inputStage: {
        stage: 'IXSCAN',
        keyPattern: chosen.index.key,
        indexName: chosen.index.name,
        isMultiKey: false,
        isUnique: !!chosen.index.unique || chosen.index.name === '_id_',
        isSparse: false,
        isPartial: false,
        indexVersion: 2,
        direction: chosen.direction ?? 'forward',
      },
    };
  } else {
    stage = { stage: 'COLLSCAN', ...(filterEmpty ? {} : { filter: plain(filter) }), direction: 'forward' };
  }
  if (stats) {
    const scanned = c && !c.isView ? c.docs.size : 0;
    const node = chosen ? stage.inputStage : stage;
    Object.assign(stage, { nReturned: stats.nReturned, executionTimeMillisEstimate: 0, docsExamined: chosen ? stats.nMatched : scanned });
    if (chosen) Object.assign(node, { nReturned: stats.nMatched, executionTimeMillisEstimate: 0, keysExamined: stats.nMatched });
  }
  if (isDoc(sort) && Object.keys(sort).length && !chosen?.bySort) {
    stage = { stage: 'SORT', sortPattern: sort, memLimit: 104857600, type: 'simple', inputStage: stage };
  }
  if (skip) stage = { stage: 'SKIP', skipAmount: skip, inputStage: stage };
  if (limit) stage = { stage: 'LIMIT', limitAmount: limit, inputStage: stage };
  if (isDoc(projection) && Object.keys(projection).length) stage = { stage: 'PROJECTION_SIMPLE', transformBy: projection, inputStage: stage };
  if (stats) {
    for (let s = stage; s; s = s.inputStage) {
      if (s.nReturned === undefined) Object.assign(s, { nReturned: stats.nReturned, executionTimeMillisEstimate: 0 });
    }
  }
  return { plan: stage, chosen };
}

function explainFind(ctx, inner, verbosity) {
  const name = collectionName(inner, Object.keys(inner)[0]);
  const c = ctx.db.get(name);
  const filter = inner.filter ?? inner.query ?? {};
  const shape = { filter, sort: inner.sort, skip: int(inner.skip), limit: Math.abs(int(inner.limit) ?? 0), projection: inner.projection };
  let stats;
  if (verbosity !== 'queryPlanner') {
    const nMatched = query(filter).find(sourceViews(ctx, ctx.db, name)).all().length;
    const nReturned = inner.count !== undefined ? nMatched : findViews(ctx, ctx.db, name, inner).length;
    stats = { nMatched, nReturned };
  }
  const { plan: winningPlan, chosen } = plan(c, shape, stats);
  const out = {
    queryPlanner: {
      namespace: `${ctx.db.name}.${name}`,
      indexFilterSet: false,
      parsedQuery: plain(filter),
      maxIndexedOrSolutionsReached: false,
      maxIndexedAndSolutionsReached: false,
      maxScansToExplodeReached: false,
      winningPlan: inner.count !== undefined ? { stage: 'COUNT', inputStage: winningPlan } : winningPlan,
      rejectedPlans: [],
    },
  };
  if (stats) {
    out.executionStats = {
      executionSuccess: true,
      nReturned: stats.nReturned,
      executionTimeMillis: 0,
      totalKeysExamined: chosen ? stats.nMatched : 0,
      totalDocsExamined: chosen ? stats.nMatched : c && !c.isView ? c.docs.size : 0,
      executionStages: winningPlan,
    };
  }
  return out;
}

function explain(ctx, cmd) {
  const inner = cmd.explain;
  if (!isDoc(inner)) throw new ServerError(14, 'TypeMismatch', 'explain command requires a nested object');
  const verbosity = cmd.verbosity ?? 'allPlansExecution';
  const kind = Object.keys(inner)[0];
  const common = {
    command: { ...inner, $db: ctx.db.name },
    serverInfo: { host: ctx.server.hostName, port: ctx.server.port, version: ctx.server.version, gitVersion: 'fake' },
    serverParameters: { internalQueryFacetBufferSizeBytes: 104857600, internalQueryMaxBlockingSortMemoryUsageBytes: 104857600 },
  };
  if (kind === 'find' || kind === 'count') {
    return { explainVersion: '1', ...explainFind(ctx, kind === 'count' ? { find: inner.count, filter: inner.query, count: true } : inner, verbosity), ...common, ok: 1 };
  }
  if (kind === 'aggregate') {
    const pipeline = inner.pipeline ?? [];
    const name = inner.aggregate;
    if (typeof name !== 'string') throw new ServerError(2, 'BadValue', 'explain of a collectionless aggregate is not supported');
    // Leading $match, $sort, $skip and $limit stages run in the query layer.
    const pushed = { filter: {}, sort: undefined, skip: undefined, limit: undefined };
    let i = 0;
    for (; i < pipeline.length; ++i) {
      const [k] = Object.keys(pipeline[i]);
      const v = pipeline[i][k];
      if (k === '$match' && !pushed.sort && !pushed.skip && !pushed.limit) pushed.filter = Object.keys(pushed.filter).length ? { $and: [pushed.filter, v] } : v;
      else if (k === '$sort' && !pushed.sort && !pushed.skip && !pushed.limit) pushed.sort = v;
      else if (k === '$skip' && !pushed.limit) pushed.skip = int(v);
      else if (k === '$limit') pushed.limit = int(v);
      else break;
    }
    const planned = explainFind(ctx, { find: name, filter: pushed.filter, sort: pushed.sort, skip: pushed.skip, limit: pushed.limit }, verbosity);
    if (i === pipeline.length) return { explainVersion: '1', ...planned, ...common, ok: 1 };
    const stages = [{ $cursor: planned }, ...pipeline.slice(i).map((s) => ({ ...s, nReturned: Long.ZERO, executionTimeMillisEstimate: Long.ZERO }))];
    return { explainVersion: '1', stages, ...common, ok: 1 };
  }
  if (kind === 'distinct') {
    return { explainVersion: '1', ...explainFind(ctx, { find: inner.distinct, filter: inner.query ?? {} }, verbosity), ...common, ok: 1 };
  }
  throw new ServerError(59, 'CommandNotFound', `Explain failed due to unknown command: ${kind}`);
}

// ---------------------------------------------------------------------------
// Server.

function buildInfo(ctx) {
  const parts = ctx.server.version.split(/[.-]/).map(Number).filter((n) => !Number.isNaN(n));
  while (parts.length < 4) parts.push(0);
  return {
    version: ctx.server.version,
    gitVersion: 'fake',
    modules: [],
    allocator: 'system',
    javascriptEngine: 'none',
    sysInfo: 'deprecated',
    versionArray: parts.slice(0, 4).map((n) => new Int32(n)),
    bits: 64,
    debug: false,
    maxBsonObjectSize: 16 * 1024 * 1024,
    storageEngines: ['inMemory'],
    ok: 1,
  };
}

function serverStatus(ctx) {
  const s = ctx.server;
  const uptimeMs = Date.now() - s.started.getTime();
  const mem = process.memoryUsage();
  return {
    host: s.hostName,
    version: s.version,
    process: 'mongod',
    pid: Long.fromNumber(process.pid),
    uptime: new Double(uptimeMs / 1000),
    uptimeMillis: Long.fromNumber(uptimeMs),
    uptimeEstimate: Long.fromNumber(Math.floor(uptimeMs / 1000)),
    localTime: new Date(),
    connections: { current: s.connections.size, available: 838860 - s.connections.size, totalCreated: s.totalConnections, active: s.activeOps.size },
    opcounters: {
      insert: Long.fromNumber(s.counters.insert),
      query: Long.fromNumber(s.counters.query),
      update: Long.fromNumber(s.counters.update),
      delete: Long.fromNumber(s.counters.delete),
      getmore: Long.fromNumber(s.counters.getmore),
      command: Long.fromNumber(s.counters.command),
    },
    mem: { bits: 64, resident: Math.round(mem.rss / 1048576), virtual: Math.round((mem.rss + mem.external) / 1048576), supported: true },
    network: { bytesIn: Long.fromNumber(s.bytesIn), bytesOut: Long.fromNumber(s.bytesOut), numRequests: Long.fromNumber(s.requests) },
    storageEngine: { name: 'inMemory', supportsCommittedReads: true, persistent: !!s.store.file },
    ...(s.replSet ? { repl: replInfo(ctx) } : {}),
    ok: 1,
  };
}

function replInfo(ctx) {
  const me = `${ctx.server.advertisedHost}:${ctx.server.port}`;
  return { setName: ctx.server.replSet, setVersion: 1, isWritablePrimary: true, secondary: false, primary: me, me, hosts: [me] };
}

function hello(ctx, cmd, legacyName) {
  const s = ctx.server;
  const out = {
    helloOk: true,
    [legacyName ? 'ismaster' : 'isWritablePrimary']: true,
    ...(s.replSet ? { ...replInfo(ctx), electionId: new ObjectId('7fffffff0000000000000001'), lastWrite: { opTime: { ts: new Timestamp({ t: Math.floor(Date.now() / 1000), i: 1 }), t: Long.ONE }, lastWriteDate: new Date() } } : {}),
    maxBsonObjectSize: 16 * 1024 * 1024,
    maxMessageSizeBytes: 48_000_000,
    maxWriteBatchSize: 100000,
    localTime: new Date(),
    logicalSessionTimeoutMinutes: 30,
    connectionId: ctx.conn.id,
    minWireVersion: 0,
    maxWireVersion: 17,
    readOnly: false,
  };
  if (typeof cmd.saslSupportedMechs === 'string') out.saslSupportedMechs = ['SCRAM-SHA-256'];
  if (isDoc(cmd.speculativeAuthenticate) && cmd.speculativeAuthenticate.mechanism === 'SCRAM-SHA-256') {
    const first = ctx.server.saslStart(ctx, cmd.speculativeAuthenticate);
    if (first.ok === 1) {
      delete first.ok;
      out.speculativeAuthenticate = first;
    }
  }
  out.ok = 1;
  return out;
}

function connectionStatus(ctx) {
  const user = ctx.conn.authenticated && ctx.server.user ? [{ user: ctx.server.user.user, db: 'admin' }] : [];
  return {
    authInfo: {
      authenticatedUsers: user,
      authenticatedUserRoles: user.length ? [{ role: 'root', db: 'admin' }] : [],
    },
    ok: 1,
  };
}

const PARAMETERS = () => ({
  featureCompatibilityVersion: { version: '7.0' },
  authenticationMechanisms: ['SCRAM-SHA-256'],
  maxBSONDepth: 200,
  cursorTimeoutMillis: Long.fromNumber(600000),
  internalQueryMaxBlockingSortMemoryUsageBytes: 104857600,
  logLevel: 0,
  transactionLifetimeLimitSeconds: 60,
});

function getParameter(ctx, cmd) {
  const all = PARAMETERS();
  if (cmd.getParameter === '*' || (isDoc(cmd.getParameter) && cmd.getParameter.allParameters)) return { ...all, ok: 1 };
  const out = {};
  for (const k of Object.keys(cmd).slice(1)) {
    if (k.startsWith('$') || ['lsid', 'comment'].includes(k)) continue;
    if (!(k in all)) throw new ServerError(72, 'InvalidOptions', 'no option found to get');
    out[k] = all[k];
  }
  return { ...out, ok: 1 };
}

function replSetGetStatus(ctx) {
  if (!ctx.server.replSet) throw new ServerError(76, 'NoReplicationEnabled', 'not running with --replSet');
  const now = new Date();
  return {
    set: ctx.server.replSet,
    date: now,
    myState: 1,
    term: Long.ONE,
    members: [{ _id: 0, name: `${ctx.server.advertisedHost}:${ctx.server.port}`, health: 1, state: 1, stateStr: 'PRIMARY', uptime: Math.floor((now - ctx.server.started) / 1000), optimeDate: now, self: true }],
    ok: 1,
  };
}

function killOp(ctx, cmd) {
  if (ctx.db.name !== 'admin') throw new ServerError(13, 'Unauthorized', 'killOp may only be run against the admin database.');
  const id = Number(plain(cmd.op));
  if (!Number.isFinite(id)) throw new ServerError(14, 'TypeMismatch', "Did not provide \"op\" field");
  ctx.server.killOp(id);
  return { info: 'attempting to kill op', ok: 1 };
}

function currentOpCommand(ctx, cmd) {
  if (ctx.db.name !== 'admin') throw new ServerError(13, 'Unauthorized', 'currentOp may only be run against the admin database.');
  const filter = {};
  for (const [k, v] of Object.entries(cmd)) {
    if (['currentOp', '$all', '$ownOps', 'lsid', '$db', '$clusterTime', 'comment', '$readPreference'].includes(k)) continue;
    filter[k] = v;
  }
  const ops = ctx.server.currentOps(ctx, { allUsers: true, idleConnections: cmd.$all === true });
  const inprog = Object.keys(filter).length ? query(filter).find(ops.map(view)).all().map(typed) : ops;
  return { inprog, ok: 1 };
}

function validate(ctx, cmd) {
  const c = existing(ctx, collectionName(cmd, 'validate'));
  if (c.isView) throw new ServerError(166, 'CommandNotSupportedOnView', `Namespace ${c.ns} is a view, not a collection`);
  const keysPerIndex = Object.fromEntries(c.indexes.map((i) => [i.name, c.docs.size]));
  return {
    ns: c.ns,
    uuid: c.uuid,
    nInvalidDocuments: 0,
    nNonCompliantDocuments: 0,
    nrecords: c.docs.size,
    nIndexes: c.indexes.length,
    keysPerIndex,
    indexDetails: Object.fromEntries(c.indexes.map((i) => [i.name, { valid: true }])),
    valid: true,
    repaired: false,
    warnings: [],
    errors: [],
    extraIndexEntries: [],
    missingIndexEntries: [],
    corruptRecords: [],
    ok: 1,
  };
}

function dataSize(ctx, cmd) {
  const [dbName, ...rest] = String(cmd.dataSize).split('.');
  const c = ctx.server.store.db(dbName).get(rest.join('.'));
  const s = storageStats(c);
  return { size: s.size, numObjects: s.count, millis: 0, ok: 1 };
}

function theUser(ctx) {
  const u = ctx.server.user;
  if (!u) return [];
  return [{ _id: `admin.${u.user}`, userId: new ObjectId('000000000000000000000001'), user: u.user, db: 'admin', roles: [{ role: 'root', db: 'admin' }], mechanisms: ['SCRAM-SHA-256'] }];
}

function usersInfo(ctx, cmd) {
  const wanted = cmd.usersInfo;
  let users = ctx.db.name === 'admin' ? theUser(ctx) : [];
  if (typeof wanted === 'string') users = users.filter((u) => u.user === wanted);
  else if (isDoc(wanted) && wanted.user !== undefined) users = theUser(ctx).filter((u) => u.user === wanted.user && u.db === (wanted.db ?? ctx.db.name));
  return { users, ok: 1 };
}

function rolesInfo(ctx, cmd) {
  const builtin = ['read', 'readWrite', 'dbAdmin', 'dbOwner', 'userAdmin'];
  const adminOnly = ['root', 'clusterAdmin', 'readAnyDatabase', 'readWriteAnyDatabase', 'userAdminAnyDatabase', 'dbAdminAnyDatabase'];
  const names = cmd.showBuiltinRoles ? [...builtin, ...(ctx.db.name === 'admin' ? adminOnly : [])] : [];
  const roles = names.map((role) => ({ role, db: ctx.db.name, isBuiltin: true, roles: [], inheritedRoles: [] }));
  return { roles, ok: 1 };
}

// An ended session's open transaction is aborted.
function endSessions(ctx, sessions) {
  for (const lsid of Array.isArray(sessions) ? sessions : []) ctx.server.endSessionTransactions?.(sessionText(lsid));
  return { ok: 1 };
}

export const COMMANDS = {
  validate,
  dataSize,
  datasize: dataSize,
  usersInfo,
  rolesInfo,
  find,
  getMore,
  killCursors,
  count,
  distinct,
  aggregate,
  insert,
  update: updateCommand,
  delete: deleteCommand,
  findAndModify,
  findandmodify: findAndModify,
  listDatabases,
  listCollections,
  listIndexes,
  createIndexes,
  dropIndexes,
  deleteIndexes: dropIndexes,
  create,
  collMod,
  drop,
  dropDatabase,
  renameCollection,
  collStats,
  dbStats,
  explain,
  buildInfo,
  buildinfo: buildInfo,
  serverStatus,
  hello: (ctx, cmd) => hello(ctx, cmd, false),
  isMaster: (ctx, cmd) => hello(ctx, cmd, true),
  ismaster: (ctx, cmd) => hello(ctx, cmd, true),
  connectionStatus,
  getParameter,
  replSetGetStatus,
  killOp,
  currentOp: currentOpCommand,
  ping: () => ({ ok: 1 }),
  endSessions: (ctx, cmd) => endSessions(ctx, cmd.endSessions),
  killSessions: (ctx, cmd) => endSessions(ctx, cmd.killSessions),
  whatsmyuri: (ctx) => ({ you: ctx.conn.remote, ok: 1 }),
  hostInfo: (ctx) => ({ system: { currentTime: new Date(), hostname: ctx.server.hostName, cpuAddrSize: 64, memSizeMB: Long.fromNumber(Math.round(os.totalmem() / 1048576)), numCores: os.cpus().length, cpuArch: os.arch() }, os: { type: 'Linux', name: 'fake' }, extra: {}, ok: 1 }),
  getLog: (ctx, cmd) => (cmd.getLog === '*' ? { names: ['global', 'startupWarnings'], ok: 1 } : { totalLinesWritten: 0, log: [], ok: 1 }),
};

// The commands a multi-document transaction may run; any other is refused in one.
export const IN_TRANSACTION = new Set(['find', 'getMore', 'killCursors', 'insert', 'update', 'delete', 'findAndModify', 'findandmodify', 'aggregate', 'distinct', 'create', 'createIndexes']);

// Commands that need no sign-in, as on a real server.
export const OPEN_COMMANDS = new Set(['hello', 'isMaster', 'ismaster', 'saslStart', 'saslContinue', 'ping', 'buildInfo', 'buildinfo', 'endSessions', 'getnonce']);

// Commands that read or write a collection (for the counters and $currentOp's op).
export const READS = new Set(['find', 'count', 'distinct', 'aggregate']);
export const WRITES = new Set(['insert', 'update', 'delete', 'findAndModify', 'findandmodify']);
