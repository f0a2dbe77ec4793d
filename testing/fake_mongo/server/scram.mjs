// SCRAM-SHA-256 as a MongoDB server runs it for one user (RFC 7677).
import crypto from 'node:crypto';

const ITERATIONS = 4096;

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();

function attribute(message, name) {
  for (const part of message.split(',')) {
    if (part.length >= 2 && part[0] === name && part[1] === '=') return part.slice(2);
  }
  return undefined;
}

const unescapeName = (s) => s.replaceAll('=2C', ',').replaceAll('=3D', '=');

export class ScramUser {
  constructor(user, password) {
    this.user = user;
    // The server's salt is the digest size less four bytes; libmongoc refuses any other.
    this.salt = crypto.randomBytes(28);
    this.salted = crypto.pbkdf2Sync(password.normalize('NFKC'), this.salt, ITERATIONS, 32, 'sha256');
  }

  /** The server-first message, or an error {code, codeName, errmsg}; `conv` keeps the state. */
  start(payload, conv) {
    const text = payload.toString('utf8');
    const m = /^n,[^,]*,(.*)$/s.exec(text);
    if (!m) return { error: { code: 17, codeName: 'ProtocolError', errmsg: 'bad SCRAM client-first message' } };
    const bare = m[1];
    const user = attribute(bare, 'n');
    const clientNonce = attribute(bare, 'r');
    if (user === undefined || !clientNonce) {
      return { error: { code: 17, codeName: 'ProtocolError', errmsg: 'bad SCRAM client-first message' } };
    }
    conv.bare = bare;
    conv.nonce = clientNonce + crypto.randomBytes(18).toString('base64');
    conv.serverFirst = `r=${conv.nonce},s=${this.salt.toString('base64')},i=${ITERATIONS}`;
    // An unknown user fails at the proof, as a wrong password does.
    conv.knownUser = unescapeName(user) === this.user;
    return { payload: Buffer.from(conv.serverFirst) };
  }

  /** The server-final message when the proof holds, else null. */
  finish(payload, conv) {
    const text = payload.toString('utf8');
    const at = text.indexOf(',p=');
    if (!conv.bare || !conv.knownUser || at < 0) return null;
    const withoutProof = text.slice(0, at);
    if (attribute(withoutProof, 'r') !== conv.nonce) return null;
    const proof = Buffer.from(text.slice(at + 3), 'base64');
    const authMessage = `${conv.bare},${conv.serverFirst},${withoutProof}`;
    const storedKey = sha256(hmac(this.salted, 'Client Key'));
    const signature = hmac(storedKey, authMessage);
    if (proof.length !== signature.length) return null;
    const clientKey = Buffer.alloc(signature.length);
    for (let i = 0; i < signature.length; ++i) clientKey[i] = proof[i] ^ signature[i];
    if (!crypto.timingSafeEqual(sha256(clientKey), storedKey)) return null;
    const serverSignature = hmac(hmac(this.salted, 'Server Key'), authMessage);
    return Buffer.from(`v=${serverSignature.toString('base64')}`);
  }
}
