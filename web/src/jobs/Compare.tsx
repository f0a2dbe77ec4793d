import { useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmationRequest, ConnectionSummary, EngineInfo, SchemaModel, SessionOpened, TreeNode } from '../api/api';
import {
  ApplyAnswer, applyText, ApplySummary, CompareAnswer, compareConnections, compareOptions, CompareUse, compareTable, ComparePlan, DEFAULT_COMPARE_FORM, CompareForm,
  DiffKind, diffSide, examplesNote, groupSchemaDiff, KIND_LABELS, noDifferences, planNotes, SchemaDiff, schemaDiffSummary, shownRows,
  itemLoss, sideDefaults, sideProblem, statementLoss, SyncKinds, syncSummary,
} from './compareLogic';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import { JobBar, JobError, useJob } from '../ui/Job';
import { ConfirmAgain } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { pathProblem, saveNotice } from './transferLogic';
import { Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

interface SideState { connectionId: string; database: string; schema: string; table: string }

interface SideProps {
  title: string;
  side: 'source' | 'target';
  value: SideState;
  onChange(v: SideState): void;
  connections: ConnectionSummary[];
  engines: EngineInfo[];
  sessions: SessionOpened[];
  withTable: boolean;
}

/** One side of a compare: a saved connection, its database and schema, and (for data) the table, suggested from an open session of it. */
function Side({ title, side, value, onChange, connections, engines, sessions, withTable }: SideProps) {
  const [tables, setTables] = useState<string[]>([]);
  const open = sessions.find((s) => s.connection.id === value.connectionId);
  useEffect(() => {
    setTables([]);
    if (!open || !withTable) return;
    let live = true;
    invoke<SchemaModel>('schema_model', { sessionId: open.session_id, database: value.database || open.server.database }).then((m) => {
      if (!live) return;
      const wanted = value.schema.trim();
      setTables(m.tables.filter((t) => t.object.kind === 'table' && (!wanted || (t.object.schema ?? '') === wanted)).map((t) => t.object.name));
    }, () => { /* suggestions only */ });
    return () => { live = false; };
  }, [open, value.database, value.schema, withTable]);

  // The open session's databases and the chosen database's schemas, offered as the fields are typed.
  const [databases, setDatabases] = useState<string[]>([]);
  const [schemas, setSchemas] = useState<string[]>([]);
  useEffect(() => {
    setDatabases([]);
    if (!open) return;
    let live = true;
    invoke<TreeNode[]>('list_children', { sessionId: open.session_id }).then(
      (ns) => { if (live) setDatabases(ns.filter((n) => n.kind === 'database').map((n) => n.name)); },
      () => { /* suggestions only */ },
    );
    return () => { live = false; };
  }, [open]);
  useEffect(() => {
    setSchemas([]);
    const database = value.database.trim() || open?.server.database || '';
    if (!open || !database) return;
    let live = true;
    invoke<TreeNode[]>('list_children', { sessionId: open.session_id, parent: { kind: 'database', database, schema: null, name: database } }).then(
      (ns) => { if (live) setSchemas(ns.filter((n) => n.kind === 'schema').map((n) => n.name)); },
      () => { /* suggestions only */ },
    );
    return () => { live = false; };
  }, [open, value.database]);

  const pick = (id: string) => {
    const c = connections.find((x) => x.id === id);
    if (!c) return onChange({ ...value, connectionId: '' });
    const s = sessions.find((x) => x.connection.id === id);
    const fileBased = engines.find((e) => e.engine === c.config.engine)?.file_based ?? false;
    const d = sideDefaults(c, s?.server.database ?? null, fileBased);
    onChange({ connectionId: id, database: d.database, schema: d.schema, table: value.table });
  };
  const list = `${side}-tables`;
  return (
    <div className="compare-side" data-testid={`side-${side}`}>
      <h3>{title}</h3>
      <label className="field"><span>Connection</span>
        <select data-testid={`${side}-connection`} value={value.connectionId} onChange={(e) => pick(e.target.value)}>
          <option value="">Choose…</option>
          {connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select></label>
      <div className="field-row">
        <label className="field"><span>Database</span>
          <input data-testid={`${side}-database`} list={`${side}-databases`} value={value.database} onChange={(e) => onChange({ ...value, database: e.target.value })} />
          <datalist id={`${side}-databases`} data-testid={`${side}-database-list`}>{databases.map((d) => <option key={d} value={d} />)}</datalist></label>
        <label className="field"><span>Schema</span>
          <input data-testid={`${side}-schema`} list={`${side}-schemas`} value={value.schema} placeholder="(none)" onChange={(e) => onChange({ ...value, schema: e.target.value })} />
          <datalist id={`${side}-schemas`} data-testid={`${side}-schema-list`}>{schemas.map((d) => <option key={d} value={d} />)}</datalist></label>
      </div>
      {withTable && (
        <label className="field"><span>Table</span>
          <input data-testid={`${side}-table`} list={list} value={value.table} onChange={(e) => onChange({ ...value, table: e.target.value })} />
          <datalist id={list} data-testid={`${side}-table-list`}>{tables.map((t) => <option key={t} value={t} />)}</datalist>
        </label>
      )}
    </div>
  );
}

const emptySide: SideState = { connectionId: '', database: '', schema: '', table: '' };

/** The source side as the dialog opens: the active tab's connection, database and schema, when there is one. */
function presetSide(active: SessionOpened | null | undefined, engines: EngineInfo[], use: CompareUse): SideState {
  if (!active || !compareConnections([active.connection], engines, use).length) return emptySide;
  const fileBased = engines.find((e) => e.engine === active.connection.config.engine)?.file_based ?? false;
  const d = sideDefaults(active.connection, active.server.database ?? null, fileBased);
  return { connectionId: active.connection.id, database: d.database, schema: d.schema, table: '' };
}

interface CompareProps {
  connections: ConnectionSummary[]; engines: EngineInfo[]; sessions: SessionOpened[]; onClose(): void;
  /** The active tab's session: the source starts on it. */
  active?: SessionOpened | null;
}

/**
 * Compares the rows of two tables, on any two saved connections: the plan of
 * the columns first, then the run with its progress, the differing rows by
 * kind with the differing cells marked, and the sync script to read, save or
 * apply to the target.
 */
export function DataCompareDialog({ connections: saved, engines, sessions, onClose, active }: CompareProps) {
  const connections = useMemo(() => compareConnections(saved, engines, 'data'), [saved, engines]);
  const [source, setSource] = useState<SideState>(() => presetSide(active, engines, 'data'));
  const [target, setTarget] = useState<SideState>(emptySide);
  const [form, setForm] = useState<CompareForm>(DEFAULT_COMPARE_FORM);
  const [plan, setPlan] = useState<ComparePlan | null>(null);
  const [planning, setPlanning] = useState(false);
  const [answer, setAnswer] = useState<CompareAnswer | null>(null);
  const [kind, setKind] = useState<DiffKind | 'all'>('all');
  const [kinds, setKinds] = useState<SyncKinds>({ insert: true, update: true, delete: true });
  const [script, setScript] = useState<{ text: string | null } | null>(null);
  const [savePath, setSavePath] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [applied, setApplied] = useState<ApplySummary | null>(null);
  const [asking, setAsking] = useState<ConfirmationRequest | null>(null);
  const job = useJob('compare');
  const applyJob = useJob('apply');
  const busy = job.running || applyJob.running || planning;
  // The stored result is dropped when a new compare replaces it and when the screen closes, so its journal goes.
  const held = useRef<string | null>(null);
  const discard = (id: string | null) => { if (id) void invoke('data_compare_discard', { compareId: id }).catch(() => {}); };
  useEffect(() => () => discard(held.current), []);

  const sides = () => {
    const s = compareTable(source.connectionId, source.database, source.schema, source.table);
    const t = compareTable(target.connectionId, target.database, target.schema, target.table);
    return { s, t, problem: sideProblem('source', s) ?? sideProblem('target', t) };
  };
  const clearResult = () => {
    discard(held.current);
    held.current = null;
    setAnswer(null);
    setScript(null);
    setApplied(null);
    setNote(null);
  };

  const runPlan = async () => {
    setError(null);
    const { s, t, problem: p } = sides();
    const o = compareOptions({ ...form, skipped: [] }, null);
    const pr = p ?? ('problem' in o ? o.problem : null);
    setProblem(pr);
    if (pr || !('options' in o)) return;
    setPlanning(true);
    try {
      setPlan(await invoke<ComparePlan>('data_compare_plan', { source: s, target: t, options: o.options }));
      setForm((f) => ({ ...f, skipped: [] }));
    } catch (e) {
      setPlan(null);
      setError(asReply(e));
    } finally {
      setPlanning(false);
    }
  };

  const runCompare = async () => {
    setError(null);
    const { s, t, problem: p } = sides();
    const o = compareOptions(form, plan);
    const pr = p ?? ('problem' in o ? o.problem : null);
    setProblem(pr);
    if (pr || !('options' in o)) return;
    clearResult();
    applyJob.reset();
    try {
      const a = await job.run((jobId) => invoke<CompareAnswer>('data_compare', { source: s, target: t, options: o.options, jobId }));
      held.current = a.compare_id;
      setAnswer(a);
      setPlan(a.plan);
      setKind('all');
    } catch (e) {
      setError(asReply(e));
    }
  };

  const showScript = async () => {
    if (!answer) return;
    setError(null);
    try {
      setScript({ text: await invoke<string | null>('data_compare_sql', { compareId: answer.compare_id, kinds }) });
    } catch (e) {
      setError(asReply(e));
    }
  };

  const saveScript = async () => {
    if (!answer) return;
    const p = pathProblem(savePath, '/home/me/sync.sql');
    setProblem(p);
    if (p) return;
    setError(null);
    try {
      const n = await invoke<number>('data_compare_save', { compareId: answer.compare_id, kinds, path: savePath.trim() });
      setNote(`Saved ${n.toLocaleString('en-US')} ${n === 1 ? 'statement' : 'statements'} to ${savePath.trim()}.`);
    } catch (e) {
      setError(asReply(e));
    }
  };

  const apply = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (!answer) return;
    setError(null);
    setApplied(null);
    try {
      const a = await applyJob.run((jobId) => invoke<ApplyAnswer>('data_compare_apply', {
        compareId: answer.compare_id, kinds, jobId, ...(confirmation ? { confirmation } : {}),
      }));
      if (a.status === 'needs_confirmation') {
        applyJob.reset();
        setAsking(a.request);
      } else setApplied(a.value);
    } catch (e) {
      setError(asReply(e));
    }
  };

  const rows = useMemo(() => (answer ? shownRows(answer.diff, kind) : []), [answer, kind]);
  const counts = answer?.diff.counts;
  const targetName = connections.find((c) => c.id === target.connectionId)?.name ?? 'the target';
  const anyKind = kinds.insert || kinds.update || kinds.delete;
  return (
    <Modal label="Compare data" className="monitor" testid="compare-dialog" onCancel={() => { if (!busy) onClose(); }}>
      <div className="monitor-head">
        <h2>Compare data</h2>
        <span style={{ flex: 1 }} />
        <button data-testid="compare-close" disabled={busy} onClick={onClose}>Close</button>
      </div>
      <div className="monitor-body" style={{ overflow: 'auto' }}>
        <fieldset className="plain" disabled={busy}>
          <div className="compare-sides">
            <Side title="Source (the reference)" side="source" value={source} onChange={(v) => { setSource(v); setPlan(null); }} connections={connections} engines={engines} sessions={sessions} withTable />
            <Side title="Target (changed by the sync)" side="target" value={target} onChange={(v) => { setTarget(v); setPlan(null); }} connections={connections} engines={engines} sessions={sessions} withTable />
          </div>
          <div className="field-row">
            <label className="field"><span>Key columns (empty: the tables' own key)</span>
              <input data-testid="compare-keys" value={form.keyColumns} placeholder="id" onChange={(e) => setForm({ ...form, keyColumns: e.target.value })} /></label>
            <label className="field narrow"><span>Number tolerance</span>
              <input data-testid="compare-tolerance" value={form.tolerance} onChange={(e) => setForm({ ...form, tolerance: e.target.value })} /></label>
            <label className="field narrow"><span>Rows shown at most</span>
              <input data-testid="compare-max" value={form.maxExamples} onChange={(e) => setForm({ ...form, maxExamples: e.target.value })} /></label>
            <label className="check"><input type="checkbox" data-testid="compare-ignore-space" checked={form.ignoreWhitespace} onChange={(e) => setForm({ ...form, ignoreWhitespace: e.target.checked })} /> Ignore white space</label>
            <label className="check"><input type="checkbox" data-testid="compare-ignore-case" checked={form.ignoreCase} onChange={(e) => setForm({ ...form, ignoreCase: e.target.checked })} /> Ignore case</label>
          </div>
          <div className="buttons">
            <button type="button" data-testid="compare-plan" onClick={() => void runPlan()}>{planning ? 'Planning…' : 'Show the plan'}</button>
            <button type="button" className="primary" data-testid="compare-run" onClick={() => void runCompare()}>{answer ? 'Compare again' : 'Compare'}</button>
          </div>
        </fieldset>
        {problem && <p className="error-text" data-testid="compare-problem">{problem}</p>}
        {plan && (
          <section data-testid="compare-plan-view">
            <h3>Columns</h3>
            <table className="mapping">
              <thead><tr><th>Compare</th><th>Source</th><th>Target</th><th>Types</th><th /></tr></thead>
              <tbody>
                {plan.columns.map((c) => (
                  <tr key={c.name} data-testid="plan-column" data-name={c.name} data-key={c.key ? 'yes' : 'no'} data-mismatch={c.type_mismatch ? 'yes' : 'no'}>
                    <td><input type="checkbox" aria-label={`Compare ${c.name}`} disabled={c.key || busy || !c.compared && !form.skipped.includes(c.name)}
                      checked={c.key || (c.compared && !form.skipped.includes(c.name))}
                      onChange={(e) => setForm((f) => ({ ...f, skipped: e.target.checked ? f.skipped.filter((x) => x !== c.name) : [...f.skipped, c.name] }))} /></td>
                    <td>{c.name}{c.key && <span className="muted"> (key)</span>}</td>
                    <td>{c.target_name}</td>
                    <td className={c.type_mismatch ? 'change-changed' : 'muted'}>{c.source_type}{c.type_mismatch ? ` / ${c.target_type}` : ''}</td>
                    <td className="muted">{c.synced ? '' : 'not synced'}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {planNotes(plan).map((n, i) => <p key={i} className="muted" data-testid="plan-note">{n}</p>)}
          </section>
        )}
        <JobBar job={job} label="Comparing" />
        {error && <JobError error={error} />}
        {answer && counts && (
          <section data-testid="compare-result" data-same={noDifferences(counts) ? 'yes' : 'no'}>
            <div className="counts" role="tablist">
              <button className={kind === 'all' ? 'on' : ''} data-testid="count-all" onClick={() => setKind('all')}>All differences</button>
              {(['only_in_source', 'only_in_target', 'different'] as DiffKind[]).map((k) => (
                <button key={k} className={kind === k ? 'on' : ''} data-testid={`count-${k}`} data-count={counts[k]} onClick={() => setKind(k)}>
                  {KIND_LABELS[k]}: {counts[k].toLocaleString('en-US')}
                </button>
              ))}
              <span className="muted" data-testid="count-identical" data-count={counts.identical}>Identical: {counts.identical.toLocaleString('en-US')}</span>
            </div>
            {examplesNote(answer.diff, kind) && <p className="muted" data-testid="examples-note">{examplesNote(answer.diff, kind)}</p>}
            {answer.diff.note && <p className="muted" data-testid="outside-filter-note">{answer.diff.note}</p>}
            {rows.length > 0 && (
              <div className="diff-grid">
                <table data-testid="diff-rows">
                  <thead><tr><th /> {answer.diff.columns.map((c, i) => <th key={i} className={i < answer.diff.keys ? 'key-col' : ''}>{c}</th>)}</tr></thead>
                  <tbody>
                    {rows.map((r, i) => (
                      <tr key={i} className={r.kind} data-testid="diff-row" data-kind={r.kind}>
                        <td className="side">{r.kind === 'only_in_source' ? '+' : r.kind === 'only_in_target' ? '−' : '≠'}</td>
                        {r.cells.map((c, j) => (
                          <td key={j} className={`${c.changed ? 'changed' : ''}${c.key ? ' key-col' : ''}`} data-testid="diff-cell" data-changed={c.changed ? 'yes' : 'no'}>
                            {c.text}
                            {c.target != null && <span className="target-value" data-testid="diff-target">target: {c.target}</span>}
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
            {!noDifferences(counts) && (
              <>
                <h3>Sync the target</h3>
                <div className="field-row">
                  <label className="check"><input type="checkbox" data-testid="sync-insert" checked={kinds.insert} onChange={(e) => { setKinds({ ...kinds, insert: e.target.checked }); setScript(null); }} /> Insert rows only in the source</label>
                  <label className="check"><input type="checkbox" data-testid="sync-update" checked={kinds.update} onChange={(e) => { setKinds({ ...kinds, update: e.target.checked }); setScript(null); }} /> Update differing rows</label>
                  <label className="check"><input type="checkbox" data-testid="sync-delete" checked={kinds.delete} onChange={(e) => { setKinds({ ...kinds, delete: e.target.checked }); setScript(null); }} /> Delete rows only in the target</label>
                </div>
                <p className="muted" data-testid="sync-summary">{syncSummary(counts, kinds)}</p>
                <div className="field-row">
                  <button data-testid="sync-show" disabled={busy} onClick={() => void showScript()}>Show the script</button>
                  <label className="field"><span>Save the script to (full path)</span>
                    <input data-testid="sync-path" value={savePath} placeholder="/home/me/sync.sql" onChange={(e) => setSavePath(e.target.value)} /></label>
                  <button data-testid="sync-save" disabled={busy} onClick={() => void saveScript()}>Save</button>
                  <button className="danger" data-testid="sync-apply" disabled={busy || !anyKind} onClick={() => void apply()}>Apply to {targetName}…</button>
                  <button data-testid="compare-discard" disabled={busy} onClick={() => { clearResult(); applyJob.reset(); }}>Discard</button>
                </div>
              </>
            )}
            {note && <p className="info-line" role="status" data-testid="sync-note">{note}</p>}
            {script && (script.text == null
              ? <p className="muted" data-testid="sync-too-big">The script is larger than 2 MiB: save it to a file to read it.</p>
              : <pre className="sql-preview" data-testid="sync-script">{script.text}</pre>)}
            <JobBar job={applyJob} label="Applying" />
            {applied && <p className="info-line" role="status" data-testid="apply-result">{applyText(applied)} Compare again to see the tables now.</p>}
          </section>
        )}
      </div>
      <ConfirmAgain request={asking} okLabel="Apply" onClose={() => setAsking(null)}
        onConfirmed={(c) => void apply(c)} />
    </Modal>
  );
}

/** Compares the tables of two schemas and shows, per table, what differs and the statements that would make the target match. */
export function SchemaDiffDialog({ connections: saved, engines, sessions, onClose, active }: CompareProps) {
  const connections = useMemo(() => compareConnections(saved, engines, 'schema'), [saved, engines]);
  const [source, setSource] = useState<SideState>(() => presetSide(active, engines, 'schema'));
  const [target, setTarget] = useState<SideState>(emptySide);
  const [diff, setDiff] = useState<SchemaDiff | null>(null);
  const [running, setRunning] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [path, setPath] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const grouped = useMemo(() => (diff ? groupSchemaDiff(diff) : null), [diff]);

  const run = async () => {
    const s = diffSide(source.connectionId, source.database, source.schema);
    const t = diffSide(target.connectionId, target.database, target.schema);
    const p = sideProblem('source', s) ?? sideProblem('target', t);
    setProblem(p);
    setError(null);
    setNote(null);
    if (p) return;
    setRunning(true);
    try {
      setDiff(await invoke<SchemaDiff>('schema_diff', { source: s, target: t }));
    } catch (e) {
      setDiff(null);
      setError(asReply(e));
    } finally {
      setRunning(false);
    }
  };

  const save = async () => {
    if (!diff) return;
    const p = pathProblem(path, '/home/me/schema.sql');
    setProblem(p);
    if (p) return;
    try {
      const saved = await invoke<unknown>('write_sql_file', { path: path.trim(), contents: diff.sql });
      const notice = saveNotice(saved);
      setNote(`Saved the script to ${path.trim()}.${notice ? ` ${notice}` : ''}`);
    } catch (e) {
      setError(asReply(e));
    }
  };

  return (
    <Modal label="Schema diff" className="monitor" testid="schema-diff-dialog" onCancel={() => { if (!running) onClose(); }}>
      <div className="monitor-head">
        <h2>Schema diff</h2>
        <span style={{ flex: 1 }} />
        <button data-testid="diff-close" disabled={running} onClick={onClose}>Close</button>
      </div>
      <div className="monitor-body" style={{ overflow: 'auto' }}>
        <fieldset className="plain" disabled={running}>
          <div className="compare-sides">
            <Side title="Source (the reference)" side="source" value={source} onChange={setSource} connections={connections} engines={engines} sessions={sessions} withTable={false} />
            <Side title="Target (what the script changes)" side="target" value={target} onChange={setTarget} connections={connections} engines={engines} sessions={sessions} withTable={false} />
          </div>
          <div className="buttons">
            <button className="primary" data-testid="diff-run" onClick={() => void run()}>{running ? 'Comparing…' : 'Compare schemas'}</button>
          </div>
        </fieldset>
        {problem && <p className="error-text" data-testid="diff-problem">{problem}</p>}
        {error && <ErrorBox error={error} />}
        {diff && grouped && (
          <section data-testid="diff-result">
            <p data-testid="diff-summary">{schemaDiffSummary(diff)}</p>
            {diff.warnings.length > 0 && <ul className="warnings">{diff.warnings.map((w, i) => <li key={i} data-testid="diff-warning">{w}</li>)}</ul>}
            {grouped.groups.map((g) => (
              <div key={g.table} className="compare-side" data-testid="diff-table" data-table={g.table} data-change={g.change ?? 'changed'} style={{ marginBottom: 8 }}>
                <h3 className={`change-${g.change ?? 'changed'}`}>{g.table} <span className="muted">{g.change === 'added' ? 'only in the source' : g.change === 'removed' ? 'only in the target' : 'differs'}</span></h3>
                {g.items.filter((it) => it.kind === 'table').flatMap((it) => it.warnings ?? []).map((w, k) => (
                  <p key={k} className="warning-text" data-testid="diff-item-warning">{w}</p>
                ))}
                <ul className="diff-items">
                  {g.items.filter((it) => it.kind !== 'table').map((it, i) => (
                    <li key={i} data-testid="diff-item" data-kind={it.kind} data-change={it.change} data-loss={itemLoss(it) ? 'yes' : 'no'}>
                      <span className={`change-${it.change}`}>{it.change}</span> {it.kind} <b>{it.name}</b>{it.detail && <span className="muted"> · {it.detail}</span>}
                      {itemLoss(it) && <span className="badge data-loss" title={`Loses data: ${itemLoss(it)}`}>loses data</span>}
                      {it.warnings?.map((w, k) => <div key={k} className="warning-text" data-testid="diff-item-warning">{w}</div>)}
                    </li>
                  ))}
                </ul>
                {g.statements.length > 0 && (
                  <pre className="sql-preview" data-testid="diff-statements">
                    {g.statements.map((st, i) => {
                      const loss = statementLoss(st, g.items);
                      return (
                        <span key={i} data-testid="diff-statement" data-loss={loss ? 'yes' : 'no'} className={loss ? 'stmt-loss' : undefined} title={loss ? `Loses data: ${loss}` : undefined}>
                          {i > 0 ? '\n\n' : ''}{loss && <span className="loss-note" data-testid="diff-loss">{`-- Loses data: ${loss}\n`}</span>}{st}
                        </span>
                      );
                    })}
                  </pre>
                )}
              </div>
            ))}
            {grouped.unassigned.length > 0 && <pre className="sql-preview" data-testid="diff-other-statements">{grouped.unassigned.join('\n\n')}</pre>}
            {diff.sql && (
              <>
                <h3>The whole script</h3>
                <pre className="sql-preview" data-testid="diff-sql">{diff.sql}</pre>
                <div className="field-row">
                  <label className="field"><span>Save the script to (full path)</span>
                    <input data-testid="diff-path" value={path} placeholder="/home/me/schema.sql" onChange={(e) => setPath(e.target.value)} /></label>
                  <button data-testid="diff-save" onClick={() => void save()}>Save</button>
                </div>
                {note && <p className="info-line" role="status" data-testid="diff-note">{note}</p>}
              </>
            )}
          </section>
        )}
      </div>
    </Modal>
  );
}
