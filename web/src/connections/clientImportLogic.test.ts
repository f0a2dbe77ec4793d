import { describe, expect, it } from 'vitest';
import { ConnConfig, ConnectionSummary } from '../api/api';
import {
  addressOf, chosen, ConnectionImport, duplicateName, ImportCandidate, importLabel, initialPicks, passwordAsked, passwordNote, pathProblem, pickAll, reportText,
} from './clientImportLogic';
import { ErrorReply } from '../api/invoke';

const config = (over: Partial<ConnConfig> = {}): ConnConfig => ({
  engine: 'postgres', host: 'db', port: 5432, database: 'app', username: 'ann', ssl_mode: 'prefer', connect_timeout_secs: 10,
  tls_files: { ca_file: null, client_cert_file: null, client_key_file: null }, ssh: null, read_only: false, ...over,
});
const candidate = (name: string, problem: string | null = null, duplicate_of: string | null = null, password?: string): ImportCandidate => ({
  connection: {
    name, folder: null, environment: 'Local', favorite: false, config: config(),
    ...(password ? { secrets: { password, ssh: [null] } } : {}),
  },
  problem,
  duplicate_of,
});
const reply = (code: string | null): ErrorReply => ({ kind: 'auth', code, message: 'm', detail: null, hint: null, action: null, position: null });

describe('picking candidates', () => {
  const list = [candidate('new'), candidate('dup', null, 'c1'), candidate('bad', 'Enter the host.'), candidate('bad dup', 'Enter the host.', 'c1')];

  it('starts with the new, importable ones ticked', () => {
    expect(initialPicks(list)).toEqual([true, false, false, false]);
  });

  it('tick all takes duplicates only when asked, never a candidate with a problem', () => {
    expect(pickAll(list, true, true)).toEqual([true, true, false, false]);
    expect(pickAll(list, true, false)).toEqual([true, false, false, false]);
    expect(pickAll(list, false, true)).toEqual([false, false, false, false]);
  });

  it('sends the ticked connections back whole, secrets included, and drops a ticked problem', () => {
    const withSecret = [candidate('a', null, null, 'pw'), candidate('b'), candidate('c', 'Enter the host.')];
    const sent = chosen(withSecret, [true, false, true]);
    expect(sent).toEqual([withSecret[0].connection]);
    expect(sent[0].secrets).toEqual({ password: 'pw', ssh: [null] });
  });
});

describe('texts', () => {
  it.each([
    [{ imported: 0, with_password: 0, skipped: [] }, 'Nothing was imported.'],
    [{ imported: 0, with_password: 0, skipped: ['x: Enter the host.'] }, 'No connection was imported.'],
    [{ imported: 1, with_password: 0, skipped: [] }, 'Imported 1 connection.'],
    [{ imported: 3, with_password: 1, skipped: [] }, 'Imported 3 connections, 1 with its password.'],
    [{ imported: 1200, with_password: 2, skipped: [] }, 'Imported 1,200 connections, 2 with their passwords.'],
  ])('report %j', (r, text) => {
    expect(reportText(r)).toBe(text);
  });

  it.each([[0, 'Import'], [1, 'Import 1 connection'], [2, 'Import 2 connections']])('button for %d', (n, text) => {
    expect(importLabel(n)).toBe(text);
  });

  it.each([
    [config(), false, 'ann@db:5432/app'],
    [config({ username: '', database: '' }), false, 'db:5432'],
    [config({ engine: 'sqlite', host: '', port: 0, database: '/data/a.db' }), true, '/data/a.db'],
    [config({ engine: 'bigquery', host: '', port: 0, database: 'project' }), false, 'project'],
  ])('address of %j', (c, fileBased, text) => {
    expect(addressOf(c, fileBased)).toBe(text);
  });

  it('names the saved connection a duplicate repeats, or its id when it is gone', () => {
    const saved = [{ id: 'c1', name: 'Mine' }] as ConnectionSummary[];
    expect(duplicateName('c1', saved)).toBe('Mine');
    expect(duplicateName('c9', saved)).toBe('c9');
  });
});

describe('the note on missing passwords', () => {
  const conn = (engine: string, password: string | null): ConnectionImport => ({
    name: 'c', folder: null, environment: 'Local', favorite: false, config: config({ engine }), secrets: { password, ssh: [] },
  });
  const fileBased = (e: string) => e === 'sqlite';
  it.each([
    ['dbeaver', [conn('postgres', null)], 'This connection comes without a password (DBeaver keeps passwords apart from its connection list): it is asked for on the first connect.'],
    ['dbeaver', [conn('postgres', null), conn('mysql', null)], 'These connections come without a password (DBeaver keeps passwords apart from its connection list): it is asked for on the first connect.'],
    ['tableplus', [conn('postgres', 'pw'), conn('mysql', null), conn('sqlite', null)], '1 of the ticked connections comes without a password: it is asked for on the first connect.'],
    ['dbeaver', [conn('postgres', 'pw'), conn('sqlite', null)], null],
    ['dbeaver', [], null],
  ] as const)('%s %#', (app, picked, note) => expect(passwordNote(app, [...picked], fileBased)).toBe(note));
});

describe('input', () => {
  it.each([
    [reply('password_required'), 'required'],
    [reply('wrong_password'), 'wrong'],
    [reply(null), null],
    [reply('other'), null],
  ])('password asked by %j', (e, want) => {
    expect(passwordAsked(e)).toBe(want);
  });

  it.each([
    ['', 'Enter the path of the file or folder.'],
    ['  ', 'Enter the path of the file or folder.'],
    ['app.db', 'Enter an absolute path, such as /home/me/connections.json.'],
    ['~/x.json', 'Enter an absolute path, such as /home/me/connections.json.'],
    ['/home/me/app.db', null],
    [' /home/me/app.db ', null],
    ['C:\\Users\\me\\a.ncx', null],
  ])('path %j', (p, want) => {
    expect(pathProblem(p)).toBe(want);
  });
});
