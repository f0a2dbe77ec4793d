import { describe, expect, it } from 'vitest';
import {
  backupOptionsArg, backupProblem, BackupPlan, defaultBackupForm, defaultRestoreForm, missingTool, nameList, restoreOptionsArg,
  restoreProblem, resultText, suggestedName, toolLine, toolNameProblem, BackupToolInfo,
} from './backupLogic';

const tool = (t: Partial<BackupToolInfo> & Pick<BackupToolInfo, 'tool'>): BackupToolInfo => ({ path: null, version: null, custom: false, error: null, ...t });
const pgPlan: BackupPlan = {
  family: 'postgres', formats: ['custom', 'plain', 'directory', 'tar'], warnings: [],
  tools: [tool({ tool: 'pg_dump', path: '/usr/bin/pg_dump', version: '15.18' }), tool({ tool: 'pg_restore', error: 'pg_restore was not found.' }), tool({ tool: 'psql', path: '/usr/bin/psql', version: '15.18' })],
};

describe('names handed to the tools', () => {
  it.each([
    [' a, b ,,c\nd ', ['a', 'b', 'c', 'd']],
    ['', []],
    [' , ', []],
  ])('%j', (text, list) => expect(nameList(text)).toEqual(list));

  it.each([
    ['orders', null],
    ['My Table', null],
    [' spaced ', null],
    ['x'.repeat(512), null],
    ['é'.repeat(257), 'The table `' + 'é'.repeat(257) + '` is not valid.'],
    ['', 'The table `` is not valid.'],
    ['   ', 'The table `   ` is not valid.'],
    // A leading dash would be read as one of the tool's options.
    ['--file=/etc/passwd', 'The table `--file=/etc/passwd` is not valid.'],
    ['a\nb', 'The table `a\nb` is not valid.'],
    ['a\u0085b', 'The table `a\u0085b` is not valid.'],
  ])('%j', (name, problem) => expect(toolNameProblem(name, 'The table')).toBe(problem));
});

describe('backup options', () => {
  const pg = defaultBackupForm(pgPlan, 'shop');
  it('start from the plan: its first format, the session database, a snapshot', () => {
    expect([pg.format, pg.database, pg.content, pg.single_transaction]).toEqual(['custom', 'shop', 'all', true]);
    expect(defaultBackupForm({ family: 'sqlite', formats: ['file'], tools: [], warnings: [] }, 'main').database).toBe('');
  });

  it.each([
    ['postgres', { schemas: 'public, audit', tables: 'orders', no_owner: true, clean: true, routines: false },
      { format: 'custom', database: 'shop', content: 'all', schemas: ['public', 'audit'], tables: ['orders'], no_owner: true }],
    // A clean is only sent with a plain script, where it means something.
    ['postgres', { format: 'plain', clean: true },
      { format: 'plain', database: 'shop', content: 'all', schemas: [], tables: [], no_owner: false, clean: true }],
    ['mysql', { format: 'plain', schemas: 'ignored', events: true },
      { format: 'plain', database: 'shop', content: 'all', tables: [], single_transaction: true, routines: true, triggers: true, events: true, clean: false }],
    ['mongodb', { format: 'archive', tables: 'users', compress: false }, { format: 'archive', database: 'shop', tables: ['users'], compress: false }],
    ['sqlite', { format: 'file', database: '' }, { format: 'file', database: '' }],
  ] as const)('%s %j', (family, change, arg) => expect(backupOptionsArg(family, { ...pg, ...change })).toEqual(arg));

  it.each([
    ['postgres', {}, null],
    ['postgres', { database: '' }, 'The database `` is not valid.'],
    ['postgres', { database: '-h' }, 'The database `-h` is not valid.'],
    // SQLite's empty name is its main database.
    ['sqlite', { database: '' }, null],
    ['sqlite', { database: '-x' }, 'The database `-x` is not valid.'],
    ['postgres', { schemas: 'public, -n' }, 'The schema `-n` is not valid.'],
    ['postgres', { tables: 'a,b\u0007' }, 'The table `b\u0007` is not valid.'],
    // Lists a family does not read are not checked.
    ['mysql', { schemas: '-bad' }, null],
    ['postgres', { schemas: Array.from({ length: 600 }, (_, i) => `s${i}`).join(','), tables: Array.from({ length: 401 }, (_, i) => `t${i}`).join(',') },
      'Choose at most 1000 schemas and tables.'],
    ['mongodb', { tables: 'a, b' }, 'mongodump backs up one collection or the whole database.'],
  ] as const)('%s %j', (family, change, problem) => expect(backupProblem(family, { ...pg, ...change })).toBe(problem));
});

describe('restore options', () => {
  it('a format left to the file is sent as null', () => {
    expect(restoreOptionsArg('postgres', defaultRestoreForm('postgres', 'shop'))).toEqual({
      format: null, database: 'shop', content: 'all', clean: false, no_owner: false, single_transaction: false,
    });
    expect(restoreOptionsArg('mysql', { ...defaultRestoreForm('mysql', 'shop'), clean: true })).toEqual({ format: null, database: 'shop' });
    expect(restoreOptionsArg('sqlite', defaultRestoreForm('sqlite', 'main'))).toEqual({ format: null, database: '' });
  });
  it.each([
    ['postgres', 'shop', null],
    ['postgres', '', 'The database `` is not valid.'],
    ['sqlite', '', null],
  ] as const)('%s %j', (family, database, problem) => expect(restoreProblem(family, { ...defaultRestoreForm(family, ''), database })).toBe(problem));
});

describe('tools', () => {
  it.each([
    ['backup', 'custom', null],
    // A plain script restores through psql, the others through pg_restore.
    ['restore', 'plain', null],
    ['restore', 'custom', 'pg_restore was not found.'],
    // Read from the file: either tool will do.
    ['restore', null, null],
  ] as const)('%s %s', (mode, format, missing) => expect(missingTool(pgPlan, mode, format)).toBe(missing));

  it('a restore read from the file needs one of the two', () => {
    const none = { ...pgPlan, tools: pgPlan.tools.map((t) => ({ ...t, path: null })) };
    expect(missingTool(none, 'restore', null)).toBe('Neither pg_restore nor psql was found.');
    expect(missingTool(none, 'backup', 'custom')).toBe('pg_dump was not found.');
    expect(missingTool({ family: 'sqlite', formats: ['file'], tools: [], warnings: [] }, 'backup', 'file')).toBeNull();
  });

  it.each([
    [tool({ tool: 'pg_dump', path: '/usr/bin/pg_dump', version: '15.18' }), '15.18 · /usr/bin/pg_dump'],
    [tool({ tool: 'pg_dump', path: '/opt/pg17/bin/pg_dump', version: '17.2', custom: true }), '17.2 · /opt/pg17/bin/pg_dump (chosen in Settings)'],
    [tool({ tool: 'mysqldump', error: 'mysqldump is not a program: /tmp/x' }), 'mysqldump is not a program: /tmp/x'],
    [tool({ tool: 'mongodump' }), 'mongodump was not found.'],
  ])('%j', (t, line) => expect(toolLine(t)).toBe(line));
});

describe('words', () => {
  it.each([
    ['shop', 'custom', 'shop-20260305.dump'],
    ['shop', 'directory', 'shop-20260305'],
    ['my db/../x', 'plain', 'my_db_.._x-20260305.sql'],
    ['', 'file', 'main-20260305.db'],
  ] as const)('%j %s', (db, f, name) => expect(suggestedName(db, f, new Date(2026, 2, 5))).toBe(name));

  it.each([
    ['backup', { path: '/b/shop.dump', format: 'custom', objects: 12, bytes: 2048, duration_ms: 1500, tool: 'pg_dump 15.18', warnings: [] },
      'Backed up to /b/shop.dump: 2.0 KiB, 12 objects, 1.5 s, with pg_dump 15.18.'],
    ['restore', { path: '/b/main.db', format: 'file', objects: 0, bytes: 10, duration_ms: 5, tool: null, warnings: [] },
      'Restored /b/main.db: 10 B, 5 ms.'],
    // A size the restore could not learn is left out rather than shown as 0 B.
    ['restore', { path: '/b/shop', format: 'directory', objects: 0, bytes: 0, duration_ms: 5, tool: 'pg_restore 15.18', warnings: [] },
      'Restored /b/shop: 5 ms, with pg_restore 15.18.'],
  ] as const)('%s', (mode, r, text) => expect(resultText(mode, { ...r, warnings: [...r.warnings] })).toBe(text));
});
