// The key browser's logic, apart from React: key names that may be bytes, the
// key tree by separator, times to live, value views and the console history.

/** A key name or value: `text` is UTF-8, or, with `binary`, bytes written as printable ASCII, \\ and \xNN. */
export interface RString { text: string; binary: boolean }
export type KeyType = 'string' | 'hash' | 'list' | 'set' | 'zset' | 'stream' | 'other';
export const KEY_TYPES: KeyType[] = ['string', 'hash', 'list', 'set', 'zset', 'stream', 'other'];
export interface KeyEntry { key: RString; key_type: KeyType; type_name: string; ttl_ms: number | null }
export interface KeyScanPage { keys: KeyEntry[]; cursor: string | null; duration_ms: number }
export interface KeyRef { database: number; key: RString }
export interface FieldValue { field: RString; value: RString }
export type KeyValue =
  | { type: 'string'; value: RString; truncated: boolean }
  | { type: 'hash'; entries: FieldValue[] }
  | { type: 'list'; items: { index: number; value: RString }[] }
  | { type: 'set'; members: RString[] }
  | { type: 'zset'; members: { member: RString; score: string }[] }
  | { type: 'stream'; entries: { id: string; fields: FieldValue[] }[] }
  | { type: 'other'; text: string | null };
export interface KeyDetails {
  key: RString; key_type: KeyType; type_name: string; ttl_ms: number | null; memory_bytes: number | null; encoding: string | null; length: number | null;
}
export interface KeyValuePage { details: KeyDetails; value: KeyValue; next: string | null; duration_ms: number }
export type KeyEdit =
  | { op: 'set_string'; value: RString }
  | { op: 'hash_set'; field: RString; value: RString }
  | { op: 'hash_delete'; field: RString }
  | { op: 'list_set'; index: number; expected: RString; value: RString }
  | { op: 'list_push'; value: RString; head: boolean }
  | { op: 'list_remove'; index: number; expected: RString }
  | { op: 'set_add'; member: RString }
  | { op: 'set_remove'; member: RString }
  | { op: 'zset_add'; member: RString; score: string }
  | { op: 'zset_remove'; member: RString }
  | { op: 'stream_add'; fields: FieldValue[] }
  | { op: 'stream_delete'; id: string }
  | { op: 'expire'; ttl_ms?: number | null }
  | { op: 'rename'; new_key: RString }
  | { op: 'delete' };
export interface ConsoleReply { text: string; database: number; error: boolean; duration_ms: number }
export type WriteAnswer =
  | { status: 'needs_confirmation'; request: import('../api/api').ConfirmationRequest }
  | { status: 'done'; value: null };
export type ConsoleAnswer =
  | { status: 'needs_confirmation'; request: import('../api/api').ConfirmationRequest }
  | { status: 'done'; value: ConsoleReply };

export const rtext = (text: string): RString => ({ text, binary: false });
export const sameKey = (a: RString, b: RString) => a.text === b.text && a.binary === b.binary;

/** The bytes an RString stands for; null when its escaped text is malformed. */
export function rstringBytes(r: RString): Uint8Array | null {
  if (!r.binary) return new TextEncoder().encode(r.text);
  const out: number[] = [];
  for (let i = 0; i < r.text.length; i++) {
    const ch = r.text[i];
    if (ch !== '\\') {
      out.push(ch.charCodeAt(0) & 0xff);
      continue;
    }
    const next = r.text[i + 1];
    if (next === '\\') {
      out.push(0x5c);
      i++;
    } else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(r.text.slice(i + 2, i + 4))) {
      out.push(parseInt(r.text.slice(i + 2, i + 4), 16));
      i += 3;
    } else {
      return null;
    }
  }
  return Uint8Array.from(out);
}

export function hexOf(bytes: Uint8Array, max = 4096): string {
  const lines: string[] = [];
  const n = Math.min(bytes.length, max);
  for (let i = 0; i < n; i += 16) {
    const row = Array.from(bytes.slice(i, Math.min(i + 16, n)));
    const ascii = row.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${i.toString(16).padStart(8, '0')}  ${row.map((b) => b.toString(16).padStart(2, '0')).join(' ').padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

/** The string view's JSON form, or null when the value is not JSON. */
export function asJson(r: RString): string | null {
  if (r.binary) return null;
  const t = r.text.trim();
  if (!t.startsWith('{') && !t.startsWith('[')) return null;
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- tree

export interface KeyFolder { kind: 'folder'; name: string; path: string; children: KeyTreeNode[]; count: number }
export interface KeyLeaf { kind: 'key'; name: string; entry: KeyEntry }
export type KeyTreeNode = KeyFolder | KeyLeaf;

const DIGITS = /\d+|\D+/g;
const isDigits = (s: string) => s.charCodeAt(0) >= 48 && s.charCodeAt(0) <= 57;

/**
 * Orders texts as people number things: runs of digits compare by their value
 * ("user:2" before "user:10"), everything else by code unit; of two equal
 * values the one with fewer leading zeros comes first, so that no two distinct
 * texts compare equal.
 */
export function naturalCompare(a: string, b: string): number {
  const x = a.match(DIGITS) ?? [];
  const y = b.match(DIGITS) ?? [];
  let tie = 0;
  let at = 0;
  let bt = 0;
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const p = x[i];
    const q = y[i];
    if (isDigits(p) && isDigits(q)) {
      // Compared as text without leading zeros, so that long ids do not lose digits as numbers would.
      const u = p.replace(/^0+(?=\d)/, '');
      const v = q.replace(/^0+(?=\d)/, '');
      if (u.length !== v.length) return u.length - v.length;
      if (u !== v) return u < v ? -1 : 1;
      if (tie === 0 && p.length !== q.length) tie = p.length - q.length;
    } else if (p !== q) {
      // The rest by code unit: a text that stops inside the other's run still compares by its next character.
      const r = a.slice(at);
      const t = b.slice(bt);
      return r < t ? -1 : r > t ? 1 : 0;
    }
    at += p.length;
    bt += q.length;
  }
  if (x.length !== y.length) return x.length - y.length;
  return tie;
}

/**
 * Groups keys by the separator: "user:1:name" sits under "user" and "user:1".
 * Folders first, both in natural order (`naturalCompare`); a key that is also a prefix of others
 * appears as a key beside its folder. Binary keys are grouped by their escaped text.
 */
export function keyTree(entries: KeyEntry[], sep = ':'): KeyTreeNode[] {
  const root: KeyFolder = { kind: 'folder', name: '', path: '', children: [], count: 0 };
  for (const e of entries) {
    const parts = sep ? e.key.text.split(sep) : [e.key.text];
    let at = root;
    at.count++;
    for (let i = 0; i < parts.length - 1; i++) {
      const path = parts.slice(0, i + 1).join(sep);
      let f = at.children.find((c): c is KeyFolder => c.kind === 'folder' && c.path === path);
      if (!f) {
        f = { kind: 'folder', name: parts[i], path, children: [], count: 0 };
        at.children.push(f);
      }
      f.count++;
      at = f;
    }
    at.children.push({ kind: 'key', name: parts[parts.length - 1], entry: e });
  }
  const order = (nodes: KeyTreeNode[]) => {
    nodes.sort((a, b) => (a.kind !== b.kind ? (a.kind === 'folder' ? -1 : 1) : naturalCompare(a.name, b.name)));
    for (const n of nodes) if (n.kind === 'folder') order(n.children);
  };
  order(root.children);
  return root.children;
}

/** Adds a scan page to what is listed; a scan may return a key twice. */
export function mergeKeys(have: KeyEntry[], page: KeyEntry[]): KeyEntry[] {
  const seen = new Set(have.map((e) => `${e.key.binary ? 1 : 0}${e.key.text}`));
  const out = have.slice();
  for (const e of page) {
    const id = `${e.key.binary ? 1 : 0}${e.key.text}`;
    if (!seen.has(id)) {
      seen.add(id);
      out.push(e);
    }
  }
  return out;
}

// ---------------------------------------------------------------- stream ids

/**
 * When a stream entry was added, from its id ("1700000000000-0": milliseconds
 * since 1970, then a sequence): "2023-11-14 22:13:20.000" in UTC, with the
 * sequence when it is not 0; null for an id of another shape.
 */
export function streamIdTime(id: string): string | null {
  const m = /^(\d{1,16})-(\d+)$/.exec(id);
  if (!m) return null;
  const ms = Number(m[1]);
  if (!Number.isSafeInteger(ms) || ms > 8_640_000_000_000_000) return null;
  const at = new Date(ms).toISOString().replace('T', ' ').replace('Z', '');
  return m[2] === '0' ? `${at} UTC` : `${at} UTC #${m[2]}`;
}

// ---------------------------------------------------------------- time to live

/** "no expiry", "850 ms", "42 s", "3 m 05 s", "2 h 10 m", "4 d 3 h". */
export function formatTtl(ms: number | null): string {
  if (ms == null) return 'no expiry';
  if (ms < 1000) return `${ms} ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} m ${String(s % 60).padStart(2, '0')} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${String(Math.floor((s % 3600) / 60)).padStart(2, '0')} m`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

const UNIT_MS: Record<string, number> = { ms: 1, s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000 };

/** A typed time to live: "90" (seconds), "90s", "5m", "2h", "1d", "500ms"; blank removes the expiry. */
export function parseTtl(text: string): { ttl_ms: number | null } | { problem: string } {
  const t = text.trim().toLowerCase();
  if (t === '') return { ttl_ms: null };
  const m = /^(\d+(?:\.\d+)?)\s*(ms|s|m|h|d)?$/.exec(t);
  if (!m) return { problem: 'Enter a time such as 90, 90s, 5m, 2h or 1d.' };
  const ms = Math.round(Number(m[1]) * UNIT_MS[m[2] ?? 's']);
  if (ms <= 0) return { problem: 'A time to live must be more than zero; leave it blank for no expiry.' };
  return { ttl_ms: ms };
}

/** A score as the sorted set takes it: a number, inf, +inf or -inf. */
export const validScore = (s: string) => /^[+-]?(inf|(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)$/i.test(s.trim());

// ---------------------------------------------------------------- console

/** Lines typed in the console, newest last, without repeats of the line before; Up and Down walk them. */
export class ConsoleHistory {
  private lines: string[] = [];
  private at = 0;
  constructor(private readonly limit = 200) {}

  push(line: string) {
    if (line.trim() === '') return;
    if (this.lines[this.lines.length - 1] !== line) this.lines.push(line);
    if (this.lines.length > this.limit) this.lines.shift();
    this.at = this.lines.length;
  }

  /** The line before the current one, or undefined at the oldest. */
  up(): string | undefined {
    if (this.at === 0) return undefined;
    this.at--;
    return this.lines[this.at];
  }

  /** The line after the current one; '' past the newest (an empty prompt). */
  down(): string | undefined {
    if (this.at >= this.lines.length) return undefined;
    this.at++;
    return this.at === this.lines.length ? '' : this.lines[this.at];
  }

  get all(): readonly string[] {
    return this.lines;
  }
}

/** How many elements a value has, in words: "3 fields", "1 element". */
export function lengthLabel(type: KeyType, length: number | null): string {
  if (length == null) return '';
  const word = type === 'string' ? 'byte' : type === 'hash' ? 'field' : type === 'list' ? 'element' : type === 'stream' ? 'entry' : 'member';
  const plural = word === 'entry' ? 'entries' : `${word}s`;
  return `${length.toLocaleString('en-US')} ${length === 1 ? word : plural}`;
}

/**
 * The value shown after a write that replaced one item already on screen (a
 * hash field's value, a list element), or null when the write changes what
 * the pages hold (adds, removals, a score that moves a member): then the value
 * is read again. Patching keeps the pages read so far of a long value.
 */
export function patchValue(v: KeyValue, e: KeyEdit): KeyValue | null {
  if (v.type === 'hash' && e.op === 'hash_set') {
    const i = v.entries.findIndex((f) => sameKey(f.field, e.field));
    if (i < 0) return null;
    return { ...v, entries: v.entries.map((f, j) => (j === i ? { ...f, value: e.value } : f)) };
  }
  if (v.type === 'list' && e.op === 'list_set') {
    if (!v.items.some((it) => it.index === e.index)) return null;
    return { ...v, items: v.items.map((it) => (it.index === e.index ? { ...it, value: e.value } : it)) };
  }
  return null;
}

/** Whether a key's read failed because the key is not there (any more). */
export function isKeyGone(e: { kind: string; message: string }): boolean {
  return e.kind === 'not_found' && e.message.startsWith('The key no longer exists');
}
