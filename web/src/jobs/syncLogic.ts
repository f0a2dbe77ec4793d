// The connection sync screen's records and the checks it makes before a
// passphrase leaves the page.

export interface SyncStatus {
  folder: string | null;
  has_passphrase: boolean;
  running: boolean;
  /** Milliseconds since the epoch of the last run that finished. */
  last_synced_at: number | null;
  error: string | null;
  warnings: string[];
  /** The last run changed this installation's saved connections. */
  changed: boolean;
  connections: number;
}

export const MIN_PASSPHRASE = 8;
export const MAX_PASSPHRASE = 1024;

export type Strength = 'too short' | 'too long' | 'weak' | 'fair' | 'strong';

/** Characters as the back end counts them (code points, not UTF-16 units). */
const length = (s: string) => Array.from(s).length;

/**
 * A rough guess of how hard the passphrase is to guess: its length and the
 * kinds of characters in it, with a repeated single character counted as weak.
 * Only the bounds are the back end's; the rest is advice shown beside the field.
 */
export function passphraseStrength(p: string): Strength {
  const n = length(p);
  if (n < MIN_PASSPHRASE) return 'too short';
  if (n > MAX_PASSPHRASE) return 'too long';
  const distinct = new Set(Array.from(p)).size;
  if (distinct <= 2) return 'weak';
  const kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^A-Za-z0-9]/].filter((re) => re.test(p)).length;
  if (n >= 24 || (n >= 16 && kinds >= 3)) return 'strong';
  if (n >= 12 || kinds >= 3) return 'fair';
  return 'weak';
}

/** What keeps the form from being sent, or null. A blank passphrase keeps the stored one when there is one. */
export function configureProblem(folder: string, passphrase: string, again: string, stored: boolean): string | null {
  if (folder.trim() === '') return 'Enter the folder the installations share.';
  if (passphrase === '' && again === '') return stored ? null : 'Enter the passphrase, twice.';
  if (passphrase !== again) return 'The two passphrases differ.';
  const s = passphraseStrength(passphrase);
  if (s === 'too short' || s === 'too long') return `The sync passphrase must be ${MIN_PASSPHRASE}\u2013${MAX_PASSPHRASE} characters.`;
  return null;
}

/** "Synced at 14:03:07 · 2 connections", "Not synced yet.", "Syncing…", "The last run failed…". */
export function syncLine(s: SyncStatus, now: (ms: number) => string = (ms) => new Date(ms).toLocaleTimeString()): string {
  if (!s.folder) return 'Sync is off.';
  if (s.running) return 'Syncing…';
  // A failed run is never reported as synced, whatever an earlier run did.
  if (s.error) return s.last_synced_at == null ? 'The last run failed.' : `The last run failed; the last good one was at ${now(s.last_synced_at)}.`;
  if (s.last_synced_at == null) return 'Not synced yet.';
  return `Synced at ${now(s.last_synced_at)} · ${s.connections} ${s.connections === 1 ? 'connection' : 'connections'}`;
}

export interface ScriptsFolderReport {
  folder: string;
  files: number;
  imported: number;
  updated: number;
  removed: number;
  written: number;
  deleted_files: number;
  conflicts: string[];
  skipped: string[];
  changed_ids: string[];
  /** Milliseconds since the epoch. */
  at: number;
}
export interface ScriptsFolderStatus { folder: string | null; report: ScriptsFolderReport | null; error: string | null }

const count = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;

/** The scripts folder's status in sentences: the folder, then what its last reconciliation did, then what it left. */
export function scriptsFolderLines(s: ScriptsFolderStatus, now: (ms: number) => string = (ms) => new Date(ms).toLocaleTimeString()): string[] {
  if (!s.folder) return ['No scripts folder is set.'];
  const lines = [`Folder: ${s.folder}`];
  if (s.error) lines.push(`The last reconciliation failed: ${s.error}`);
  const r = s.report;
  if (!r) {
    if (!s.error) lines.push('Not reconciled yet.');
    return lines;
  }
  lines.push(`Reconciled at ${now(r.at)}: ${count(r.files, 'file')} in step.`);
  const done = [
    r.imported && `${count(r.imported, 'script')} imported`,
    r.updated && `${count(r.updated, 'script')} updated`,
    r.removed && `${count(r.removed, 'script')} removed`,
    r.written && `${count(r.written, 'file')} written`,
    r.deleted_files && `${count(r.deleted_files, 'file')} deleted`,
  ].filter(Boolean);
  lines.push(done.length ? `${done.join(', ')}.` : 'Nothing to change.');
  if (r.conflicts.length) lines.push(`Changed on both sides; this installation's version kept as: ${r.conflicts.join(', ')}`);
  if (r.skipped.length) lines.push(`Skipped: ${r.skipped.join(', ')}`);
  return lines;
}
