// zv-fake-mongo (Node.js): the fake MongoDB peer that scripts/start-test-peers
// starts for serve-mode tests, browser tests and a person trying the program.
// Databases and collections hold BSON documents, and every answer comes from
// them; the query and aggregation language is mingo's.
//
//   node main.mjs --port P [--user U] [--tls-cert F --tls-key F] [--replset NAME]
//                 [--data FILE] [--slow COLLECTION]... [--slow-ms MS]
//
// The password comes from the environment (ZV_FAKE_MONGO_PASSWORD), never the
// command line, which other users can read. `--data` keeps the store in FILE
// between runs. Reads of a `--slow` collection take `--slow-ms` (10 minutes
// unless given) before they answer, so that a cancel has something to stop;
// killOp, maxTimeMS or the client hanging up end them first. Prints
// "ready PORT" once it listens and runs until SIGTERM or SIGINT.
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import { Int32, Long } from 'bson';
import { COMMANDS, IN_TRANSACTION, OPEN_COMMANDS, READS, WRITES } from './commands.mjs';
import { interrupted, ServerError } from './errors.mjs';
import { ScramUser } from './scram.mjs';
import { Store } from './store.mjs';
import { plain, sessionText } from './values.mjs';
import { OP_MSG, OP_QUERY, parseMsg, parseQuery, replyLegacy, replyMsg, splitMessages } from './wire.mjs';

function parseArgs(argv) {
  const o = { port: 0, user: '', tlsCert: '', tlsKey: '', replSet: '', data: '', slow: new Set(), slowMs: 600_000, version: '7.0.0-fake' };
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    switch (flag) {
      case '--port':
        o.port = Number(value);
        if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) throw new Error(`bad port ${value}`);
        break;
      case '--user':
        o.user = value;
        break;
      case '--tls-cert':
        o.tlsCert = value;
        break;
      case '--tls-key':
        o.tlsKey = value;
        break;
      case '--replset':
        o.replSet = value;
        break;
      case '--data':
        o.data = value;
        break;
      case '--slow':
        o.slow.add(value);
        break;
      case '--slow-ms':
        o.slowMs = Number(value);
        if (!Number.isFinite(o.slowMs) || o.slowMs < 0) throw new Error(`bad --slow-ms ${value}`);
        break;
      default:
        throw new Error(`unknown flag ${flag}`);
    }
  }
  return o;
}

const CURSOR_TIMEOUT_MS = 600_000;
// transactionLifetimeLimitSeconds, as getParameter reports it.
const TRANSACTION_LIFETIME_MS = 60_000;

const OP_KINDS = { find: 'query', insert: 'insert', update: 'update', delete: 'remove', getMore: 'getmore' };

class Server {
  constructor(options) {
    this.options = options;
    this.store = new Store(options.data || null);
    this.user = options.user ? new ScramUser(options.user, process.env.ZV_FAKE_MONGO_PASSWORD ?? '') : null;
    this.replSet = options.replSet || '';
    this.version = options.version;
    this.slow = options.slow;
    this.slowMs = options.slowMs;
    this.hostName = 'localhost';
    this.advertisedHost = 'localhost';
    this.started = new Date();
    this.connections = new Map();
    this.totalConnections = 0;
    this.activeOps = new Map();
    this.nextOpId = 1000;
    this.cursors = new Map();
    this.nextCursor = 7_000_000_001;
    this.transactions = new Map();
    this.counters = { insert: 0, query: 0, update: 0, delete: 0, getmore: 0, command: 0 };
    this.bytesIn = 0;
    this.bytesOut = 0;
    this.requests = 0;
  }

  openCursor(cursor) {
    cursor.id = Long.fromNumber(this.nextCursor++);
    cursor.used = Date.now();
    this.cursors.set(cursor.id.toString(), cursor);
    return cursor.id;
  }

  // Idle cursors close after ten minutes, as on a real server.
  sweepCursors() {
    const now = Date.now();
    for (const [id, c] of this.cursors) if (now - c.used > CURSOR_TIMEOUT_MS) this.cursors.delete(id);
  }

  // ---- operations ---------------------------------------------------------

  killOp(opid) {
    const op = this.activeOps.get(opid);
    if (op) op.interrupt(interrupted());
  }

  /** Waits as a slow read of `name` does; ended early by killOp, maxTimeMS or a hang-up. */
  maybeSlow(ctx, name) {
    if (!this.slow.has(name)) return Promise.resolve();
    const maxTime = Number(plain(ctx.command.maxTimeMS) ?? 0);
    return new Promise((resolve, reject) => {
      const timers = [setTimeout(resolve, this.slowMs)];
      if (maxTime > 0 && maxTime < this.slowMs) {
        timers.push(setTimeout(() => reject(new ServerError(50, 'MaxTimeMSExpired', 'operation exceeded time limit')), maxTime));
      }
      ctx.op.interrupt = (error) => {
        timers.forEach(clearTimeout);
        reject(error);
      };
    });
  }

  entryFor(conn, base) {
    return {
      type: 'op',
      host: `${this.hostName}:${this.port}`,
      desc: `conn${conn.id}`,
      connectionId: new Int32(conn.id),
      client: conn.remote,
      ...(conn.appName ? { appName: conn.appName } : {}),
      ...(conn.metadata ? { clientMetadata: conn.metadata } : {}),
      ...(conn.authenticated && this.user ? { effectiveUsers: [{ user: this.user.user, db: 'admin' }] } : {}),
      ...base,
      currentOpTime: new Date().toISOString(),
    };
  }

  /** What $currentOp shows: every running operation (this one too), and idle connections when asked. */
  currentOps(_ctx, spec) {
    const out = [];
    const busy = new Set();
    for (const op of this.activeOps.values()) {
      busy.add(op.conn.id);
      const us = Math.max(0, Math.round((performance.now() - op.startedAt) * 1000));
      out.push(this.entryFor(op.conn, {
        active: true,
        threaded: true,
        opid: new Int32(op.opid),
        ...(op.command.lsid ? { lsid: op.command.lsid } : {}),
        secs_running: Long.fromNumber(Math.floor(us / 1e6)),
        microsecs_running: Long.fromNumber(us),
        op: op.kind,
        ns: op.ns,
        command: op.command,
        numYields: 0,
        locks: {},
        waitingForLock: op.waitingForLock === true,
        lockStats: {},
        waitingForFlowControl: false,
      }));
    }
    if (spec.idleConnections) {
      for (const conn of this.connections.values()) {
        if (!busy.has(conn.id)) out.push(this.entryFor(conn, { active: false }));
      }
    }
    return out;
  }

  // ---- transactions -------------------------------------------------------

  transactionKey(cmd) {
    return `${sessionText(cmd.lsid)}:${cmd.txnNumber?.toString()}`;
  }

  /** The transaction a command belongs to, or a refusal. */
  transactionOf(cmd, name) {
    if (cmd.txnNumber === undefined) return undefined;
    if (!this.replSet) {
      throw new ServerError(20, 'IllegalOperation', 'Transaction numbers are only allowed on a replica set member or mongos');
    }
    const key = this.transactionKey(cmd);
    if (cmd.startTransaction === true) {
      // A session runs one transaction at a time: a newer number ends the one before.
      this.endSessionTransactions(sessionText(cmd.lsid));
      const txn = { state: 'open', touched: new Set(), created: new Set(), waiters: new Set(), key };
      // The server aborts a transaction that outlives transactionLifetimeLimitSeconds.
      txn.expiry = setTimeout(() => this.abortOnServer(txn), TRANSACTION_LIFETIME_MS);
      txn.expiry.unref();
      this.transactions.set(key, txn);
      return txn;
    }
    if (cmd.autocommit === undefined && name !== 'commitTransaction' && name !== 'abortTransaction') return undefined;  // a retryable write
    const txn = this.transactions.get(key);
    if (!txn || (txn.state !== 'open' && !(name === 'commitTransaction' && txn.state === 'committed'))) {
      throw new ServerError(251, 'NoSuchTransaction', `Transaction with { txnNumber: ${cmd.txnNumber} } has been aborted.`, { errorLabels: ['TransientTransactionError'] });
    }
    return txn;
  }

  /** Aborts and forgets the transactions of one session (endSessions, or its next transaction). */
  endSessionTransactions(session) {
    for (const [key, txn] of this.transactions) {
      if (!key.startsWith(`${session}:`)) continue;
      this.abortOnServer(txn);
      this.transactions.delete(key);
    }
  }

  /** Ends `txn`'s holds (undoing its writes unless it committed) and wakes the writes waiting for it. */
  finish(txn, state) {
    clearTimeout(txn.expiry);
    for (const c of txn.touched) c.release(txn, state !== 'committed');
    txn.touched.clear();
    txn.state = state;
    for (const wake of [...txn.waiters]) wake();
  }

  /**
   * Waits until `txn` ends, as a write outside it waits for a document it
   * holds: ended first by the command's maxTimeMS, killOp or the client
   * hanging up.
   */
  waitForEnd(ctx, txn) {
    if (txn.state !== 'open') return Promise.resolve();
    if (ctx.conn.closed) return Promise.reject(interrupted());
    const maxTime = Number(plain(ctx.command.maxTimeMS) ?? 0);
    const op = ctx.op;
    return new Promise((resolve, reject) => {
      let timer;
      const done = (then) => {
        clearTimeout(timer);
        txn.waiters.delete(wake);
        op.waitingForLock = false;
        op.interrupt = () => {};
        then();
      };
      const wake = () => done(resolve);
      txn.waiters.add(wake);
      op.waitingForLock = true;
      op.interrupt = (error) => done(() => reject(error));
      if (maxTime > 0) {
        const left = Math.max(0, op.startedAt + maxTime - performance.now());
        timer = setTimeout(() => done(() => reject(new ServerError(50, 'MaxTimeMSExpired', 'operation exceeded time limit'))), left);
      }
    });
  }

  // ---- authentication -----------------------------------------------------

  saslStart(ctx, cmd) {
    if (cmd.mechanism !== 'SCRAM-SHA-256') {
      throw new ServerError(2, 'BadValue', `Received authentication for mechanism ${cmd.mechanism} which is not enabled`);
    }
    if (!this.user) throw new ServerError(18, 'AuthenticationFailed', 'Authentication failed.');
    const conv = {};
    ctx.conn.conversation = conv;
    conv.skipEmptyExchange = cmd.options?.skipEmptyExchange === true;
    const first = this.user.start(Buffer.from(cmd.payload?.buffer ?? cmd.payload ?? ''), conv);
    if (first.error) throw new ServerError(first.error.code, first.error.codeName, first.error.errmsg);
    return { conversationId: new Int32(1), done: false, payload: first.payload, ok: 1 };
  }

  saslContinue(ctx, cmd) {
    const conv = ctx.conn.conversation;
    const failed = new ServerError(18, 'AuthenticationFailed', 'Authentication failed.');
    if (!conv) throw failed;
    if (conv.awaitingAck) {
      ctx.conn.conversation = null;
      ctx.conn.authenticated = true;
      return { conversationId: new Int32(1), done: true, payload: Buffer.alloc(0), ok: 1 };
    }
    const final = this.user.finish(Buffer.from(cmd.payload?.buffer ?? cmd.payload ?? ''), conv);
    if (!final) {
      ctx.conn.conversation = null;
      throw failed;
    }
    if (conv.skipEmptyExchange) {
      ctx.conn.authenticated = true;
      ctx.conn.conversation = null;
    } else {
      conv.awaitingAck = true;
    }
    return { conversationId: new Int32(1), done: conv.skipEmptyExchange, payload: final, ok: 1 };
  }

  // ---- dispatch -----------------------------------------------------------

  async run(conn, database, cmd) {
    const name = Object.keys(cmd)[0] ?? '';
    ++this.requests;
    // The transcript: who asked what of which namespace (never the arguments, which can hold secrets).
    const target = typeof cmd[name] === 'string' && name !== 'saslStart' && name !== 'saslContinue' ? ` ${cmd[name]}` : '';
    log(`conn${conn.id} ${typeof cmd.$db === 'string' ? cmd.$db : database} ${name}${target}`);
    if (name === 'hello' || name === 'isMaster' || name === 'ismaster') {
      if (cmd.client && !conn.metadata) {
        conn.metadata = cmd.client;
        conn.appName = cmd.client.application?.name;
      }
    }
    const ctx = { server: this, conn, command: cmd, db: null, op: null, txn: undefined };
    let op;
    try {
      if (this.user && !conn.authenticated && !OPEN_COMMANDS.has(name)) {
        throw new ServerError(13, 'Unauthorized', `command ${name} requires authentication`);
      }
      ctx.db = this.store.db(typeof cmd.$db === 'string' ? cmd.$db : database);
      if (name === 'saslStart') return this.saslStart(ctx, cmd);
      if (name === 'saslContinue') return this.saslContinue(ctx, cmd);
      ctx.txn = this.transactionOf(cmd, name);
      if (name === 'commitTransaction' || name === 'abortTransaction') return this.endTransaction(ctx, cmd, name);
      const handler = Object.hasOwn(COMMANDS, name) ? COMMANDS[name] : undefined;
      if (!handler) throw new ServerError(59, 'CommandNotFound', `no such command: '${name}'`);
      if (ctx.txn && !IN_TRANSACTION.has(name)) {
        throw new ServerError(263, 'OperationNotSupportedInTransaction', `Cannot run '${name}' in a multi-document transaction.`);
      }
      if (READS.has(name)) ++this.counters.query;
      else if (name === 'getMore') ++this.counters.getmore;
      else if (!WRITES.has(name)) ++this.counters.command;
      const target = typeof cmd[name] === 'string' ? cmd[name] : '$cmd';
      op = {
        opid: this.nextOpId++,
        conn,
        command: cmd,
        ns: `${ctx.db.name}.${target}`,
        kind: OP_KINDS[name] ?? 'command',
        startedAt: performance.now(),
        interrupt: () => {},
      };
      ctx.op = op;
      this.activeOps.set(op.opid, op);
      const reply = await handler(ctx, cmd);
      if (ctx.txn && reply?.writeErrors?.length) this.abortOnServer(ctx.txn);
      return reply;
    } catch (e) {
      if (ctx.txn) this.abortOnServer(ctx.txn);
      if (e instanceof ServerError) return e.reply();
      log(`conn${conn.id} ${name} failed: ${e.stack ?? e}`);
      return { ok: 0, errmsg: String(e.message ?? e), code: 1, codeName: 'InternalError' };
    } finally {
      if (op) this.activeOps.delete(op.opid);
    }
  }

  /** A command that fails inside a transaction, a write error included, aborts it on the server: what it did
   * is undone and every later command of it, commitTransaction included, answers NoSuchTransaction. */
  abortOnServer(txn) {
    if (txn.state !== 'open') return;
    this.finish(txn, 'aborted');
  }

  endTransaction(ctx, cmd, name) {
    const txn = ctx.txn;
    if (!txn) throw new ServerError(125, 'InvalidOptions', `${name} must be run within a transaction`);
    if (name === 'commitTransaction') {
      if (txn.state === 'open') this.finish(txn, 'committed');
    } else {
      this.finish(txn, 'aborted');
      this.transactions.delete(this.transactionKey(cmd));
    }
    return { ok: 1 };
  }

  // ---- connections --------------------------------------------------------

  accept(socket) {
    const conn = {
      id: ++this.totalConnections,
      socket,
      remote: `${socket.remoteAddress}:${socket.remotePort}`,
      authenticated: !this.user,
      conversation: null,
      queue: Promise.resolve(),
      closed: false,
    };
    this.connections.set(conn.id, conn);
    socket.setNoDelay(true);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      this.bytesIn += chunk.length;
      pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
      let messages;
      try {
        [messages, pending] = splitMessages(pending);
      } catch (e) {
        log(`conn${conn.id}: ${e.message}; closing`);
        socket.destroy();
        return;
      }
      for (const m of messages) conn.queue = conn.queue.then(() => this.message(conn, m));
    });
    const closed = () => {
      if (conn.closed) return;
      conn.closed = true;
      this.connections.delete(conn.id);
      // A client that hangs up ends its running operations, as on a real server.
      for (const op of this.activeOps.values()) if (op.conn === conn) op.interrupt(interrupted());
    };
    socket.on('close', closed);
    socket.on('error', closed);
  }

  async message(conn, m) {
    if (conn.closed) return;
    let reply;
    try {
      if (m.opCode === OP_QUERY) {
        const { database, command } = parseQuery(m.body);
        reply = replyLegacy(m.requestId, await this.run(conn, database, command));
      } else if (m.opCode === OP_MSG) {
        const { flags, command } = parseMsg(m.body);
        const answer = await this.run(conn, 'admin', command);
        if (flags & 2) return;  // moreToCome: the client wants no answer
        reply = replyMsg(m.requestId, answer);
      } else {
        throw new Error(`unsupported opcode ${m.opCode}`);
      }
    } catch (e) {
      log(`conn${conn.id}: ${e.message}; closing`);
      conn.socket.destroy();
      return;
    }
    if (conn.closed) return;
    this.bytesOut += reply.length;
    conn.socket.write(reply);
  }
}

function log(line) {
  process.stderr.write(`${new Date().toISOString()} ${line}\n`);
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`zv-fake-mongo: ${e.message}\n`);
    process.exit(2);
  }
  if (options.user && !process.env.ZV_FAKE_MONGO_PASSWORD) {
    // Never a built-in or empty password for a user that signs in.
    process.stderr.write('zv-fake-mongo: --user needs a password in ZV_FAKE_MONGO_PASSWORD\n');
    process.exit(2);
  }
  let server;
  try {
    server = new Server(options);
  } catch (e) {
    process.stderr.write(`zv-fake-mongo: ${e.message}\n`);
    process.exit(1);
  }
  const onSocket = (socket) => server.accept(socket);
  let listener;
  if (options.tlsCert && options.tlsKey) {
    try {
      listener = tls.createServer({ cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) }, onSocket);
    } catch (e) {
      process.stderr.write(`zv-fake-mongo: cannot load the TLS certificate or key: ${e.message}\n`);
      process.exit(1);
    }
    listener.on('tlsClientError', () => {});
  } else {
    listener = net.createServer(onSocket);
  }
  listener.on('error', (e) => {
    process.stderr.write(`zv-fake-mongo: cannot listen on port ${options.port}: ${e.message}\n`);
    process.exit(1);
  });
  setInterval(() => server.sweepCursors(), 60_000).unref();
  listener.listen(options.port, '127.0.0.1', () => {
    server.port = listener.address().port;
    process.stdout.write(`ready ${server.port}\n`);
  });
  const stop = () => {
    if (server.store.file) server.store.save();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
