import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { Confirmation, ConfirmationRequest, ObjectRef } from '../api/api';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import { REFRESH_CHOICES, formatBytes, formatDuration, isLongRunning, ownSessionBadge, ownSessionRequest, ownSessionRole, ownSessionTab, withOwnTab } from './monitorLogic';
import { TabTitles } from '../ui/tabTitles';
import { ConfirmAgain } from '../ui/Confirm';
import { ErrorBox, StatusNotes } from '../ui/ErrorBox';
import { Modal } from '../ui/ui';

export interface MonitorProcess {
  pid: number;
  user: string | null;
  database: string | null;
  client: string | null;
  /** The name the client gave itself; absent on engines that report none. */
  application?: string | null;
  /** The program's own open session this process is a connection of; null for anybody else's. */
  session_id?: string | null;
  state: string | null;
  duration_ms: number | null;
  query: string | null;
  wait: string | null;
  blocked_by: number[];
  active: boolean;
}
export interface MonitorSnapshot {
  version: string;
  connections: { used: number; max: number } | null;
  active_queries: number | null;
  long_running: number | null;
  blocked: number | null;
  replication: { role: string; lag_secs: number | null; replicas: number; state: string | null } | null;
  processes: MonitorProcess[];
  locks: { pid: number; lock_type: string; mode: string; granted: boolean; object: string | null }[];
  unavailable: string[];
}
interface ServerSetting { name: string; value: string; unit: string | null; category: string | null; description: string | null }
interface LargestTable { object: ObjectRef; total_bytes: number; table_bytes: number; index_bytes: number; rows: number | null }
type KillAnswer = { status: 'needs_confirmation'; request: ConfirmationRequest } | { status: 'done'; value: boolean };

const LONG_SECS = 5;
const TABLE_LIMIT = 50;
type Tab = 'sessions' | 'settings' | 'tables';

function asReply(e: unknown): ErrorReply {
  return e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) });
}

/** The server's sessions, counters, locks and replication, its settings and its largest tables. */
export function MonitorDialog({ sessionId, database, onClose }: {
  sessionId: string; database: string; onClose(): void;
}) {
  const [tab, setTab] = useState<Tab>('sessions');
  const [snap, setSnap] = useState<MonitorSnapshot | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [unsupported, setUnsupported] = useState<string | null>(null);
  const [interval, setIntervalMs] = useState(0);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [pending, setPending] = useState<{ request: ConfirmationRequest; p: MonitorProcess; terminate: boolean } | null>(null);
  // The program's own session is asked about a second time, holding the first answer until then.
  const [again, setAgain] = useState<{ request: ConfirmationRequest; p: MonitorProcess; first: Confirmation } | null>(null);
  const busy = useRef(false);
  // A reload asked for while one runs: that one's answer may predate what was asked
  // (a session ended meanwhile), so another read follows it.
  const reloadAsked = useRef(false);
  const titles = useContext(TabTitles);

  const load = useCallback(async () => {
    if (busy.current) { reloadAsked.current = true; return; }
    busy.current = true;
    setLoading(true);
    try {
      do {
        reloadAsked.current = false;
        try {
          setSnap(await invoke<MonitorSnapshot>('monitor_snapshot', { sessionId, longRunningSecs: LONG_SECS }));
          setError(null);
        } catch (e) {
          const r = asReply(e);
          if (r.kind === 'unsupported') { setUnsupported(r.message); break; }
          setError(r);
        }
      } while (reloadAsked.current);
    } finally {
      busy.current = false;
      setLoading(false);
    }
  }, [sessionId]);

  useEffect(() => { void load(); }, [load]);
  useEffect(() => {
    if (!interval || unsupported || pending || again) return;
    const t = window.setInterval(() => void load(), interval);
    return () => window.clearInterval(t);
  }, [interval, load, unsupported, pending, again]);

  const kill = async (p: MonitorProcess, terminate: boolean, confirmation?: Confirmation) => {
    setMessage(null);
    try {
      const a = await invoke<KillAnswer>('kill_process', {
        sessionId, pid: p.pid, terminate, ...(p.user != null ? { user: p.user } : {}),
        ...(p.application ? { application: p.application } : {}), ...(confirmation ? { confirmation } : {}),
      });
      if (a.status === 'needs_confirmation') {
        setPending({ request: withOwnTab(a.request, p, ownSessionTab(p, titles)), p, terminate });
        return;
      }
      setMessage(a.value
        ? `${terminate ? 'Terminated' : 'Cancelled'} process ${p.pid}.`
        : `Process ${p.pid} was not ${terminate ? 'terminated' : 'cancelled'}: it has ended or was not running a statement.`);
      void load();
    } catch (e) {
      setError(asReply(e));
    }
  };

  return (
    <Modal label="Monitor" className="monitor" testid="monitor" onCancel={() => { if (!pending && !again) onClose(); }}>
      <div className="monitor-head">
        <h2>Monitor</h2>
        <div className="result-tabs" role="tablist">
          {(['sessions', 'settings', 'tables'] as Tab[]).map((t) => (
            <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'on' : ''} data-testid={`monitor-tab-${t}`} onClick={() => setTab(t)}>
              {t === 'sessions' ? 'Sessions' : t === 'settings' ? 'Server settings' : 'Largest tables'}
            </button>
          ))}
        </div>
        <button data-testid="monitor-close" onClick={onClose}>Close</button>
      </div>
      {unsupported ? (
        <div className="muted" data-testid="monitor-unsupported" role="status">{unsupported}</div>
      ) : (
        <>
          <StatusNotes testid="monitor-message" message={message} error={error} />
          {tab === 'sessions' && (
            <Sessions snap={snap} loading={loading} interval={interval} titles={titles}
              onInterval={setIntervalMs} onRefresh={() => void load()} onKill={(p, t) => void kill(p, t)} />
          )}
          {tab === 'settings' && <Settings sessionId={sessionId} />}
          {tab === 'tables' && <Tables sessionId={sessionId} database={database} />}
        </>
      )}
      {pending && (
        <ConfirmAgain request={pending.request} okLabel={pending.terminate ? 'Terminate' : 'Cancel process'} cancelLabel="Keep running" onClose={() => setPending(null)}
          onConfirmed={(c) => {
            const second = pending.terminate ? ownSessionRequest(pending.request, pending.p, ownSessionTab(pending.p, titles)) : null;
            if (second) setAgain({ request: second, p: pending.p, first: c });
            else void kill(pending.p, pending.terminate, c);
          }} onRefused={() => setMessage('Nothing was done.')} />
      )}
      {again && (
        <ConfirmAgain request={again.request} okLabel="Terminate it anyway" cancelLabel="Keep running" onClose={() => setAgain(null)}
          onConfirmed={() => void kill(again.p, true, again.first)} onRefused={() => setMessage('Nothing was done.')} />
      )}
    </Modal>
  );
}

function Sessions({ snap, loading, interval, titles, onInterval, onRefresh, onKill }: {
  snap: MonitorSnapshot | null; loading: boolean; interval: number; titles: ReadonlyMap<string, string>;
  onInterval(ms: number): void; onRefresh(): void; onKill(p: MonitorProcess, terminate: boolean): void;
}) {
  const [expanded, setExpanded] = useState<ReadonlySet<number>>(new Set());
  const toggle = (pid: number) => setExpanded((old) => {
    const next = new Set(old);
    if (!next.delete(pid)) next.add(pid);
    return next;
  });
  return (
    <div className="monitor-body">
      <div className="toolbar" role="toolbar" aria-label="Refresh">
        <button data-testid="monitor-refresh" onClick={onRefresh} disabled={loading}>Refresh</button>
        <label className="inline">
          <span>Every</span>
          <select data-testid="monitor-interval" value={interval} onChange={(e) => onInterval(Number(e.target.value))}>
            {REFRESH_CHOICES.map((c) => <option key={c.ms} value={c.ms}>{c.label}</option>)}
          </select>
        </label>
        {loading && <span className="muted">Reading…</span>}
        {snap && <span className="server">{snap.version}</span>}
      </div>
      {snap && (
        <>
          <div className="counters" data-testid="monitor-counters">
            <span>Connections <b>{snap.connections ? `${snap.connections.used} / ${snap.connections.max}` : '—'}</b></span>
            <span>Active <b>{snap.active_queries ?? '—'}</b></span>
            <span>Long-running <b>{snap.long_running ?? '—'}</b></span>
            <span>Blocked <b>{snap.blocked ?? '—'}</b></span>
            <span data-testid="monitor-replication">Replication <b>{snap.replication
              ? `${snap.replication.role}${snap.replication.lag_secs != null ? ` · lag ${snap.replication.lag_secs.toFixed(1)} s` : ''} · ${snap.replication.replicas} replica${snap.replication.replicas === 1 ? '' : 's'}${snap.replication.state ? ` · ${snap.replication.state}` : ''}`
              : '—'}</b></span>
          </div>
          {snap.unavailable.map((u, i) => <div key={i} className="muted" data-testid="monitor-unavailable">{u}</div>)}
          <div className="monitor-table">
            <table data-testid="monitor-processes">
              <thead><tr><th>PID</th><th>User</th><th>Database</th><th>State</th><th>Duration</th><th className="query">Query</th><th>Wait</th><th>Application</th><th>Client</th><th className="actions" /></tr></thead>
              <tbody>
                {snap.processes.map((p) => {
                  const long = isLongRunning(p, LONG_SECS);
                  const own = ownSessionRole(p);
                  const tab = own ? ownSessionTab(p, titles) : null;
                  const open = expanded.has(p.pid);
                  return (
                    <tr key={p.pid} data-testid="monitor-process" data-pid={p.pid} className={`${long ? 'long' : ''}${p.blocked_by.length ? ' blocked' : ''}`}>
                      <td>{p.pid}</td>
                      <td className="name" title={p.user ?? undefined}>{p.user ?? '—'}</td>
                      <td className="name" title={p.database ?? undefined}>{p.database ?? '—'}</td>
                      <td>{p.state ?? '—'}</td>
                      <td data-testid="process-duration">{formatDuration(p.duration_ms)}</td>
                      <td className={`query${open ? ' expanded' : ''}`} title={open ? undefined : p.query ?? ''}>
                        <div className="query-cell">
                        {p.query && (
                          <button className="expand" data-testid="process-query-expand" aria-expanded={open}
                            aria-label={open ? 'Show the query on one line' : 'Show the whole query'}
                            onClick={() => toggle(p.pid)}>{open ? '▾' : '▸'}</button>
                        )}
                        <code data-testid="process-query">{p.query ?? ''}</code>
                        </div>
                      </td>
                      <td>{p.wait ?? ''}{p.blocked_by.length ? ` (blocked by ${p.blocked_by.join(', ')})` : ''}</td>
                      <td data-testid="process-application">
                        {p.application ?? '—'}
                        {own && (
                          <span className="own-badge" data-testid="process-own" data-tab={tab ?? undefined}
                            title={`This program's own ${own} session${tab ? ` (${tab})` : ''}`}>{ownSessionBadge(own, tab)}</span>
                        )}
                      </td>
                      <td className="client" data-testid="process-client" title={p.client ?? undefined}>{p.client ?? '—'}</td>
                      <td className="actions">
                        <button data-testid="process-cancel" onClick={() => onKill(p, false)} title="Stop the running statement">Cancel</button>
                        <button data-testid="process-terminate" className="danger" onClick={() => onKill(p, true)} title="End the session">Terminate</button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
          {snap.locks.length > 0 && (
            <div className="monitor-table">
              <h3>Locks</h3>
              <table data-testid="monitor-locks">
                <thead><tr><th>PID</th><th>Type</th><th>Mode</th><th>Granted</th><th>Object</th></tr></thead>
                <tbody>
                  {snap.locks.map((l, i) => (
                    <tr key={i} className={l.granted ? '' : 'blocked'}><td>{l.pid}</td><td>{l.lock_type}</td><td>{l.mode}</td><td>{l.granted ? 'yes' : 'waiting'}</td><td>{l.object ?? ''}</td></tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
    </div>
  );
}

function Settings({ sessionId }: { sessionId: string }) {
  const [search, setSearch] = useState('');
  const [rows, setRows] = useState<ServerSetting[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  useEffect(() => {
    let live = true;
    // Typing pauses briefly before the server is asked.
    const t = window.setTimeout(() => {
      invoke<ServerSetting[]>('server_settings', { sessionId, ...(search.trim() ? { search } : {}) }).then(
        (r) => { if (live) { setRows(r); setError(null); } },
        (e) => { if (live) setError(asReply(e)); },
      );
    }, 250);
    return () => { live = false; window.clearTimeout(t); };
  }, [sessionId, search]);
  return (
    <div className="monitor-body">
      <div className="toolbar">
        <input type="search" data-testid="settings-search" placeholder="Search settings" value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search settings" />
        {rows && <span className="muted" data-testid="settings-count">{rows.length} settings</span>}
      </div>
      {error && <ErrorBox error={error} />}
      <div className="monitor-table">
        <table data-testid="settings-table">
          <thead><tr><th>Name</th><th>Value</th><th>Category</th><th>Description</th></tr></thead>
          <tbody>
            {rows?.map((s) => (
              <tr key={s.name} data-testid="setting-row"><td><code>{s.name}</code></td><td>{s.value}{s.unit ? ` ${s.unit}` : ''}</td><td>{s.category ?? ''}</td><td>{s.description ?? ''}</td></tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function Tables({ sessionId, database }: { sessionId: string; database: string }) {
  const [rows, setRows] = useState<LargestTable[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  useEffect(() => {
    let live = true;
    invoke<LargestTable[]>('largest_tables', { sessionId, database, limit: TABLE_LIMIT }).then(
      (r) => live && setRows(r),
      (e) => live && setError(asReply(e)),
    );
    return () => { live = false; };
  }, [sessionId, database]);
  return (
    <div className="monitor-body">
      {error && <ErrorBox error={error} />}
      {rows && rows.length === 0 && <div className="muted">No tables.</div>}
      <div className="monitor-table">
        <table data-testid="tables-table">
          <thead><tr><th>Table</th><th>Total</th><th>Data</th><th>Indexes</th><th>Rows</th></tr></thead>
          <tbody>
            {rows?.map((t) => (
              <tr key={`${t.object.schema}.${t.object.name}`} data-testid="largest-table">
                <td>{t.object.schema ? `${t.object.schema}.` : ''}{t.object.name}</td>
                <td>{formatBytes(t.total_bytes)}</td><td>{formatBytes(t.table_bytes)}</td><td>{formatBytes(t.index_bytes)}</td>
                <td>{t.rows != null ? t.rows.toLocaleString() : '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
