import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfirmationRequest, FetchMoreAnswer, Outcome, RunSqlAnswer, SessionOpened, TreeNode, TxState } from './api';
import { CommandError, ErrorReply, invoke } from './invoke';
import { ResultGrid } from './ResultGrid';
import { SqlEditor, SqlEditorHandle } from './SqlEditor';
import { errorRange, outcomeLabel, PositionStyle, positionStyle, runTarget, SERVER_POSITION } from './sqlScript';

const PAGE = 500;

function ErrorBox({ error, style = SERVER_POSITION }: { error: ErrorReply; style?: PositionStyle }) {
  return (
    <div className="error-box" data-testid="error-box" role="alert">
      <div className="error-message" data-testid="error-message">{error.message}</div>
      {error.detail && <div className="error-detail">{error.detail}</div>}
      {error.hint && <div className="error-hint">Hint: {error.hint}</div>}
      {error.action && <div className="error-action">{error.action}</div>}
      {error.position != null && <div className="error-pos" data-testid="error-position">At character {error.position - style.base + 1}</div>}
    </div>
  );
}

function Explorer({ sessionId, closed }: { sessionId: string; closed: boolean }) {
  const [children, setChildren] = useState<Record<string, TreeNode[] | 'loading' | ErrorReply>>({});
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const keyOf = (n: TreeNode | null) => (n ? JSON.stringify([n.kind, n.database, n.schema, n.name, n.parent ?? null]) : 'root');
  const load = useCallback(async (node: TreeNode | null) => {
    const key = keyOf(node);
    setChildren((c) => ({ ...c, [key]: 'loading' }));
    try {
      const parent = node ? { kind: node.kind, database: node.database, schema: node.schema, name: node.name, parent: node.parent ?? null } : null;
      const list = await invoke<TreeNode[]>('list_children', parent ? { sessionId, parent } : { sessionId });
      setChildren((c) => ({ ...c, [key]: list }));
    } catch (e) {
      setChildren((c) => ({ ...c, [key]: e instanceof CommandError ? e.reply : { message: String(e) } as ErrorReply }));
    }
  }, [sessionId]);
  useEffect(() => {
    void load(null);
  }, [load]);

  const render = (node: TreeNode | null, depth: number): JSX.Element => {
    const entry = children[keyOf(node)];
    if (entry === undefined) return <></>;
    if (entry === 'loading') return <div className="tree-note" style={{ paddingLeft: depth * 12 }}>Loading…</div>;
    if (!Array.isArray(entry)) return <div className="tree-note error-text" style={{ paddingLeft: depth * 12 }}>{entry.message}</div>;
    if (entry.length === 0) return <div className="tree-note" style={{ paddingLeft: depth * 12 }}>Empty</div>;
    return (
      <ul className="tree">
        {entry.map((n) => {
          const k = keyOf(n);
          return (
            <li key={k}>
              <button className={`tree-node kind-${n.kind}${n.current ? ' current' : ''}`} style={{ paddingLeft: depth * 12 + 4 }}
                disabled={closed} data-testid="tree-node" title={n.comment ?? undefined}
                onClick={() => {
                  if (!n.expandable) return;
                  const next = !open[k];
                  setOpen((o) => ({ ...o, [k]: next }));
                  if (next && children[k] === undefined) void load(n);
                }}>
                <span className="twisty">{n.expandable ? (open[k] ? '▾' : '▸') : ' '}</span>
                <span className="node-kind">{n.kind.replace('_', ' ')}</span> {n.name}
                {n.row_estimate != null && <span className="node-rows">{n.row_estimate}</span>}
              </button>
              {open[k] && render(n, depth + 1)}
            </li>
          );
        })}
      </ul>
    );
  };
  return (
    <nav className="explorer" data-testid="explorer">
      <div className="explorer-head">
        <span>Explorer</span>
        <button title="Refresh" disabled={closed} onClick={() => { setChildren({}); setOpen({}); void load(null); }}>⟳</button>
      </div>
      {render(null, 0)}
    </nav>
  );
}

function Confirm({ request, onAnswer }: { request: ConfirmationRequest; onAnswer(typed: string | null, ok: boolean): void }) {
  const [typed, setTyped] = useState('');
  const needs = request.require_typed_name;
  return (
    <div className="modal-back">
      <form className="modal confirm" data-testid="confirm-dialog" onSubmit={(e) => { e.preventDefault(); onAnswer(needs ? typed : null, true); }}>
        <h2>{request.title}</h2>
        <ul>{request.reasons.map((r, i) => <li key={i}>{r}</li>)}</ul>
        <p className="muted">{request.connection_name} · {request.environment}</p>
        {needs && (
          <label className="field">
            <span>Type {needs} to confirm</span>
            <input autoFocus data-testid="confirm-typed" value={typed} onChange={(e) => setTyped(e.target.value)} />
          </label>
        )}
        <div className="buttons">
          <button type="button" onClick={() => onAnswer(null, false)} data-testid="confirm-cancel">Cancel</button>
          <button type="submit" className={request.destructive ? 'danger' : 'primary'} data-testid="confirm-run"
            disabled={!!needs && typed.trim() !== needs}>Run</button>
        </div>
      </form>
    </div>
  );
}

interface ResultState {
  outcomes: Outcome[];
  skipped: number;
  duration: number;
  ran: { sql: string; offset: number };
}

export function SessionView({ opened, closedNotice }: { opened: SessionOpened; closedNotice: string | null }) {
  const sessionId = opened.session_id;
  const editor = useRef<SqlEditorHandle>(null);
  const [running, setRunning] = useState(false);
  const [results, setResults] = useState<ResultState | null>(null);
  const [active, setActive] = useState(0);
  const [fetching, setFetching] = useState(false);
  const [tx, setTx] = useState<TxState>('auto');
  const [failure, setFailure] = useState<ErrorReply | null>(null);
  const [confirmReq, setConfirmReq] = useState<{ request: ConfirmationRequest; ran: { sql: string; offset: number } } | null>(null);
  const closed = closedNotice != null;

  const exec = useCallback(async (ran: { sql: string; offset: number }, confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    setRunning(true);
    setFailure(null);
    editor.current?.markError(null);
    try {
      const answer = await invoke<RunSqlAnswer>('run_sql', { sessionId, sql: ran.sql, ...(confirmation ? { confirmation } : {}) });
      if (answer.status === 'needs_confirmation') {
        setConfirmReq({ request: answer.request, ran });
        return;
      }
      const v = answer.value;
      setTx(v.tx);
      setResults({ outcomes: v.outcomes, skipped: v.skipped, duration: v.duration_ms, ran });
      const firstError = v.outcomes.findIndex((o) => o.error);
      const lastResult = v.outcomes.map((o) => !!o.result?.columns.length).lastIndexOf(true);
      setActive(firstError >= 0 ? firstError : Math.max(lastResult, 0));
      if (firstError >= 0) {
        const o = v.outcomes[firstError];
        editor.current?.markError(errorRange(ran.sql, ran.offset, o.from, o.to, o.error!.position, positionStyle(opened.flavor)));
      }
    } catch (e) {
      setFailure(e instanceof CommandError ? e.reply : ({ message: String(e) } as ErrorReply));
    } finally {
      setRunning(false);
    }
  }, [sessionId, opened.flavor]);

  const run = useCallback(() => {
    const ed = editor.current;
    if (!ed || running || closed) return;
    const sel = ed.selection();
    const target = runTarget(ed.text(), sel.from, sel.to);
    if (target.sql.trim() === '') return;
    void exec(target);
  }, [exec, running, closed]);

  const cancel = async () => {
    try {
      await invoke('cancel_query', { sessionId });
    } catch (e) {
      setFailure(e instanceof CommandError ? e.reply : ({ message: String(e) } as ErrorReply));
    }
  };

  const txAction = async (action: 'begin' | 'commit' | 'rollback') => {
    setFailure(null);
    try {
      setTx(await invoke<TxState>('transaction', { sessionId, action }));
    } catch (e) {
      setFailure(e instanceof CommandError ? e.reply : ({ message: String(e) } as ErrorReply));
      if (action !== 'begin') setTx('auto');
    }
  };

  const fetchMore = useCallback(async (index: number) => {
    setFetching(true);
    try {
      const page = await invoke<FetchMoreAnswer>('fetch_more', { sessionId, limit: PAGE });
      setResults((r) => {
        if (!r) return r;
        const outcomes = r.outcomes.map((o, i) =>
          i === index && o.result ? { ...o, can_fetch_more: page.has_more, result: { ...o.result, rows: [...o.result.rows, ...page.rows], has_more: page.has_more } } : o);
        return { ...r, outcomes };
      });
    } catch (e) {
      setFailure(e instanceof CommandError ? e.reply : ({ message: String(e) } as ErrorReply));
      setResults((r) => r && { ...r, outcomes: r.outcomes.map((o, i) => (i === index ? { ...o, can_fetch_more: false } : o)) });
    } finally {
      setFetching(false);
    }
  }, [sessionId]);

  const outcome = results?.outcomes[active];
  return (
    <div className="session">
      <Explorer sessionId={sessionId} closed={closed} />
      <div className="work">
        {closedNotice && <div className="notice" data-testid="session-closed">{closedNotice}</div>}
        <div className="toolbar">
          <button className="primary" data-testid="run" disabled={running || closed} onClick={run} title="Run the selection or the whole script (Ctrl+Enter)">▶ Run</button>
          <button data-testid="cancel" disabled={!running || closed} onClick={cancel}>■ Cancel</button>
          <span className={`tx tx-${tx}`} data-testid="tx-state">{tx === 'auto' ? 'Auto-commit' : tx === 'open' ? 'Transaction open' : 'Transaction failed'}</span>
          {opened.capabilities.transactions !== false && (
            <>
              <button disabled={closed || tx !== 'auto'} onClick={() => void txAction('begin')}>Begin</button>
              <button disabled={closed || tx !== 'open'} data-testid="commit" onClick={() => void txAction('commit')}>Commit</button>
              <button disabled={closed || tx === 'auto'} data-testid="rollback" onClick={() => void txAction('rollback')}>Rollback</button>
            </>
          )}
          <span className="server">{opened.server.version}</span>
        </div>
        <SqlEditor ref={editor} flavor={opened.flavor} initial="" onRun={run} />
        <div className="results" data-testid="results">
          {failure && <ErrorBox error={failure} />}
          {running && <div className="muted">Running…</div>}
          {results && (
            <>
              <div className="result-tabs">
                {results.outcomes.map((o, i) => (
                  <button key={i} className={`${i === active ? 'on' : ''}${o.error ? ' failed' : ''}`} onClick={() => setActive(i)} data-testid="result-tab">
                    {outcomeLabel(i, o.result?.command, o.result && o.result.columns.length ? o.result.rows.length : null, o.result?.affected ?? null)}
                  </button>
                ))}
                <span className="muted">{results.duration} ms{results.skipped ? ` · ${results.skipped} not run` : ''}</span>
              </div>
              {outcome?.error && <ErrorBox error={outcome.error} style={positionStyle(opened.flavor)} />}
              {outcome?.result && outcome.result.columns.length > 0 && (
                <ResultGrid key={`${active}-${results.duration}`} columns={outcome.result.columns} rows={outcome.result.rows}
                  hasMore={outcome.can_fetch_more && outcome.result.has_more} loading={fetching} onNeedMore={() => void fetchMore(active)} />
              )}
              {outcome?.result && outcome.result.columns.length === 0 && (
                <div className="muted" data-testid="result-summary">
                  {outcome.result.command}{outcome.result.affected != null ? ` · ${outcome.result.affected} rows affected` : ''} · {outcome.result.duration_ms} ms
                </div>
              )}
              {outcome?.result?.notices.map((n, i) => <div key={i} className="notice-line">{n}</div>)}
            </>
          )}
        </div>
      </div>
      {confirmReq && (
        <Confirm request={confirmReq.request} onAnswer={(typed, ok) => {
          const c = confirmReq;
          setConfirmReq(null);
          if (ok) void exec(c.ran, { acknowledged: true, typed_name: typed });
        }} />
      )}
    </div>
  );
}
