import { describe, expect, it } from 'vitest';
import { configureProblem, passphraseStrength, ScriptsFolderReport, scriptsFolderLines, syncLine, SyncStatus } from './syncLogic';

describe('passphraseStrength', () => {
  it.each([
    ['', 'too short'],
    ['seven77', 'too short'],
    // Counted in code points as the back end does: eight emoji are eight characters.
    ['😀😀😀😀😀😀😀', 'too short'],
    ['😀😁😂😃😄😅😆😇', 'weak'],
    ['aaaaaaaaaaaaaaaaaaaaaaaaa', 'weak'],
    ['abababababab', 'weak'],
    ['password', 'weak'],
    ['Passw0rd', 'fair'],
    ['correcthorse', 'fair'],
    ['Correct-Horse-42', 'strong'],
    ['correct horse battery staple', 'strong'],
    ['Ab3-'.repeat(256), 'strong'],
    ['Ab3-'.repeat(256) + 'x', 'too long'],
  ])('%j → %s', (p, s) => expect(passphraseStrength(p)).toBe(s));
});

describe('configureProblem', () => {
  it.each([
    ['', 'long enough pass', 'long enough pass', false, 'Enter the folder the installations share.'],
    ['  ', 'long enough pass', 'long enough pass', true, 'Enter the folder the installations share.'],
    ['/sync', '', '', false, 'Enter the passphrase, twice.'],
    ['/sync', '', '', true, null],
    ['/sync', 'long enough pass', 'long enough pas', true, 'The two passphrases differ.'],
    ['/sync', 'long enough pass', '', false, 'The two passphrases differ.'],
    ['/sync', 'short', 'short', false, 'The sync passphrase must be 8–1024 characters.'],
    ['/sync', 'long enough pass', 'long enough pass', false, null],
  ])('%j %j %j stored=%s', (folder, a, b, stored, problem) => expect(configureProblem(folder, a, b, stored)).toBe(problem));
});

describe('syncLine', () => {
  const base: SyncStatus = { folder: '/sync', has_passphrase: true, running: false, last_synced_at: null, error: null, warnings: [], changed: false, connections: 0 };
  const at = (ms: number) => `t${ms}`;
  it.each([
    [{ folder: null }, 'Sync is off.'],
    [{ running: true, last_synced_at: 5 }, 'Syncing…'],
    [{}, 'Not synced yet.'],
    [{ last_synced_at: 5, connections: 1 }, 'Synced at t5 · 1 connection'],
    [{ last_synced_at: 5, connections: 3 }, 'Synced at t5 · 3 connections'],
    [{ error: 'wrong passphrase' }, 'The last run failed.'],
    [{ error: 'wrong passphrase', last_synced_at: 5, connections: 0 }, 'The last run failed; the last good one was at t5.'],
  ])('%j', (p, line) => expect(syncLine({ ...base, ...p }, at)).toBe(line));
});

describe('scriptsFolderLines', () => {
  const report: ScriptsFolderReport = {
    folder: '/s', files: 3, imported: 1, updated: 0, removed: 0, written: 2, deleted_files: 0, conflicts: [], skipped: [], changed_ids: ['x'], at: 7,
  };
  const at = (ms: number) => `t${ms}`;
  it.each([
    [{ folder: null, report: null, error: null }, ['No scripts folder is set.']],
    [{ folder: '/s', report: null, error: null }, ['Folder: /s', 'Not reconciled yet.']],
    [{ folder: '/s', report: null, error: 'gone' }, ['Folder: /s', 'The last reconciliation failed: gone']],
    [{ folder: '/s', report, error: null }, ['Folder: /s', 'Reconciled at t7: 3 files in step.', '1 script imported, 2 files written.']],
    [{ folder: '/s', report: { ...report, files: 1, imported: 0, written: 0, conflicts: ['a.sql'], skipped: ['b.txt', 'c'] }, error: null },
      ['Folder: /s', 'Reconciled at t7: 1 file in step.', 'Nothing to change.', 'Changed on both sides; this installation\'s version kept as: a.sql', 'Skipped: b.txt, c']],
  ])('%j', (s, lines) => expect(scriptsFolderLines(s, at)).toEqual(lines));
});
