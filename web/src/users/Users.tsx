import { useCallback, useEffect, useState } from 'react';
import { AccountModel, ConfirmationRequest, GrantLevel } from '../api/api';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import { ConfirmAgain, PreviewButtons } from '../ui/Confirm';
import { ErrorBox, StatusNotes } from '../ui/ErrorBox';
import { Modal } from '../ui/ui';
import { useObjectNames } from '../ui/objectNames';
import {
  Account, accountLabel, AccountsAnswer, buildUserChange, describeGrant, initialUserForm, privilegesAt, PrivilegesAnswer, refOf,
  sameAccount, UserAnswer, UserForm, UserOp, userTitle,
} from './usersLogic';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));
const LEVELS: GrantLevel[] = ['server', 'database', 'schema', 'schema_tables', 'table'];
const LEVEL_LABEL: Record<GrantLevel, string> = { server: 'Server', database: 'Database', schema: 'Schema', schema_tables: 'All tables in a schema', table: 'Table' };

/** The server's users and roles, one account's privileges, and the dialogs that change them. */
export function UsersDialog({ sessionId, model, database, onClose }: { sessionId: string; model: AccountModel | null; database: string; onClose(): void }) {
  const [answer, setAnswer] = useState<AccountsAnswer | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [unsupported, setUnsupported] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [chosen, setChosen] = useState<Account | null>(null);
  const [privs, setPrivs] = useState<PrivilegesAnswer | null>(null);
  const [privError, setPrivError] = useState<ErrorReply | null>(null);
  const [privDb, setPrivDb] = useState(database);
  const [changing, setChanging] = useState<{ op: UserOp; role?: boolean } | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const a = await invoke<AccountsAnswer>('user_accounts', { sessionId });
      setAnswer(a);
      setError(null);
      setChosen((c) => (c ? a.accounts.find((x) => sameAccount(x, c)) ?? null : null));
    } catch (e) {
      const r = asReply(e);
      if (r.kind === 'unsupported') setUnsupported(r.message);
      else setError(r);
    }
  }, [sessionId]);
  useEffect(() => { void load(); }, [load]);

  useEffect(() => {
    if (!chosen) return;
    setPrivs(null);
    invoke<PrivilegesAnswer>('user_privileges', { sessionId, account: refOf(chosen), database: privDb }).then(
      (p) => { setPrivs(p); setPrivError(null); },
      (e) => setPrivError(asReply(e)),
    );
  }, [sessionId, chosen, privDb, answer]);

  const shown = (answer?.accounts ?? []).filter((a) => accountLabel(a).toLowerCase().includes(search.toLowerCase()));
  const roles = (answer?.accounts ?? []).filter((a) => a.role);
  const action = (op: UserOp, label: string, needs = true, danger = false) => (
    <button className={danger ? 'danger' : ''} data-testid={`user-${op}`} disabled={needs && !chosen} onClick={() => setChanging({ op })}>{label}</button>
  );
  return (
    <Modal label="Users and roles" className="monitor" testid="users" onCancel={() => { if (!changing) onClose(); }}>
      <div className="monitor-head">
        <h2>Users and roles</h2>
        <button data-testid="users-close" onClick={onClose}>Close</button>
      </div>
      {unsupported ? (
        <div className="muted" data-testid="users-unsupported" role="status">{unsupported}</div>
      ) : (
        <>
          <StatusNotes testid="users-message" message={message} error={error} />
          {answer?.unavailable.map((u, i) => <p key={i} className="muted" data-testid="users-unavailable">{u}</p>)}
          <div className="toolbar" role="toolbar" aria-label="Accounts">
            <button data-testid="user-new" onClick={() => setChanging({ op: 'create', role: false })}>New user</button>
            {(model?.roles ?? true) && <button data-testid="user-new-role" onClick={() => setChanging({ op: 'create', role: true })}>New role</button>}
            {action('alter', 'Attributes')}
            {action('set_password', 'Password')}
            {(model?.rename ?? true) && action('rename', 'Rename')}
            {action('grant', 'Grant')}
            {action('revoke', 'Revoke')}
            {(model?.roles ?? true) && action('grant_role', 'Grant role')}
            {(model?.roles ?? true) && action('revoke_role', 'Revoke role')}
            {action('drop', 'Drop', true, true)}
            <button onClick={() => void load()}>Refresh</button>
          </div>
          <div className="users-body">
            <div className="users-list">
              <input aria-label="Search accounts" data-testid="users-search" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
              <ul>
                {shown.map((a) => (
                  <li key={accountLabel(a)}>
                    <button className={`tree-node${chosen && sameAccount(a, chosen) ? ' current' : ''}`} data-testid="user-account" data-name={a.name}
                      onClick={() => setChosen(a)}>
                      <span className="node-kind">{a.role ? 'role' : 'user'}</span>
                      <span className="node-name">{accountLabel(a)}</span>
                      {a.current && <span className="badge">you</span>}
                      {a.system && <span className="badge">system</span>}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
            <div className="users-detail">
              {!chosen ? <p className="muted">Choose an account.</p> : (
                <>
                  <h3 data-testid="user-title">{accountLabel(chosen)}</h3>
                  <dl className="user-attrs" data-testid="user-attributes">
                    <dt>Kind</dt><dd>{chosen.role ? 'role' : 'user'}</dd>
                    <dt>Attributes</dt><dd>{chosen.flags.join(', ') || 'none'}</dd>
                    {chosen.connection_limit != null && <><dt>Connection limit</dt><dd>{chosen.connection_limit}</dd></>}
                    {chosen.valid_until && <><dt>Password valid until</dt><dd>{chosen.valid_until}</dd></>}
                    {chosen.locked != null && <><dt>Locked</dt><dd>{chosen.locked ? 'yes' : 'no'}</dd></>}
                    {chosen.password_expired != null && <><dt>Password expired</dt><dd>{chosen.password_expired ? 'yes' : 'no'}</dd></>}
                    {chosen.auth_plugin && <><dt>Authentication</dt><dd>{chosen.auth_plugin}</dd></>}
                    {chosen.limits && <><dt>Limits</dt><dd>{`${chosen.limits.max_queries_per_hour} queries, ${chosen.limits.max_updates_per_hour} updates, ${chosen.limits.max_connections_per_hour} connections an hour; ${chosen.limits.max_user_connections} at once`}</dd></>}
                    <dt>Member of</dt><dd data-testid="user-member-of">{chosen.member_of.map(accountLabel).join(', ') || 'no roles'}</dd>
                  </dl>
                  <label className="inline"><span>Privileges in the database</span>
                    <input data-testid="user-priv-db" value={privDb} onChange={(e) => setPrivDb(e.target.value)} /></label>
                  {privError && <ErrorBox error={privError} />}
                  {privs && (
                    <>
                      {privs.unavailable.map((u, i) => <p key={i} className="muted">{u}</p>)}
                      <h4>Grants</h4>
                      {privs.grants.length ? <ul data-testid="user-grants">{privs.grants.map((g, i) => <li key={i} data-testid="user-grant-entry">{describeGrant(g)}</li>)}</ul> : <p className="muted">None</p>}
                      {privs.default_privileges.length > 0 && (
                        <><h4>Default privileges</h4><ul>{privs.default_privileges.map((d, i) => (
                          <li key={i}>{d.privileges.map((p) => p.privilege).join(', ')} on new {d.object_type} of {d.owner}{d.schema ? ` in ${d.schema}` : ''}</li>
                        ))}</ul></>
                      )}
                      {privs.owned.length > 0 && (
                        <><h4>Owned objects</h4><ul>{privs.owned.map((o, i) => <li key={i}>{o.owned} objects, {o.privileges} privileges in {o.database ?? 'the server'}</li>)}</ul></>
                      )}
                      {privs.statements.length > 0 && <><h4>As statements</h4><pre className="sql-preview">{privs.statements.join('\n')}</pre></>}
                    </>
                  )}
                </>
              )}
            </div>
          </div>
        </>
      )}
      {changing && (
        <UserChangeDialog sessionId={sessionId} model={model} op={changing.op} role={changing.role ?? false} account={changing.op === 'create' ? null : chosen}
          roles={roles} database={privDb}
          onClose={() => setChanging(null)}
          onApplied={(m) => { setChanging(null); setMessage(m); if (changing.op === 'drop') setChosen(null); void load(); }} />
      )}
    </Modal>
  );
}

function UserChangeDialog({ sessionId, model, op, role, account, roles, database, onClose, onApplied }: {
  sessionId: string; model: AccountModel | null; op: UserOp; role: boolean; account: Account | null; roles: Account[]; database: string;
  onClose(): void; onApplied(message: string): void;
}) {
  const [form, setForm] = useState<UserForm>(() => initialUserForm(op, account, database, role));
  const [script, setScript] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmReq, setConfirmReq] = useState<ConfirmationRequest | null>(null);
  const set = (p: Partial<UserForm>) => {
    setForm((f) => ({ ...f, ...p }));
    setScript(null);
  };
  const flags = model?.flags ?? [];
  const privileges = privilegesAt(model, form.level);
  const names = useObjectNames(sessionId, form.level === 'server' ? '' : form.database, form.schema);
  const levels = model ? model.levels.map((l) => l.level) : LEVELS;

  const build = () => {
    const b = buildUserChange(form, model, account);
    if ('problem' in b) {
      setProblem(b.problem);
      return null;
    }
    setProblem(null);
    return b.change;
  };

  const preview = async () => {
    const change = build();
    if (!change) return;
    setBusy(true);
    setError(null);
    try {
      setScript(await invoke<string>('user_change_preview', { sessionId, change }));
    } catch (e) {
      setError(asReply(e));
    } finally {
      setBusy(false);
    }
  };

  const apply = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    const change = build();
    if (!change) return;
    setBusy(true);
    setError(null);
    try {
      const a = await invoke<UserAnswer>('apply_user_change', { sessionId, change, ...(confirmation ? { confirmation } : {}) });
      if (a.status === 'needs_confirmation') {
        setConfirmReq(a.request);
        return;
      }
      onApplied(`${userTitle(op)}: ${a.value} ${a.value === 1 ? 'statement' : 'statements'} run.`);
    } catch (e) {
      setError(asReply(e));
    } finally {
      setBusy(false);
    }
  };

  const showAttrs = op === 'create' || op === 'alter';
  const showPassword = (op === 'create' && !form.role) || op === 'set_password';
  return (
    <Modal label={userTitle(op)} className="wide" testid="user-change-dialog" onCancel={() => { if (!confirmReq) onClose(); }}>
      <form onSubmit={(e) => { e.preventDefault(); if (script != null) void apply(); else void preview(); }}>
        <h2>{userTitle(op)}{account && <span className="muted"> {accountLabel(account)}</span>}</h2>
        {op === 'create' && (
          <>
            <label className="field"><span>{form.role ? 'Role name' : 'User name'}</span>
              <input data-autofocus data-testid="user-form-name" value={form.name} onChange={(e) => set({ name: e.target.value })} /></label>
            {model?.model === 'user_host' && (
              <label className="field"><span>Host (% for any)</span><input data-testid="user-form-host" value={form.host} onChange={(e) => set({ host: e.target.value })} /></label>
            )}
            <label className="check"><input type="checkbox" checked={form.role} onChange={(e) => set({ role: e.target.checked })} /> A role rather than a user</label>
          </>
        )}
        {showPassword && (
          <>
            <label className="field"><span>Password</span><input type="password" autoComplete="new-password" data-testid="user-form-password" value={form.password} onChange={(e) => set({ password: e.target.value })} /></label>
            <label className="field"><span>Password again</span><input type="password" autoComplete="new-password" data-testid="user-form-password2" value={form.password2} onChange={(e) => set({ password2: e.target.value })} /></label>
          </>
        )}
        {showAttrs && (
          <>
            {flags.length > 0 && (
              <fieldset className="flags"><legend>Attributes</legend>
                {flags.map((f) => (
                  <label key={f} className="check"><input type="checkbox" data-testid={`user-flag-${f}`} checked={form.flags.includes(f)}
                    onChange={(e) => set({ flags: e.target.checked ? [...form.flags, f] : form.flags.filter((x) => x !== f) })} /> {f}</label>
                ))}
              </fieldset>
            )}
            {model?.connection_limit && <label className="field"><span>Connection limit (-1 for none)</span><input value={form.connectionLimit} onChange={(e) => set({ connectionLimit: e.target.value })} /></label>}
            {model?.valid_until && <label className="field"><span>Password valid until</span><input placeholder="2030-01-01" value={form.validUntil} onChange={(e) => set({ validUntil: e.target.value })} /></label>}
            {model?.lock && (
              <label className="field"><span>Lock</span>
                <select value={form.locked} onChange={(e) => set({ locked: e.target.value as UserForm['locked'] })}>
                  <option value="keep">Unchanged</option><option value="lock">Locked</option><option value="unlock">Unlocked</option>
                </select></label>
            )}
            {model?.expire_password && <label className="check"><input type="checkbox" checked={form.expirePassword} onChange={(e) => set({ expirePassword: e.target.checked })} /> Expire the password</label>}
            {op === 'create' && roles.length > 0 && (
              <fieldset className="flags"><legend>Member of</legend>
                {roles.map((r) => (
                  <label key={accountLabel(r)} className="check"><input type="checkbox" checked={form.memberOf.includes(r.name)}
                    onChange={(e) => set({ memberOf: e.target.checked ? [...form.memberOf, r.name] : form.memberOf.filter((x) => x !== r.name) })} /> {accountLabel(r)}</label>
                ))}
              </fieldset>
            )}
          </>
        )}
        {op === 'rename' && (
          <label className="field"><span>New name</span><input data-autofocus data-testid="user-form-new-name" value={form.newName} onChange={(e) => set({ newName: e.target.value })} /></label>
        )}
        {op === 'drop' && (
          <>
            <p className="error-text">The account loses its access to the server.</p>
            {model?.owned_objects && (
              <>
                <label className="field"><span>Give its objects to (a role, or empty)</span><input value={form.reassignTo} onChange={(e) => set({ reassignTo: e.target.value })} /></label>
                <label className="check"><input type="checkbox" checked={form.dropOwned} onChange={(e) => set({ dropOwned: e.target.checked })} /> Drop the objects it owns</label>
                <label className="field"><span>In the database</span><input value={form.database} onChange={(e) => set({ database: e.target.value })} /></label>
              </>
            )}
          </>
        )}
        {(op === 'grant' || op === 'revoke') && (
          <>
            <label className="field"><span>On</span>
              <select data-testid="user-form-level" value={form.level} onChange={(e) => set({ level: e.target.value as GrantLevel, privileges: [] })}>
                {levels.map((l) => <option key={l} value={l}>{LEVEL_LABEL[l]}</option>)}
              </select></label>
            {form.level !== 'server' && <label className="field"><span>Database</span><input data-testid="user-form-database" list="user-form-databases" value={form.database} onChange={(e) => set({ database: e.target.value })} /></label>}
            <datalist id="user-form-databases" data-testid="user-form-database-list">{names.databases.map((n) => <option key={n} value={n} />)}</datalist>
            <datalist id="user-form-schemas" data-testid="user-form-schema-list">{names.schemas.map((n) => <option key={n} value={n} />)}</datalist>
            <datalist id="user-form-tables" data-testid="user-form-table-list">{names.tables.map((n) => <option key={n} value={n} />)}</datalist>
            {(form.level === 'schema' || form.level === 'schema_tables' || form.level === 'table') && (
              <label className="field"><span>Schema</span><input data-testid="user-form-schema" list="user-form-schemas" value={form.schema} onChange={(e) => set({ schema: e.target.value })} /></label>
            )}
            {form.level === 'table' && <label className="field"><span>Table</span><input data-testid="user-form-table" list="user-form-tables" value={form.table} onChange={(e) => set({ table: e.target.value })} /></label>}
            <fieldset className="flags"><legend>Privileges</legend>
              {privileges.length ? privileges.map((p) => (
                <label key={p} className="check"><input type="checkbox" data-testid={`user-priv-${p}`} checked={form.privileges.includes(p)}
                  onChange={(e) => set({ privileges: e.target.checked ? [...form.privileges, p] : form.privileges.filter((x) => x !== p) })} /> {p}</label>
              )) : (
                <input aria-label="Privileges" placeholder="SELECT, INSERT" value={form.privileges.join(', ')}
                  onChange={(e) => set({ privileges: e.target.value.split(',').map((x) => x.trim()).filter(Boolean) })} />
              )}
            </fieldset>
            <label className="check"><input type="checkbox" checked={form.grantOption} onChange={(e) => set({ grantOption: e.target.checked })} />
              {op === 'grant' ? ' It may grant them on' : ' Only the right to grant them on'}</label>
          </>
        )}
        {(op === 'grant_role' || op === 'revoke_role') && (
          <>
            <label className="field"><span>Role</span>
              <select data-testid="user-form-role" value={form.roleName} onChange={(e) => set({ roleName: e.target.value })}>
                <option value="">Choose…</option>
                {(op === 'revoke_role' ? account?.member_of ?? [] : roles).map((r) => <option key={accountLabel(r)} value={r.name}>{accountLabel(r)}</option>)}
              </select></label>
            {op === 'grant_role' && <label className="check"><input type="checkbox" checked={form.grantOption} onChange={(e) => set({ grantOption: e.target.checked })} /> It may grant the role on</label>}
          </>
        )}
        {problem && <p className="error-text" data-testid="user-form-problem">{problem}</p>}
        {error && <ErrorBox error={error} />}
        {script != null && (<><h3>Statements to run</h3><pre className="sql-preview" data-testid="user-script">{script}</pre></>)}
        <PreviewButtons shown={script != null} danger={op === 'drop' || op.startsWith('revoke')} busy={busy} onCancel={onClose}
          testids={{ preview: 'user-form-preview', apply: 'user-form-apply' }} />
      </form>
      <ConfirmAgain request={confirmReq} okLabel="Apply" onClose={() => setConfirmReq(null)}
        onConfirmed={(c) => void apply(c)} onRefused={() => setProblem('Nothing was changed.')} />
    </Modal>
  );
}
