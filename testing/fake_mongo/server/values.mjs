// Stored documents keep the BSON types they were written in (Int32, Double,
// Long, Decimal128 as bson's classes). The query language (mingo) works on
// plain JavaScript numbers, so queries run on a plain view of each document that
// points back at the stored one; results that are stored documents are answered
// as stored, and values an operation made get BSON's usual number types. A Long
// beyond a double's exact integers (2^53) is viewed as a BigInt, so that two
// such Longs that round to the same double stay two values.
import { Decimal128, Double, Int32, Long } from 'bson';
import { Query } from 'mingo';

export const ORIGIN = Symbol('stored document');

// mingo writes its query into the text of an assertion it builds eagerly, and
// JSON has no BigInt; the key texts below tell a BigInt apart themselves.
if (!Object.hasOwn(BigInt.prototype, 'toJSON')) {
  Object.defineProperty(BigInt.prototype, 'toJSON', { value() { return this.toString(); }, configurable: true });
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && (v.constructor === Object || v.constructor === undefined);

export function plain(v) {
  if (v === null || typeof v !== 'object') return v;
  if (Array.isArray(v)) return v.map(plain);
  switch (v._bsontype) {
    case 'Int32':
    case 'Double':
      return v.value;
    case 'Long': {
      const n = v.toNumber();
      return Number.isSafeInteger(n) ? n : v.toBigInt();
    }
    case 'Decimal128':
      return Number(v.toString());
    case undefined:
      break;
    default:
      return v;
  }
  if (!isPlainObject(v)) return v;
  const out = {};
  for (const k of Object.keys(v)) out[k] = plain(v[k]);
  return out;
}

/** The plain view of a stored document, pointing back at it. */
export function view(doc) {
  const v = plain(doc);
  Object.defineProperty(v, ORIGIN, { value: doc, enumerable: false });
  return v;
}

/** A query result made stored again: stored documents as they are stored. */
export function typed(v) {
  if (v === null || typeof v !== 'object') return v;
  if (v[ORIGIN]) return v[ORIGIN];
  if (Array.isArray(v)) return v.map(typed);
  if (!isPlainObject(v)) return v;
  const out = {};
  for (const k of Object.keys(v)) out[k] = typed(v[k]);
  return out;
}

export function sameValue(a, b) {
  const pa = plain(a);
  const pb = plain(b);
  if (typeof pa === 'bigint' || typeof pb === 'bigint') return exactInteger(pa) !== undefined && exactInteger(pa) === exactInteger(pb);
  // mingo's own equality, through a query, so that numbers of any type and
  // ObjectIds compare as MongoDB compares them.
  return new Query({ v: { $eq: plain(b) } }).test({ v: plain(a) }) &&
    new Query({ v: { $eq: plain(a) } }).test({ v: plain(b) });
}

function sameNumberType(n, old) {
  switch (old?._bsontype) {
    case 'Double':
      return new Double(n);
    case 'Long':
      return Number.isInteger(n) ? Long.fromNumber(n) : new Double(n);
    case 'Decimal128':
      return Decimal128.fromString(String(n));
    case 'Int32':
      return Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 ? new Int32(n) : Number.isInteger(n) ? Long.fromNumber(n) : new Double(n);
    default:
      return n;
  }
}

/**
 * The stored form of `next` (a plain document an update or projection made
 * from `old`): every value still equal to the old one at its path keeps the old
 * one's type, a number changed in place keeps its number type, and a value the
 * operation wrote (`written`, by dotted path) keeps the type it was written in.
 */
export function retype(next, old, written = new Map(), path = '') {
  if (written.has(path)) {
    const w = written.get(path);
    if (sameValue(w, next) && plainTypeMatches(w, next)) return w;
  }
  if (old !== undefined && plainTypeMatches(old, next) && deepSame(old, next)) return old;
  if (typeof next === 'number') return sameNumberType(next, old);
  if (Array.isArray(next)) {
    const pushed = written.get(`${path}.$push`) ?? [];
    return next.map((v, i) => {
      const before = Array.isArray(old) ? old[i] : undefined;
      // An element an update appended keeps the type it was sent in.
      if (before === undefined && v !== null && typeof v !== 'object') {
        const sent = pushed.find((p) => typeof plain(p) === typeof v && sameValue(p, v));
        if (sent !== undefined) return sent;
      }
      return retype(v, before, written, path ? `${path}.${i}` : String(i));
    });
  }
  if (isPlainObject(next)) {
    const out = {};
    const oldObj = isPlainObject(old) ? old : undefined;
    for (const k of Object.keys(next)) out[k] = retype(next[k], oldObj?.[k], written, path ? `${path}.${k}` : k);
    return out;
  }
  return next;
}

function plainTypeMatches(t, p) {
  const pt = plain(t);
  if (Array.isArray(pt) !== Array.isArray(p)) return false;
  return typeof pt === typeof p;
}

function deepSame(t, p) {
  const pt = plain(t);
  if (pt === p) return true;
  if (pt === null || p === null || typeof pt !== 'object' || typeof p !== 'object') return Object.is(pt, p);
  if (Array.isArray(pt)) return pt.length === p.length && pt.every((v, i) => deepSame(t[i], p[i]));
  if (isPlainObject(pt) && isPlainObject(p)) {
    const ka = Object.keys(pt);
    const kb = Object.keys(p);
    return ka.length === kb.length && ka.every((k, i) => k === kb[i] && deepSame(t[k], p[k]));
  }
  return sameValue(pt, p);
}

/** Every leaf a modifier writes, by dotted path, in the type the client sent. */
export function writtenValues(modifier) {
  const out = new Map();
  for (const op of ['$set', '$setOnInsert']) {
    const fields = modifier?.[op];
    if (!isPlainObject(fields)) continue;
    for (const [path, value] of Object.entries(fields)) addLeaves(out, path, value);
  }
  for (const op of ['$push', '$addToSet']) {
    const fields = modifier?.[op];
    if (!isPlainObject(fields)) continue;
    for (const [path, value] of Object.entries(fields)) {
      const each = isPlainObject(value) && Array.isArray(value.$each) ? value.$each : [value];
      out.set(`${path}.$push`, [...(out.get(`${path}.$push`) ?? []), ...each]);
    }
  }
  return out;
}

function addLeaves(out, path, value) {
  out.set(path, value);
  if (isPlainObject(value)) for (const [k, v] of Object.entries(value)) addLeaves(out, `${path}.${k}`, v);
  else if (Array.isArray(value)) value.forEach((v, i) => addLeaves(out, `${path}.${i}`, v));
}

/** The value at a dotted path, arrays of documents fanned out as MongoDB does. */
export function valuesAt(doc, path) {
  let current = [doc];
  for (const part of path.split('.')) {
    const next = [];
    for (const v of current) {
      if (v === null || typeof v !== 'object') continue;
      if (Array.isArray(v) && !/^\d+$/.test(part)) {
        for (const e of v) if (e !== null && typeof e === 'object' && part in e) next.push(e[part]);
      } else if (part in v) {
        next.push(v[part]);
      }
    }
    current = next;
  }
  return current;
}

/** A stable text of a value for index keys: equal values (1 and 1.0) give equal texts. */
export function keyText(v) {
  return JSON.stringify(plain(v), function keyed(k, x) {
    if (typeof this[k] === 'bigint') x = this[k];
    if (x instanceof Date) return { $date: x.getTime() };
    if (x instanceof RegExp) return { $regex: String(x) };
    if (x && typeof x === 'object' && x._bsontype) return { [`$${x._bsontype}`]: x.toString() };
    if (typeof x === 'number' && Object.is(x, -0)) return 0;
    // Integers past 2^53 are written exactly, a Long and a Double of the same
    // value alike, so a Long's neighbours are distinct keys.
    if (exactInteger(x) !== undefined && !Number.isSafeInteger(x)) return { $integer: exactInteger(x).toString() };
    return x;
  });
}

/** The exact integer a number or BigInt holds, or undefined when it holds none. */
function exactInteger(x) {
  if (typeof x === 'bigint') return x;
  if (typeof x === 'number' && Number.isInteger(x)) return BigInt(x);
  return undefined;
}

/** The session id of an lsid ({id: UUID}) as text. */
export function sessionText(lsid) {
  const id = lsid?.id;
  return id?.buffer ? Buffer.from(id.buffer).toString('hex') : String(id);
}
