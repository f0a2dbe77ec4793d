// Writes the Arrow IPC fixtures of the Snowflake result tests with the
// official apache-arrow package (pinned in testing/fake_snowflake/node), so
// that our reader is checked against streams it did not write.
//   node engines/snowflake/testdata/make_arrow_fixtures.mjs
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';

const require = createRequire(new URL('../../../testing/fake_snowflake/node/package.json', import.meta.url));
const A = require('apache-arrow');
const out = (name, bytes) => writeFileSync(new URL(name, import.meta.url), Buffer.from(bytes));

// Decimal128 values as the four little-endian 32-bit words of each value.
function decimals(values) {
  const words = new Uint32Array(values.length * 4);
  values.forEach((v, i) => {
    let x = BigInt.asUintN(128, v ?? 0n);
    for (let k = 0; k < 4; ++k) { words[i * 4 + k] = Number(x & 0xffffffffn); x >>= 32n; }
  });
  return words;
}
function bitmap(valid) {
  const bits = new Uint8Array(Math.ceil(valid.length / 8));
  valid.forEach((v, i) => { if (v) bits[i >> 3] |= 1 << (i & 7); });
  return bits;
}

const dec = [-12345678901234567890123n, 5n, null];
const decType = new A.Decimal(3, 38, 128);
const decData = A.makeData({
  type: decType, length: 3, nullCount: 1,
  nullBitmap: bitmap(dec.map((v) => v !== null)), data: decimals(dec),
});
const tsTz = new A.Struct([
  new A.Field('epoch', new A.Int64()), new A.Field('fraction', new A.Int32()),
  new A.Field('timezone', new A.Int32()),
]);
const tsLtz = new A.Struct([new A.Field('epoch', new A.Int64()), new A.Field('fraction', new A.Int32())]);
const tsScaled = new A.Struct([new A.Field('epoch', new A.Int64())]);

const every = new A.Table({
  I8: A.vectorFromArray([-5, 127, null], new A.Int8()),
  I16: A.vectorFromArray([12345, -32768, 0], new A.Int16()),
  I32: A.vectorFromArray([7, null, -1], new A.Int32()),
  I64: A.vectorFromArray([9223372036854775807n, -1500n, 0n], new A.Int64()),
  DEC: A.makeVector(decData),
  REAL: A.vectorFromArray([3.0, 0.1, NaN], new A.Float64()),
  REAL32: A.vectorFromArray([1.5, null, 2.5], new A.Float32()),
  TEXT: A.vectorFromArray(['héllo', '', null], new A.Utf8()),
  LARGE: A.vectorFromArray(['large', 'x', 'y'], new A.LargeUtf8()),
  DICT: A.vectorFromArray(['red', 'blue', 'red'], new A.Dictionary(new A.Utf8(), new A.Int32())),
  BIN: A.vectorFromArray([new Uint8Array([0x0a, 0xff]), new Uint8Array([]), null], new A.Binary()),
  BOOL: A.vectorFromArray([true, false, null], new A.Bool()),
  DATE: A.vectorFromArray([new Date(19675 * 86400000), new Date(-86400000), null], new A.DateDay()),
  TIME: A.vectorFromArray([45296123456789n, 0n, null], new A.Int64()),
  TS_NTZ: A.vectorFromArray([1700000000123n, -1500n, null], new A.Int64()),
  TS_TZ: A.vectorFromArray([
    { epoch: 1700000000n, fraction: 0, timezone: 1770 },
    { epoch: 1700000000n, fraction: 500000000, timezone: 1140 },
    { epoch: -1n, fraction: 750000000, timezone: 1440 },
  ], tsTz),
  TS_LTZ: A.vectorFromArray([
    { epoch: 1700000000n, fraction: 123456789 }, null, { epoch: 0n, fraction: 0 },
  ], tsLtz),
  TS_SCALED: A.vectorFromArray([{ epoch: 1700000000123n }, { epoch: 0n }, { epoch: -1n }], tsScaled),
  VARIANT: A.vectorFromArray(['{"a":1}', '[1,2]', null], new A.Utf8()),
  EXTRA: A.vectorFromArray([1, 2, 3], new A.Int32()),
});
const everyBytes = A.tableToIPC(every, 'stream');
out('every_encoding.arrows', everyBytes);
out('every_encoding_legacy.arrows',
  A.RecordBatchStreamWriter.writeAll(every, { writeLegacyIpcFormat: true }).toUint8Array(true));

// Two record batches of one schema, and an empty result with its schema only.
const part = (from) => new A.Table({ N: A.vectorFromArray([from, from + 1n], new A.Int64()) });
out('two_batches.arrows', A.tableToIPC(part(1n).concat(part(3n)), 'stream'));
const empty = new A.Table(new A.Schema([new A.Field('N', new A.Int64())]));
out('schema_only.arrows', A.tableToIPC(empty, 'stream'));

// Messages of a stream: [offset, length] of each, continuation marker included.
function messages(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const found = [];
  let pos = 0;
  while (pos + 8 <= bytes.length) {
    const len = view.getInt32(pos + 4, true);
    if (len === 0) break;
    const meta = pos + 8;
    const root = meta + view.getUint32(meta, true);
    const vt = root - view.getInt32(root, true);
    const slot = (id) => (4 + 2 * id < view.getUint16(vt, true) ? view.getUint16(vt + 4 + 2 * id, true) : 0);
    const bodyAt = slot(3);
    const body = bodyAt ? Number(view.getBigInt64(root + bodyAt, true)) : 0;
    const typeAt = root + slot(1);
    found.push({ at: pos, length: 8 + len + body, typeAt });
    pos += 8 + len + body;
  }
  return found;
}
const twoSchemas = A.tableToIPC(part(1n), 'stream');
const [, batchMsg] = messages(twoSchemas);
const eos = twoSchemas.length - 8;
// The writer's end marker alone: a stream without any message.
out('no_message.arrows', twoSchemas.subarray(eos));
// A second schema after the first batch.
out('second_schema.arrows', Buffer.concat([twoSchemas.subarray(0, eos), twoSchemas]));
// A record batch first.
out('batch_first.arrows', Buffer.concat([twoSchemas.subarray(batchMsg.at)]));
// The batch's header type changed to Tensor, then to 9 (no such kind).
for (const [name, type] of [['tensor_message.arrows', 4], ['unknown_message.arrows', 9]]) {
  const copy = Buffer.from(twoSchemas);
  copy[batchMsg.typeAt] = type;
  out(name, copy);
}
