// The account editor's records and the UserChange it builds from a form.
import { AccountModel, GrantLevel, RoleFlag } from '../api/api';

export interface AccountRef { name: string; host: string | null }
export interface Account {
  name: string;
  host: string | null;
  role: boolean;
  flags: RoleFlag[];
  connection_limit: number | null;
  valid_until: string | null;
  member_of: AccountRef[];
  locked: boolean | null;
  password_expired: boolean | null;
  auth_plugin: string | null;
  limits: ResourceLimits | null;
  system: boolean;
  current: boolean;
}
export interface AccountsAnswer { accounts: Account[]; unavailable: string[] }
export interface Privilege { privilege: string; grantable: boolean }
export interface Grant { level: GrantLevel; database: string | null; schema: string | null; object: string | null; object_kind: string | null; privileges: Privilege[] }
export interface PrivilegesAnswer {
  grants: Grant[];
  default_privileges: { owner: string; schema: string | null; object_type: string; privileges: Privilege[] }[];
  owned: { database: string | null; owned: number; privileges: number }[];
  statements: string[];
  unavailable: string[];
}
export interface ResourceLimits { max_queries_per_hour: number; max_updates_per_hour: number; max_connections_per_hour: number; max_user_connections: number }
export interface FlagSetting { flag: RoleFlag; on: boolean }
export interface AccountAttributes {
  flags: FlagSetting[];
  connection_limit?: number | null;
  valid_until?: string | null;
  locked?: boolean | null;
  expire_password: boolean;
  limits?: ResourceLimits | null;
}
export type GrantTarget =
  | { level: 'server' }
  | { level: 'database'; database: string }
  | { level: 'schema' | 'schema_tables'; database: string; schema: string }
  | { level: 'table'; database: string; schema: string; table: string };
export type UserChange =
  | { op: 'create'; account: AccountRef; role: boolean; password?: string | null; attributes: AccountAttributes; member_of: AccountRef[] }
  | { op: 'alter'; account: AccountRef; attributes: AccountAttributes }
  | { op: 'set_password'; account: AccountRef; password?: string | null }
  | { op: 'rename'; account: AccountRef; new_name: string }
  | { op: 'drop'; account: AccountRef; role: boolean; reassign_to?: string | null; drop_owned: boolean; database?: string | null }
  | { op: 'grant'; account: AccountRef; target: GrantTarget; privileges: string[]; grant_option: boolean }
  | { op: 'revoke'; account: AccountRef; target: GrantTarget; privileges: string[]; grant_option_only: boolean }
  | { op: 'grant_role'; account: AccountRef; role: AccountRef; admin_option: boolean }
  | { op: 'revoke_role'; account: AccountRef; role: AccountRef };
export type UserOp = UserChange['op'];
export type UserAnswer =
  | { status: 'needs_confirmation'; request: import('../api/api').ConfirmationRequest }
  | { status: 'done'; value: number };

export const refOf = (a: { name: string; host: string | null }): AccountRef => ({ name: a.name, host: a.host });
export const accountLabel = (a: { name: string; host: string | null }) => (a.host != null ? `${a.name}@${a.host}` : a.name);
export const sameAccount = (a: AccountRef, b: AccountRef) => a.name === b.name && (a.host ?? null) === (b.host ?? null);

/** "SELECT, INSERT (with grant option) on table app.public.items". */
export function describeGrant(g: Grant): string {
  const privs = g.privileges.map((p) => `${p.privilege}${p.grantable ? '*' : ''}`).join(', ');
  const where = g.level === 'server' ? 'the server'
    : g.level === 'database' ? `database ${g.database ?? ''}`
    : g.level === 'schema' ? `schema ${g.database ?? ''}.${g.schema ?? ''}`
    : g.level === 'schema_tables' ? `all tables in ${g.database ?? ''}.${g.schema ?? ''}`
    : `${g.object_kind ?? 'table'} ${[g.database, g.schema, g.object].filter((x) => x != null && x !== '').join('.')}`;
  return `${privs} on ${where}`;
}

/** The attribute switches that take an account from `have` to `want`; unchanged flags are left out. */
export function flagChanges(have: RoleFlag[], want: RoleFlag[], known: RoleFlag[]): FlagSetting[] {
  return known.filter((f) => have.includes(f) !== want.includes(f)).map((f) => ({ flag: f, on: want.includes(f) }));
}

export interface UserForm {
  op: UserOp;
  account: AccountRef | null;
  name: string;
  host: string;
  role: boolean;
  password: string;
  password2: string;
  flags: RoleFlag[];
  connectionLimit: string;
  validUntil: string;
  locked: 'keep' | 'lock' | 'unlock';
  expirePassword: boolean;
  memberOf: string[];
  newName: string;
  reassignTo: string;
  dropOwned: boolean;
  database: string;
  level: GrantLevel;
  schema: string;
  table: string;
  privileges: string[];
  grantOption: boolean;
  roleName: string;
}

export function initialUserForm(op: UserOp, account: Account | null, database: string, role = false): UserForm {
  return {
    op,
    account: account ? refOf(account) : null,
    name: '',
    host: '%',
    role: account?.role ?? role,
    password: '',
    password2: '',
    flags: op === 'create' ? (role ? [] : ['login']) : account?.flags.slice() ?? [],
    connectionLimit: account?.connection_limit != null ? String(account.connection_limit) : '',
    validUntil: account?.valid_until ?? '',
    locked: 'keep',
    expirePassword: false,
    memberOf: [],
    newName: account?.name ?? '',
    reassignTo: '',
    dropOwned: false,
    database,
    level: 'table',
    schema: '',
    table: '',
    privileges: [],
    grantOption: false,
    roleName: '',
  };
}

function target(f: UserForm): GrantTarget | string {
  const db = f.database.trim();
  switch (f.level) {
    case 'server': return { level: 'server' };
    case 'database': return db ? { level: 'database', database: db } : 'Enter the database.';
    case 'schema':
    case 'schema_tables':
      return db && f.schema.trim() ? { level: f.level, database: db, schema: f.schema.trim() } : 'Enter the database and the schema.';
    case 'table':
      if (!f.table.trim()) return 'Enter the table.';
      return db ? { level: 'table', database: db, schema: f.schema.trim(), table: f.table.trim() } : 'Enter the database.';
  }
}

/** The change the form describes, or what is missing. Passwords are checked for a match here and sent only in the change. */
export function buildUserChange(f: UserForm, model: AccountModel | null, original: Account | null): { change: UserChange } | { problem: string } {
  const userHost = model?.model === 'user_host';
  const problem = (p: string) => ({ problem: p });
  const account = f.account;
  const attributes = (): AccountAttributes | string => {
    const a: AccountAttributes = { flags: flagChanges(f.op === 'create' ? [] : original?.flags ?? [], f.flags, model?.flags ?? []), expire_password: f.expirePassword };
    if (f.connectionLimit.trim() !== '') {
      if (!/^-?\d+$/.test(f.connectionLimit.trim())) return 'The connection limit is a whole number (-1 for none).';
      const n = Number(f.connectionLimit.trim());
      if (f.op === 'create' || n !== original?.connection_limit) a.connection_limit = n;
    }
    if (f.validUntil.trim() !== '' && (f.op === 'create' || f.validUntil.trim() !== original?.valid_until)) a.valid_until = f.validUntil.trim();
    if (f.locked !== 'keep') a.locked = f.locked === 'lock';
    return a;
  };
  switch (f.op) {
    case 'create': {
      if (f.name.trim() === '') return problem('Enter the name of the account.');
      if (f.password !== f.password2) return problem('The two passwords differ.');
      const a = attributes();
      if (typeof a === 'string') return problem(a);
      const acc: AccountRef = { name: f.name.trim(), host: userHost ? (f.host.trim() || '%') : null };
      return {
        change: {
          op: 'create', account: acc, role: f.role, ...(f.password ? { password: f.password } : {}), attributes: a,
          member_of: f.memberOf.map((m) => ({ name: m, host: null })),
        },
      };
    }
    case 'alter': {
      if (!account) return problem('Choose an account.');
      const a = attributes();
      if (typeof a === 'string') return problem(a);
      return { change: { op: 'alter', account, attributes: a } };
    }
    case 'set_password':
      if (!account) return problem('Choose an account.');
      if (f.password === '') return problem('Enter the new password.');
      if (f.password !== f.password2) return problem('The two passwords differ.');
      return { change: { op: 'set_password', account, password: f.password } };
    case 'rename':
      if (!account) return problem('Choose an account.');
      if (f.newName.trim() === '' || f.newName.trim() === account.name) return problem('Enter the new name.');
      return { change: { op: 'rename', account, new_name: f.newName.trim() } };
    case 'drop':
      if (!account) return problem('Choose an account.');
      return {
        change: {
          op: 'drop', account, role: f.role, drop_owned: f.dropOwned,
          ...(f.reassignTo.trim() ? { reassign_to: f.reassignTo.trim() } : {}),
          ...(model?.owned_objects && f.database.trim() ? { database: f.database.trim() } : {}),
        },
      };
    case 'grant':
    case 'revoke': {
      if (!account) return problem('Choose an account.');
      const t = target(f);
      if (typeof t === 'string') return problem(t);
      if (!f.privileges.length) return problem('Choose at least one privilege.');
      return f.op === 'grant'
        ? { change: { op: 'grant', account, target: t, privileges: f.privileges, grant_option: f.grantOption } }
        : { change: { op: 'revoke', account, target: t, privileges: f.privileges, grant_option_only: f.grantOption } };
    }
    case 'grant_role':
    case 'revoke_role': {
      if (!account) return problem('Choose an account.');
      if (f.roleName.trim() === '') return problem('Choose the role.');
      const role: AccountRef = { name: f.roleName.trim(), host: userHost ? '%' : null };
      return f.op === 'grant_role'
        ? { change: { op: 'grant_role', account, role, admin_option: f.grantOption } }
        : { change: { op: 'revoke_role', account, role } };
    }
  }
}

/** The privileges the server grants at a level, from its account model. */
export const privilegesAt = (model: AccountModel | null, level: GrantLevel) => model?.levels.find((l) => l.level === level)?.privileges ?? [];

const TITLES: Record<UserOp, string> = {
  create: 'New account', alter: 'Change the attributes', set_password: 'Set the password', rename: 'Rename the account',
  drop: 'Drop the account', grant: 'Grant privileges', revoke: 'Revoke privileges', grant_role: 'Grant a role', revoke_role: 'Revoke a role',
};
export const userTitle = (op: UserOp) => TITLES[op];
