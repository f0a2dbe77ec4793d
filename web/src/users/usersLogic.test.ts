import { describe, expect, it } from 'vitest';
import { AccountModel } from '../api/api';
import { Account, buildUserChange, describeGrant, flagChanges, initialUserForm, privilegesAt, UserForm, UserOp } from './usersLogic';

const pgModel: AccountModel = {
  model: 'role', flags: ['login', 'superuser', 'createdb', 'createrole', 'inherit', 'replication', 'bypassrls'], roles: true,
  connection_limit: true, valid_until: true, rename: true, lock: false, expire_password: false, resource_limits: false, owned_objects: true,
  levels: [{ level: 'database', privileges: ['CONNECT', 'CREATE', 'TEMPORARY'] }, { level: 'table', privileges: ['SELECT', 'INSERT', 'UPDATE', 'DELETE'] }],
};
const myModel: AccountModel = { ...pgModel, model: 'user_host', flags: [], lock: true, expire_password: true, owned_objects: false };
const alice: Account = {
  name: 'alice', host: null, role: false, flags: ['login', 'inherit'], connection_limit: 5, valid_until: null, member_of: [{ name: 'readers', host: null }],
  locked: null, password_expired: null, auth_plugin: null, limits: null, system: false, current: false,
};
const form = (op: UserOp, p: Partial<UserForm> = {}, account: Account | null = alice): UserForm => ({ ...initialUserForm(op, account, 'app'), ...p });

describe('buildUserChange: the records the back end reads', () => {
  it.each<[string, UserForm, AccountModel, unknown]>([
    ['a new login user with a password and a role', form('create', { name: 'bob', password: 's3cret', password2: 's3cret', memberOf: ['readers'] }, null), pgModel,
      { op: 'create', account: { name: 'bob', host: null }, role: false, password: 's3cret', attributes: { flags: [{ flag: 'login', on: true }], expire_password: false }, member_of: [{ name: 'readers', host: null }] }],
    ['a new role has no login and no password key', form('create', { name: 'auditors', role: true, flags: [] }, null), pgModel,
      { op: 'create', account: { name: 'auditors', host: null }, role: true, attributes: { flags: [], expire_password: false }, member_of: [] }],
    ['a MySQL account is named by user and host', form('create', { name: 'app', host: '10.0.0.%', flags: [] }, null), myModel,
      { op: 'create', account: { name: 'app', host: '10.0.0.%' }, role: false, attributes: { flags: [], expire_password: false }, member_of: [] }],
    ['an alter sends only the switched flags and changed limits', form('alter', { flags: ['login', 'createdb'], connectionLimit: '10' }), pgModel,
      { op: 'alter', account: { name: 'alice', host: null }, attributes: { flags: [{ flag: 'createdb', on: true }, { flag: 'inherit', on: false }], connection_limit: 10, expire_password: false } }],
    ['a lock on a MySQL account', form('alter', { locked: 'lock', expirePassword: true }), myModel,
      { op: 'alter', account: { name: 'alice', host: null }, attributes: { flags: [], connection_limit: undefined, locked: true, expire_password: true } }],
    ['a password', form('set_password', { password: 'n3w', password2: 'n3w' }), pgModel,
      { op: 'set_password', account: { name: 'alice', host: null }, password: 'n3w' }],
    ['a rename', form('rename', { newName: 'alicia' }), pgModel, { op: 'rename', account: { name: 'alice', host: null }, new_name: 'alicia' }],
    ['a drop that hands the objects over', form('drop', { reassignTo: 'postgres', dropOwned: true }), pgModel,
      { op: 'drop', account: { name: 'alice', host: null }, role: false, drop_owned: true, reassign_to: 'postgres', database: 'app' }],
    ['a table grant', form('grant', { level: 'table', schema: 'public', table: 'items', privileges: ['SELECT'], grantOption: true }), pgModel,
      { op: 'grant', account: { name: 'alice', host: null }, target: { level: 'table', database: 'app', schema: 'public', table: 'items' }, privileges: ['SELECT'], grant_option: true }],
    ['a revoke of the grant option only, database wide', form('revoke', { level: 'database', privileges: ['CONNECT'], grantOption: true }), pgModel,
      { op: 'revoke', account: { name: 'alice', host: null }, target: { level: 'database', database: 'app' }, privileges: ['CONNECT'], grant_option_only: true }],
    ['a server grant names no database', form('grant', { level: 'server', privileges: ['PROCESS'] }), myModel,
      { op: 'grant', account: { name: 'alice', host: null }, target: { level: 'server' }, privileges: ['PROCESS'], grant_option: false }],
    ['a role granted with its admin option', form('grant_role', { roleName: 'writers', grantOption: true }), pgModel,
      { op: 'grant_role', account: { name: 'alice', host: null }, role: { name: 'writers', host: null }, admin_option: true }],
    ['a role revoked', form('revoke_role', { roleName: 'readers' }), pgModel,
      { op: 'revoke_role', account: { name: 'alice', host: null }, role: { name: 'readers', host: null } }],
  ])('%s', (_n, f, model, want) => {
    const got = buildUserChange(f, model, alice);
    expect(JSON.parse(JSON.stringify(got))).toEqual(JSON.parse(JSON.stringify({ change: want })));
  });

  it.each<[string, UserForm, string]>([
    ['a new account without a name', form('create', {}, null), 'Enter the name of the account.'],
    ['passwords that differ', form('create', { name: 'bob', password: 'a', password2: 'b' }, null), 'The two passwords differ.'],
    ['an empty password', form('set_password'), 'Enter the new password.'],
    ['a connection limit that is not a number', form('alter', { connectionLimit: 'many' }), 'The connection limit is a whole number (-1 for none).'],
    ['a grant without privileges', form('grant', { level: 'database' }), 'Choose at least one privilege.'],
    ['a table grant without the table', form('grant', { level: 'table', privileges: ['SELECT'] }), 'Enter the table.'],
    ['a schema grant without the schema', form('grant', { level: 'schema', privileges: ['USAGE'] }), 'Enter the database and the schema.'],
    ['a role grant without the role', form('grant_role'), 'Choose the role.'],
    ['a change with no account chosen', form('drop', {}, null), 'Choose an account.'],
  ])('refuses %s', (_n, f, problem) => {
    expect(buildUserChange(f, pgModel, alice)).toEqual({ problem });
  });
});

describe('helpers', () => {
  it('flag switches cover only what differs, in the model order', () => {
    expect(flagChanges(['login', 'inherit'], ['inherit', 'superuser'], pgModel.flags)).toEqual([
      { flag: 'login', on: false }, { flag: 'superuser', on: true },
    ]);
    expect(flagChanges(['login'], ['login'], pgModel.flags)).toEqual([]);
  });

  it('describes grants by level', () => {
    const p = [{ privilege: 'SELECT', grantable: true }, { privilege: 'INSERT', grantable: false }];
    expect(describeGrant({ level: 'table', database: 'app', schema: 'public', object: 'items', object_kind: 'table', privileges: p })).toBe('SELECT*, INSERT on table app.public.items');
    expect(describeGrant({ level: 'schema_tables', database: 'app', schema: 's', object: null, object_kind: null, privileges: p })).toBe('SELECT*, INSERT on all tables in app.s');
    expect(describeGrant({ level: 'server', database: null, schema: null, object: null, object_kind: null, privileges: p })).toBe('SELECT*, INSERT on the server');
  });

  it('privileges come from the model per level; none where the model has no such level', () => {
    expect(privilegesAt(pgModel, 'table')).toEqual(['SELECT', 'INSERT', 'UPDATE', 'DELETE']);
    expect(privilegesAt(pgModel, 'server')).toEqual([]);
    expect(privilegesAt(null, 'table')).toEqual([]);
  });
});
