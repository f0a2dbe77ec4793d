import { useEffect, useMemo, useState } from 'react';
import {
  ConfirmationRequest, ConnectionDraft, ConnectionList, ConnectionSummary, ConnConfig, EngineInfo, ENVIRONMENTS, Environment,
  SSL_MODES, SshHop, SslMode,
} from '../api/api';
import { blankConfig, newFileText, preferOffered, secretFieldOf, SERVICE_HOSTS, serverKindNote, withEngine } from './connectionDefaults';
import { CommandError, invoke, shellOp, transport } from '../api/invoke';
import { passwordChange, sentences } from '../session/sessionLogic';
import { Icon, Modal } from '../ui/ui';
import { Confirm } from '../ui/Confirm';
import { DynamoFields } from './DynamoFields';
import { connectionMatches, FILTER_FROM } from './listFilter';
import { D1Fields } from './D1Fields';
import { SnowflakeFields } from './SnowflakeFields';

/** The engine's two-letter mark on its colour. */
export function EngineMark({ engine, fallback }: { engine: EngineInfo | undefined; fallback: string }) {
  const hue = engine?.hue ?? 220;
  return (
    <span className="engine-mark" title={engine?.name ?? fallback} style={{ background: `hsl(${hue} 45% 32%)`, color: `hsl(${hue} 80% 88%)` }}>
      {engine?.mark ?? fallback.slice(0, 2)}
    </span>
  );
}

interface ListProps {
  list: ConnectionList;
  engines: EngineInfo[];
  busy: string | null;
  onConnect(c: ConnectionSummary): void;
  onEdit(c: ConnectionSummary | null): void;
  onChanged(): void;
  onDeleted(id: string): void;
  onError(e: unknown): void;
  /** Opens the import of other tools' connections. */
  onImport?(): void;
}

export function ConnectionSidebar({ list, engines, busy, onConnect, onEdit, onChanged, onDeleted, onError, onImport }: ListProps) {
  const [newFolder, setNewFolder] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ request: ConfirmationRequest; okLabel: string; go(): void } | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; old: string; name: string } | null>(null);
  const [filter, setFilter] = useState('');
  const engineName = (e: string) => engines.find((x) => x.engine === e)?.name ?? e;
  const shown = list.connections.filter((c) => connectionMatches(c, filter, engineName(c.config.engine), list.folders));
  const filtering = filter.trim() !== '';
  const act = async (f: () => Promise<unknown>) => {
    try {
      await f();
      onChanged();
    } catch (e) {
      onError(e);
    }
  };
  const item = (c: ConnectionSummary) => (
    <li key={c.id} className="conn" data-testid="connection-item" data-name={c.name}>
      <button className="conn-main" onClick={() => onConnect(c)} disabled={busy === c.id}
        title={`${engineName(c.config.engine)} · ${c.config.host || c.config.database} · ${c.environment}`}>
        <span className={`env env-${c.environment}`} title={c.environment} />
        <EngineMark engine={engines.find((x) => x.engine === c.config.engine)} fallback={c.config.engine} />
        <span className="conn-name">{c.name}</span>
        <span className="conn-engine">{engineName(c.config.engine)}</span>
      </button>
      <span className="conn-actions">
        <button title={c.favorite ? 'Remove from favourites' : 'Add to favourites'} className={c.favorite ? 'star on' : 'star'}
          aria-label="Favourite" onClick={() => act(() => invoke('set_favorite', { id: c.id, favorite: !c.favorite }))}><Icon name="star" filled={c.favorite} /></button>
        <button title="Edit" aria-label="Edit" data-testid="edit-connection" onClick={() => onEdit(c)}><Icon name="edit" /></button>
        <button title="Duplicate" aria-label="Duplicate" onClick={() => act(() => invoke('duplicate_connection', { id: c.id }))}><Icon name="copy" /></button>
        <button title="Delete" aria-label="Delete" data-testid="delete-connection" onClick={() => {
          setAsking({
            request: {
              title: `Delete the connection ${c.name}?`, reasons: ['Its open tabs are closed.'], require_typed_name: null,
              destructive: true, connection_name: c.name, environment: c.environment,
            },
            okLabel: 'Delete',
            go: () => void act(async () => {
              await invoke('delete_connection', { id: c.id });
              onDeleted(c.id);
            }),
          });
        }}><Icon name="trash" /></button>
      </span>
    </li>
  );
  const favourites = shown.filter((c) => c.favorite);
  const loose = shown.filter((c) => !c.folder_id || !list.folders.some((f) => f.id === c.folder_id));
  return (
    <aside className="sidebar">
      <div className="sidebar-head">
        <span>Connections</span>
        <button data-testid="new-connection" onClick={() => onEdit(null)}><Icon name="plus" /> New</button>
        <button title="New folder" onClick={() => setNewFolder('')}><Icon name="folder" /> Folder</button>
      </div>
      {newFolder != null && (
        <form className="inline-form" onSubmit={(e) => {
          e.preventDefault();
          const name = newFolder.trim();
          setNewFolder(null);
          if (name) void act(() => invoke('create_folder', { name }));
        }}>
          <input autoFocus placeholder="Folder name" value={newFolder} onChange={(e) => setNewFolder(e.target.value)} />
        </form>
      )}
      {(list.connections.length >= FILTER_FROM || filtering) && (
        <input type="search" className="conn-filter" data-testid="connection-filter" aria-label="Filter connections"
          placeholder="Filter by name, engine, host…" value={filter} onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => { if (e.key === 'Escape') setFilter(''); }} />
      )}
      {favourites.length > 0 && (
        <section>
          <h3>Favourites</h3>
          <ul>{favourites.map(item)}</ul>
        </section>
      )}
      {list.folders.filter((f) => !filtering || shown.some((c) => c.folder_id === f.id)).map((f) => (
        <section key={f.id}>
          <h3 className="folder">
            <span>▾ {f.name}</span>
            <span className="conn-actions">
              <button title="Rename folder" aria-label="Rename folder" data-testid="rename-folder"
                onClick={() => setRenaming({ id: f.id, old: f.name, name: f.name })}><Icon name="edit" /></button>
              <button title="Delete folder" onClick={() => {
                setAsking({
                  request: {
                    title: `Delete the folder ${f.name}?`, reasons: ['Its connections stay.'], require_typed_name: null,
                    destructive: true, connection_name: '', environment: 'Local',
                  },
                  okLabel: 'Delete',
                  go: () => void act(() => invoke('delete_folder', { id: f.id })),
                });
              }}><Icon name="trash" /></button>
            </span>
          </h3>
          <ul>{shown.filter((c) => c.folder_id === f.id).map(item)}</ul>
        </section>
      ))}
      <section>
        {list.folders.length > 0 && (!filtering || loose.length > 0) && <h3>Other</h3>}
        <ul>{loose.map(item)}</ul>
      </section>
      {list.connections.length === 0 && <p className="empty">No saved connections yet.</p>}
      {filtering && shown.length === 0 && <p className="empty" data-testid="connection-filter-none">No connection matches.</p>}
      {onImport && (
        <div className="sidebar-foot">
          <button data-testid="import-from-app" onClick={onImport} title="Bring over the saved connections of another database tool">Import from another app…</button>
        </div>
      )}
      {asking && (
        <Confirm request={asking.request} okLabel={asking.okLabel} onAnswer={(_, ok) => {
          setAsking(null);
          if (ok) asking.go();
        }} />
      )}
      {renaming && (
        <Modal label="Rename folder" className="confirm" testid="rename-folder-dialog" onCancel={() => setRenaming(null)}>
          <form onSubmit={(e) => {
            e.preventDefault();
            const name = renaming.name.trim();
            if (!name) return;
            setRenaming(null);
            if (name !== renaming.old) void act(() => invoke('rename_folder', { id: renaming.id, name }));
          }}>
            <h2>Rename the folder {renaming.old}</h2>
            <label className="field"><span>Name</span>
              <input data-autofocus data-testid="folder-name" value={renaming.name} onChange={(e) => setRenaming({ ...renaming, name: e.target.value })} /></label>
            {!renaming.name.trim() && <p className="error-text" data-testid="folder-name-problem">Enter the folder's name.</p>}
            <div className="buttons">
              <button type="button" data-testid="rename-folder-cancel" onClick={() => setRenaming(null)}>Cancel</button>
              <button type="submit" className="primary" data-testid="rename-folder-save" disabled={!renaming.name.trim()}>Rename</button>
            </div>
          </form>
        </Modal>
      )}
    </aside>
  );
}

/** A secret box: empty keeps a saved secret; "save" off removes it. */
interface SecretField { typed: string; save: boolean }
const blankSecret = (): SecretField => ({ typed: '', save: true });

const SSL_LABELS: Record<SslMode, string> = {
  disable: 'Off', prefer: 'Prefer (may fall back to plain text)', require: 'Require (certificate not checked)',
  'verify-ca': 'Verify CA', 'verify-full': 'Verify CA and host name',
};
const TLS_FILE_LABELS = { ca_file: 'CA certificate', client_cert_file: 'Client certificate', client_key_file: 'Client key' } as const;

/** The host of an endpoint URL, or the empty text when it is none. */
function endpointHost(url: string): string {
  try {
    return new URL(url.trim()).hostname;
  } catch {
    return '';
  }
}

/** Engines whose client library the user installs: offered even while it is missing, with the reason. */
const NEEDS_CLIENT_LIBRARY = new Set(['oracle']);
const needsClient = (e: EngineInfo) => !e.available && NEEDS_CLIENT_LIBRARY.has(e.engine);

const blankHop = (): SshHop => ({ host: '', port: 22, username: '', auth: { method: 'password' } });

interface EditorProps {
  editing: ConnectionSummary | null;
  engines: EngineInfo[];
  list: ConnectionList;
  onClose(saved: boolean): void;
}

function SecretInput({ label, field, stored, onChange, testid, error }: {
  label: string; field: SecretField; stored: boolean; onChange(f: SecretField): void; testid: string; error?: string | null;
}) {
  return (
    <div className="field">
      <span id={`${testid}-label`}>{label}</span>
      <input aria-labelledby={`${testid}-label`} type="password" autoComplete="new-password" value={field.typed} data-testid={testid}
        placeholder={stored && field.save ? 'Saved: type to replace' : ''} onChange={(e) => onChange({ ...field, typed: e.target.value })} />
      <label className="check small">
        <input type="checkbox" data-testid={`${testid}-save`} checked={field.save} onChange={(e) => onChange({ ...field, save: e.target.checked })} />
        Save
      </label>
      {error && <p className="error-text" data-testid={`${testid}-error`} role="alert">{error}</p>}
    </div>
  );
}

export function ConnectionEditor({ editing, engines, list, onClose }: EditorProps) {
  const available = useMemo(() => engines.filter((e) => e.available), [engines]);
  const [name, setName] = useState(editing?.name ?? '');
  const [folder, setFolder] = useState<string | null>(editing?.folder_id ?? null);
  const [environment, setEnvironment] = useState<Environment>(editing?.environment ?? 'Local');
  const [favorite, setFavorite] = useState(editing?.favorite ?? false);
  const [config, setConfig] = useState<ConnConfig>(editing?.config ?? blankConfig(available[0]));
  // The password box: empty keeps a saved password; "save password" off removes it.
  const [passwordText, setPasswordText] = useState('');
  const [savePassword, setSavePassword] = useState(editing ? editing.has_password : true);
  const [sshSecrets, setSshSecrets] = useState<SecretField[]>(() => (editing?.ssh_secrets ?? []).map(() => blankSecret()));
  // `note`: neither success nor failure (a file connecting will create), in the plain colour;
  // `warning`: said on its own line under the status.
  const [status, setStatus] = useState<{ ok: boolean; text: string; warn?: boolean; note?: boolean; warning?: string | null } | null>(null);
  // A refused secret is said under its own field, by Test and Save alike.
  const [fieldError, setFieldError] = useState<{ field: 'password' | number; text: string } | null>(null);
  const [working, setWorking] = useState(false);
  // A test against a slow or silent server can take its whole connect time-out: say it runs.
  const [testing, setTesting] = useState(false);
  // Why the chosen engine cannot connect yet (its client library is missing), as the back end says it.
  const [clientNote, setClientNote] = useState<string | null>(null);
  const engine = engines.find((e) => e.engine === config.engine);
  const fileBased = engine?.file_based ?? false;
  // BigQuery is a project over HTTPS: no host, port, user or tunnel.
  const bigQuery = config.engine === 'bigquery';
  const prop = (k: string) => config.properties?.[k] ?? '';
  const setProp = (k: string, v: string) => setConfig((c) => {
    const next = { ...(c.properties ?? {}) };
    if (v.trim() === '') delete next[k];
    else next[k] = v;
    return { ...c, properties: next };
  });
  const browseKey = async () => {
    const path = await shellOp<string | null>('dialog:open', { title: 'Google credentials file' });
    if (path) setProp('key_file', path);
  };

  // The engine list arrives after the form opens: start from the first engine that can connect.
  useEffect(() => {
    if (editing || !engines.length) return;
    const chosen = engines.find((e) => e.engine === config.engine);
    if (available.length && !chosen?.available && !(chosen && needsClient(chosen))) setConfig(blankConfig(available[0]));
    else if (!available.length && config.port === 0) setConfig(blankConfig(engines.find((e) => e.engine === config.engine)));
  }, [available, engines, editing, config.engine, config.port]);

  // Asking for the draft's databases loads the engine's client and nothing else: no profile
  // check, no network. Its refusal is the install advice, shown as soon as the engine is chosen.
  const missingClient = !!engine && needsClient(engine);
  useEffect(() => {
    if (!missingClient) { setClientNote(null); return; }
    let live = true;
    invoke('draft_databases', { draft: draft('test') }).then(
      () => { if (live) setClientNote(null); },
      (e: unknown) => {
        if (!live) return;
        setClientNote(e instanceof CommandError ? sentences(e.reply.message, e.reply.action) : String(e));
      });
    return () => { live = false; };
    // The note depends on the engine alone, not on the rest of the form.
  }, [missingClient, config.engine]);

  const set = <K extends keyof ConnConfig>(k: K, v: ConnConfig[K]) => setConfig((c) => ({ ...c, [k]: v }));
  // A cloud kind may fall back to plain text only on this machine (an emulator); BigQuery's host is its endpoint's.
  const tlsHost = bigQuery ? endpointHost(prop('endpoint')) : config.host;
  const mayPrefer = preferOffered(config.engine, tlsHost);
  const sslChoices = SSL_MODES.filter((m) => m !== 'prefer' || mayPrefer || config.ssl_mode === 'prefer');
  // A new form whose host moved off this machine leaves the mode that would fall back.
  useEffect(() => {
    if (!editing && !mayPrefer && config.ssl_mode === 'prefer') setConfig((c) => ({ ...c, ssl_mode: 'verify-full' }));
  }, [editing, mayPrefer, config.ssl_mode]);
  const hops: SshHop[] = config.ssh ? [...config.ssh.jumps, config.ssh.host] : [];
  const setHops = (h: SshHop[]) => {
    set('ssh', h.length ? { host: h[h.length - 1], jumps: h.slice(0, -1) } : null);
    setSshSecrets((s) => h.map((_, i) => s[i] ?? blankSecret()));
  };

  const draft = (what: 'save' | 'test'): ConnectionDraft => ({
    id: editing?.id ?? null,
    name: name.trim() || (fileBased ? config.database.split('/').pop() || 'SQLite' : bigQuery ? config.database.trim() || 'BigQuery' : config.host || 'Connection'),
    folder_id: folder,
    environment,
    favorite,
    config: { ...config, port: Number(config.port) || 0 },
    password: passwordChange(what, passwordText, savePassword, !!editing?.has_password),
    ssh_secrets: sshSecrets.map((f, i) => passwordChange(what, f.typed, f.save, !!editing?.ssh_secrets[i])),
  });

  const run = async (what: 'save' | 'test') => {
    setWorking(true);
    setTesting(what === 'test');
    setStatus(null);
    setFieldError(null);
    try {
      if (what === 'save') {
        await invoke('save_connection', { draft: draft('save') });
        onClose(true);
        return;
      }
      const info = await invoke<{ version?: string; latency_ms?: number }>('test_connection', { draft: draft('test') });
      const connected = `Connected${info?.version ? `: ${info.version}` : ''}${info?.latency_ms != null ? ` (${info.latency_ms} ms)` : ''}.`;
      // Another kind of the same family answers too, but its tools and SQL differ: say so.
      const note = serverKindNote(config.engine, info?.version, engine?.name ?? config.engine);
      setStatus({ ok: true, text: note ? `${connected} ${note}` : connected, warn: !!note });
    } catch (e) {
      if (e instanceof CommandError && e.reply.code === 'NEW_FILE') {
        setStatus({ ok: false, note: true, text: newFileText(e.reply.message, e.reply.action), warning: e.reply.hint });
        return;
      }
      const msg = e instanceof CommandError ? sentences(e.reply.message, e.reply.hint && `Hint: ${e.reply.hint}`, e.reply.action) : String(e);
      const field = e instanceof CommandError ? secretFieldOf(e.reply.message) : null;
      if (field != null) setFieldError({ field, text: msg });
      else setStatus({ ok: false, text: msg });
    } finally {
      setWorking(false);
      setTesting(false);
    }
  };

  const browseTls = async (k: keyof ConnConfig['tls_files']) => {
    const path = await shellOp<string | null>('dialog:open', { title: TLS_FILE_LABELS[k] });
    if (path) set('tls_files', { ...config.tls_files, [k]: path });
  };

  const browse = async () => {
    const path = await shellOp<string | null>('dialog:open', { title: 'Database file' });
    if (path) set('database', path);
  };

  return (
    <Modal label={editing ? `Edit ${editing.name}` : 'New connection'} className="editor" testid="connection-editor" onCancel={() => onClose(false)}>
      <form onSubmit={(e) => { e.preventDefault(); void run('save'); }}>
        <h2>{editing ? `Edit ${editing.name}` : 'New connection'}</h2>
        <div className="grid2">
          <label className="field">
            <span>Engine</span>
            <select data-testid="engine" data-autofocus value={config.engine} onChange={(e) => {
              const next = engines.find((x) => x.engine === e.target.value);
              setConfig((c) => withEngine(c, e.target.value, next));
            }}>
              <optgroup label="In this build">
                {engines.filter((e) => e.available).map((e) => (
                  <option key={e.engine} value={e.engine}>{e.name}{e.beta ? ' (beta)' : ''}</option>
                ))}
              </optgroup>
              {engines.some(needsClient) && (
                <optgroup label="Needs its client library" data-testid="engines-need-client">
                  {engines.filter(needsClient).map((e) => (
                    <option key={e.engine} value={e.engine}>{e.name} (client library needed)</option>
                  ))}
                </optgroup>
              )}
              {engines.some((e) => !e.available && !needsClient(e)) && (
                <optgroup label="Not in this build yet" data-testid="engines-unavailable">
                  {engines.filter((e) => !e.available && !needsClient(e)).map((e) => (
                    <option key={e.engine} value={e.engine} disabled>{e.name}</option>
                  ))}
                </optgroup>
              )}
            </select>
          </label>
          {clientNote && <p className="error-text field wide" data-testid="engine-client-note">{clientNote}</p>}
          <label className="field">
            <span>Name</span>
            <input data-testid="conn-name" value={name} onChange={(e) => setName(e.target.value)} placeholder="My database" />
          </label>
          {bigQuery ? (
            <>
              <label className="field"><span>Project</span><input data-testid="bq-project" value={config.database} placeholder="my-project-123" onChange={(e) => set('database', e.target.value)} /></label>
              <label className="field"><span>Default dataset</span><input data-testid="bq-dataset" value={prop('dataset')} placeholder="optional" onChange={(e) => setProp('dataset', e.target.value)} /></label>
              <label className="field"><span>Location</span><input data-testid="bq-location" value={prop('location')} placeholder="US, EU, europe-west1 (optional)" onChange={(e) => setProp('location', e.target.value)} /></label>
              <label className="field"><span>Endpoint</span><input data-testid="bq-endpoint" value={prop('endpoint')} placeholder="the public API (optional)" onChange={(e) => setProp('endpoint', e.target.value)} /></label>
              <label className="field">
                <span>Sign in with</span>
                <select data-testid="bq-auth" value={config.auth?.method === 'gcp_iam' ? 'gcp_iam' : 'password'} onChange={(e) => set('auth', { method: e.target.value })}>
                  <option value="password">Key file (service account or user)</option>
                  <option value="gcp_iam">Google Cloud CLI (gcloud)</option>
                </select>
              </label>
              {config.auth?.method !== 'gcp_iam' && (
                <label className="field wide">
                  <span>Key file</span>
                  <div className="row">
                    <input data-testid="bq-key-file" value={prop('key_file')} placeholder="/path/to/key.json" onChange={(e) => setProp('key_file', e.target.value)} />
                    {transport.window && <button type="button" onClick={() => void browseKey()}>Browse…</button>}
                  </div>
                </label>
              )}
              <label className="field">
                <span>TLS (custom endpoint)</span>
                <select data-testid="ssl-mode" value={config.ssl_mode} onChange={(e) => set('ssl_mode', e.target.value as SslMode)}>
                  {sslChoices.map((m) => <option key={m} value={m}>{SSL_LABELS[m]}</option>)}
                </select>
              </label>
              <label className="field">
                <span>{TLS_FILE_LABELS.ca_file}</span>
                <input data-testid="tls-ca_file" value={config.tls_files.ca_file ?? ''} placeholder="/path/to/ca.pem (optional)"
                  onChange={(e) => set('tls_files', { ...config.tls_files, ca_file: e.target.value.trim() === '' ? null : e.target.value })} />
              </label>
            </>
          ) : fileBased ? (
            <label className="field wide">
              <span>Database file</span>
              <div className="row">
                <input data-testid="file-path" value={config.database} onChange={(e) => set('database', e.target.value)} placeholder="/path/to/database.db" />
                <button type="button" onClick={browse}>Browse…</button>
              </div>
            </label>
          ) : (
            <>
              {config.engine === 'dynamodb' && <DynamoFields config={config} set={set} />}
              {(config.engine === 'cassandra' || config.engine === 'scylladb') && (
                <label className="field"><span>Datacenter</span><input data-testid="cql-datacenter" value={prop('datacenter')} placeholder="preferred datacenter (optional)" onChange={(e) => setProp('datacenter', e.target.value)} /></label>
              )}
              {config.engine === 'd1' && <D1Fields config={config} set={set} loadNames={() => invoke<string[]>('draft_databases', { draft: draft('test') })} />}
              {config.engine === 'snowflake' && <SnowflakeFields prop={prop} setProp={setProp} />}
              <label className="field"><span>Host</span><input data-testid="host" value={config.host} placeholder={SERVICE_HOSTS[config.engine]} onChange={(e) => set('host', e.target.value)} /></label>
              <label className="field"><span>Port</span><input data-testid="port" type="number" min={0} max={65535} value={config.port} onChange={(e) => set('port', Number(e.target.value))} /></label>
              <label className="field"><span>{config.engine === 'oracle' ? 'Service' : 'Database'}</span><input data-testid="database" value={config.database} placeholder={config.engine === 'oracle' ? 'FREEPDB1' : undefined} onChange={(e) => set('database', e.target.value)} /></label>
              <label className="field"><span>User</span><input data-testid="user" value={config.username} onChange={(e) => set('username', e.target.value)} autoComplete="off" /></label>
              <div className="field">
                <span id="conn-password">Password</span>
                <input aria-labelledby="conn-password" type="password" autoComplete="new-password" data-testid="password" value={passwordText}
                  placeholder={editing?.has_password && savePassword ? 'Saved: type to replace' : ''}
                  onChange={(e) => setPasswordText(e.target.value)} />
                <label className="check small">
                  <input type="checkbox" data-testid="save-password" checked={savePassword} onChange={(e) => setSavePassword(e.target.checked)} />
                  Save password
                </label>
                {fieldError?.field === 'password' && <p className="error-text" data-testid="password-error" role="alert">{fieldError.text}</p>}
              </div>
              <label className="field">
                <span>TLS</span>
                <select data-testid="ssl-mode" value={config.ssl_mode} onChange={(e) => set('ssl_mode', e.target.value as SslMode)}>
                  {sslChoices.map((m) => <option key={m} value={m}>{SSL_LABELS[m]}</option>)}
                </select>
              </label>
              {config.ssl_mode !== 'disable' && config.ssl_mode !== 'prefer' && (
                <fieldset className="tls-files wide" data-testid="tls-files">
                  <legend>TLS files</legend>
                  {(['ca_file', 'client_cert_file', 'client_key_file'] as const)
                    .filter((k) => k !== 'ca_file' || config.ssl_mode !== 'require')
                    .map((k) => (
                      <label className="field" key={k}>
                        <span>{config.engine === 'oracle' && k === 'ca_file' ? 'CA file (its folder holds the wallet)' : TLS_FILE_LABELS[k]}</span>
                        <div className="row">
                          <input data-testid={`tls-${k}`} value={config.tls_files[k] ?? ''} placeholder="/path/to/file.pem"
                            onChange={(e) => set('tls_files', { ...config.tls_files, [k]: e.target.value.trim() === '' ? null : e.target.value })} />
                          {transport.window && <button type="button" onClick={() => void browseTls(k)}>Browse…</button>}
                        </div>
                      </label>
                    ))}
                </fieldset>
              )}
            </>
          )}
          <label className="field">
            <span>Environment</span>
            <select data-testid="environment" value={environment} onChange={(e) => setEnvironment(e.target.value as Environment)}>
              {ENVIRONMENTS.map((m) => <option key={m}>{m}</option>)}
            </select>
          </label>
          <label className="field">
            <span>Folder</span>
            <select value={folder ?? ''} onChange={(e) => setFolder(e.target.value || null)}>
              <option value="">None</option>
              {list.folders.map((f) => <option key={f.id} value={f.id}>{f.name}</option>)}
            </select>
          </label>
          <label className="check"><input type="checkbox" checked={favorite} onChange={(e) => setFavorite(e.target.checked)} /> Favourite</label>
          <label className="check"><input type="checkbox" data-testid="conn-read-only" checked={config.read_only} onChange={(e) => set('read_only', e.target.checked)} /> Read-only</label>
        </div>
        {!fileBased && !bigQuery && (
          <fieldset className="ssh">
            <legend>
              <label className="check"><input type="checkbox" checked={hops.length > 0} onChange={(e) => setHops(e.target.checked ? [blankHop()] : [])} /> SSH tunnel</label>
            </legend>
            {hops.map((h, i) => (
              <div className="hop" key={i}>
                <span className="hop-label">{i === hops.length - 1 ? 'SSH host' : `Jump ${i + 1}`}</span>
                <input placeholder="host" value={h.host} onChange={(e) => setHops(hops.map((x, j) => (j === i ? { ...x, host: e.target.value } : x)))} />
                <input type="number" className="short" value={h.port} onChange={(e) => setHops(hops.map((x, j) => (j === i ? { ...x, port: Number(e.target.value) } : x)))} />
                <input placeholder="user" value={h.username} onChange={(e) => setHops(hops.map((x, j) => (j === i ? { ...x, username: e.target.value } : x)))} />
                <select value={h.auth.method} onChange={(e) => {
                  const m = e.target.value;
                  const auth = m === 'private_key' ? { method: 'private_key' as const, path: '' } : m === 'agent' ? { method: 'agent' as const } : { method: 'password' as const };
                  setHops(hops.map((x, j) => (j === i ? { ...x, auth } : x)));
                }}>
                  <option value="password">Password</option>
                  <option value="private_key">Key file</option>
                  <option value="agent">Agent</option>
                </select>
                {h.auth.method === 'private_key' && (
                  <input placeholder="~/.ssh/id_ed25519" value={h.auth.path} onChange={(e) => setHops(hops.map((x, j) => (j === i ? { ...x, auth: { method: 'private_key', path: e.target.value } } : x)))} />
                )}
                {h.auth.method !== 'agent' && (
                  <SecretInput label={h.auth.method === 'password' ? 'Password' : 'Passphrase'} field={sshSecrets[i] ?? blankSecret()}
                    stored={!!editing?.ssh_secrets[i]} testid={`ssh-secret-${i}`} error={fieldError?.field === i ? fieldError.text : null}
                    onChange={(f) => setSshSecrets((s) => hops.map((_, j) => (j === i ? f : s[j] ?? blankSecret())))} />
                )}
                <button type="button" title="Remove hop" aria-label="Remove hop" onClick={() => setHops(hops.filter((_, j) => j !== i))}><Icon name="close" /></button>
              </div>
            ))}
            {hops.length > 0 && <button type="button" onClick={() => setHops([blankHop(), ...hops])}>+ Jump host</button>}
          </fieldset>
        )}
        {/* The status and the buttons stay at the foot of a form that scrolls. */}
        <div className="editor-dock" data-testid="editor-dock">
        {testing && <p className="muted" role="status" data-testid="editor-testing">Testing…</p>}
        {status && <p className={status.note ? 'status-note' : status.warn ? 'warning-text' : status.ok ? 'ok' : 'error-text'} data-testid="editor-status" data-warn={status.warn ? 'yes' : undefined}>{status.text}</p>}
        {status?.warning && <p className="warning-text" data-testid="editor-status-warning">{status.warning}</p>}
        <div className="buttons">
          <button type="button" onClick={() => onClose(false)}>Cancel</button>
          <button type="button" disabled={working} data-testid="test-connection" onClick={() => void run('test')}>{testing ? 'Testing…' : 'Test'}</button>
          <button type="submit" className="primary" disabled={working} data-testid="save-connection">Save</button>
        </div>
        </div>
      </form>
    </Modal>
  );
}
