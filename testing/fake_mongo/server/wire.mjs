// The MongoDB wire protocol as far as drivers speak it to a server: OP_QUERY
// (only for the first handshake), answered by OP_REPLY, and OP_MSG.
import { BSON } from 'bson';

export const OP_REPLY = 1;
export const OP_QUERY = 2004;
export const OP_MSG = 2013;
export const MAX_MESSAGE_BYTES = 48_000_000;

// Typed numbers (Int32, Double, Long) are kept as the client sent them, so that
// a stored document reads back in the types it was written in.
const READ_OPTIONS = { promoteValues: false, promoteBuffers: false, promoteLongs: false, validation: { utf8: true } };

export function decodeDocument(buf) {
  return BSON.deserialize(buf, READ_OPTIONS);
}

export function encodeDocument(doc) {
  return BSON.serialize(doc, { ignoreUndefined: true });
}

/**
 * Cuts whole messages from a growing buffer. Returns [messages, rest], each
 * message {requestId, opCode, body}; throws on a length no real peer sends.
 */
export function splitMessages(buffer) {
  const out = [];
  let pos = 0;
  while (buffer.length - pos >= 16) {
    const length = buffer.readInt32LE(pos);
    if (length < 16 || length > MAX_MESSAGE_BYTES) throw new Error(`bad message length ${length}`);
    if (buffer.length - pos < length) break;
    out.push({
      requestId: buffer.readInt32LE(pos + 4),
      opCode: buffer.readInt32LE(pos + 12),
      body: buffer.subarray(pos + 16, pos + length),
    });
    pos += length;
  }
  return [out, buffer.subarray(pos)];
}

function documentAt(body, pos, end) {
  if (pos + 4 > end) throw new Error('truncated document');
  const size = body.readInt32LE(pos);
  if (size < 5 || pos + size > end) throw new Error('bad document size');
  return [decodeDocument(body.subarray(pos, pos + size)), pos + size];
}

/** OP_QUERY: {database, command}; a `$query` wrapper is taken off. */
export function parseQuery(body) {
  let pos = 4;
  const nameEnd = body.indexOf(0, pos);
  if (nameEnd < 0) throw new Error('bad namespace');
  const ns = body.toString('utf8', pos, nameEnd);
  pos = nameEnd + 1 + 8;
  let [query] = documentAt(body, pos, body.length);
  if (query.$query && typeof query.$query === 'object') query = query.$query;
  return { database: ns.split('.')[0], command: query };
}

/** OP_MSG: {flags, command}; kind-1 document sequences are merged into the command as arrays. */
export function parseMsg(body) {
  const flags = body.readUInt32LE(0);
  const end = body.length - (flags & 1 ? 4 : 0);
  let pos = 4;
  let command = null;
  const sequences = [];
  while (pos < end) {
    const kind = body[pos++];
    if (kind === 0) {
      [command, pos] = documentAt(body, pos, end);
    } else if (kind === 1) {
      const size = body.readInt32LE(pos);
      const seqEnd = pos + size;
      if (size < 5 || seqEnd > end) throw new Error('bad document sequence');
      const nameEnd = body.indexOf(0, pos + 4);
      if (nameEnd < 0 || nameEnd >= seqEnd) throw new Error('bad document sequence name');
      const name = body.toString('utf8', pos + 4, nameEnd);
      const docs = [];
      let p = nameEnd + 1;
      while (p < seqEnd) {
        let d;
        [d, p] = documentAt(body, p, seqEnd);
        docs.push(d);
      }
      sequences.push([name, docs]);
      pos = seqEnd;
    } else {
      throw new Error(`unknown OP_MSG section kind ${kind}`);
    }
  }
  if (!command) throw new Error('OP_MSG without a body');
  for (const [name, docs] of sequences) command[name] = docs;
  return { flags, command };
}

function header(length, requestId, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(length, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

let nextReplyId = 1;

export function replyMsg(responseTo, doc) {
  const payload = encodeDocument(doc);
  const flags = Buffer.alloc(5);  // flag bits, then section kind 0
  return Buffer.concat([header(16 + 5 + payload.length, nextReplyId++, responseTo, OP_MSG), flags, payload]);
}

export function replyLegacy(responseTo, doc) {
  const payload = encodeDocument(doc);
  const fields = Buffer.alloc(20);  // flags, cursor id, starting from, number returned
  fields.writeInt32LE(1, 16);
  return Buffer.concat([header(16 + 20 + payload.length, nextReplyId++, responseTo, OP_REPLY), fields, payload]);
}
