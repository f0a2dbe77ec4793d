import { useEffect, useMemo, useState } from 'react';
import { ConfirmationRequest, ModelTable, ObjectRef, SchemaModel, SessionOpened } from '../api/api';
import { CommandError, ErrorReply, invoke, shellOp, toErrorReply, transport } from '../api/invoke';
import { JobBar, JobError, JobStrip, useJob } from '../ui/Job';
import { Confirm, ConfirmAgain, useAsk } from '../ui/Confirm';
import {
  csvProblem, DEFAULT_CSV, DEFAULT_EXPORT, DEFAULT_IMPORT, ENCODINGS, EXPORT_FORMATS, ExportForm, ExportFormat,
  exportOptions, exportProblem, ExportReport, exportReportText, ExportSource, ExportSourceKind, FORMAT_NAMES, FORMAT_OPTIONS,
  fileKind, guessMapping, ImportAnswer, ImportOptions, ImportPreview, ImportReport, importReplaceNote, importReportText, ImportRun, importRunOf, importSource, mappingArg,
  mappingProblem, repeatImportRequest, MAX_XLSX_ROWS, pathProblem, TextEncoding, withExtension, CsvOptions,
  replaceQuestion,
} from './transferLogic';
import { countText, TransferProgress } from '../ui/jobLogic';
import { Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

const tableLabel = (o: ObjectRef) => (o.schema ? `${o.schema}.${o.name}` : o.name);

/** Which connection (and database) a transfer dialog works on, for its title. */
const connectionLabel = (opened: SessionOpened) =>
  opened.server.database ? `${opened.connection.name} · ${opened.server.database}` : opened.connection.name;

/** The tables of the session's database, for the pickers; an engine without a model gives none (a name is typed then). */
function useTables(sessionId: string, database: string): { tables: ModelTable[] | null; error: ErrorReply | null } {
  const [tables, setTables] = useState<ModelTable[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  useEffect(() => {
    let live = true;
    invoke<SchemaModel>('schema_model', { sessionId, database }).then(
      (m) => { if (live) setTables(m.tables.filter((t) => t.object.kind === 'table' || t.object.kind === 'view')); },
      (e) => { if (live) { setTables([]); setError(asReply(e)); } },
    );
    return () => { live = false; };
  }, [sessionId, database]);
  return { tables, error };
}

/** A table of the model by a select, or by name where the engine has no model. */
function TablePicker({ tables, value, onChange, testid, onlyTables, database }: {
  tables: ModelTable[] | null; value: ObjectRef | null; onChange(o: ObjectRef | null): void; testid: string; onlyTables?: boolean; database: string;
}) {
  const list = (tables ?? []).filter((t) => !onlyTables || t.object.kind === 'table');
  if (tables && list.length === 0) {
    return (
      <input data-testid={testid} placeholder="Table or collection name" value={value?.name ?? ''}
        onChange={(e) => onChange(e.target.value.trim() ? { kind: 'table', database, schema: null, name: e.target.value.trim() } : null)} />
    );
  }
  const at = value ? list.findIndex((t) => t.object.name === value.name && (t.object.schema ?? null) === (value.schema ?? null)) : -1;
  return (
    <select data-testid={testid} value={at} disabled={!tables} onChange={(e) => {
      const i = Number(e.target.value);
      onChange(i >= 0 ? list[i].object : null);
    }}>
      <option value={-1}>{tables ? 'Choose a table…' : 'Loading…'}</option>
      {list.map((t, i) => <option key={i} value={i}>{tableLabel(t.object)}</option>)}
    </select>
  );
}

function PathField({ label, value, onChange, testid, example, save, title }: {
  label: string; value: string; onChange(v: string): void; testid: string; example: string; save: boolean; title: string;
}) {
  const browse = async () => {
    const picked = await shellOp<string | null>(save ? 'dialog:save' : 'dialog:open', { title, ...(save && value ? { defaultPath: value } : {}) });
    if (picked) onChange(picked);
  };
  return (
    <label className="field"><span>{label}</span>
      <span className="path-row">
        <input data-testid={testid} value={value} placeholder={example} onChange={(e) => onChange(e.target.value)} />
        {transport.window && <button type="button" onClick={() => void browse()}>Browse…</button>}
      </span>
    </label>
  );
}

function EncodingSelect({ value, onChange, testid }: { value: TextEncoding; onChange(v: TextEncoding): void; testid: string }) {
  return (
    <label className="field"><span>Encoding</span>
      <select data-testid={testid} value={value} onChange={(e) => onChange(e.target.value as TextEncoding)}>
        {ENCODINGS.map(([k, name]) => <option key={k} value={k}>{name}</option>)}
      </select>
    </label>
  );
}

// ---------------------------------------------------------------- export

const SOURCE_NAMES: Record<ExportSourceKind, string> = { query: 'A query', table: 'A table', documents: 'Documents', keys: 'Keys' };

/** Export a query's rows, a table, documents or keys to a file, with the options of the format chosen. */
export function ExportDialog({ opened, onClose, initialSql = '' }: { opened: SessionOpened; onClose(): void; initialSql?: string }) {
  const sessionId = opened.session_id;
  const database = opened.server.database ?? '';
  const kinds: ExportSourceKind[] = opened.keys ? ['keys'] : opened.documents ? ['documents', 'table'] : ['table', 'query'];
  // Opened on a statement (from a result grid), the export starts as a query export of it.
  const [kind, setKind] = useState<ExportSourceKind>(initialSql && kinds.includes('query') ? 'query' : kinds[0]);
  const [sql, setSql] = useState(initialSql);
  const [table, setTable] = useState<ObjectRef | null>(null);
  const [filter, setFilter] = useState('');
  const [pattern, setPattern] = useState('*');
  const [keyDb, setKeyDb] = useState(0);
  const [format, setFormat] = useState<ExportFormat>('csv');
  const [form, setForm] = useState<ExportForm>(DEFAULT_EXPORT);
  const [path, setPath] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [report, setReport] = useState<{ r: ExportReport; path: string } | null>(null);
  const [replacing, setReplacing] = useState<ReturnType<typeof replaceQuestion> | null>(null);
  const { tables } = useTables(sessionId, database);
  const job = useJob('export');
  const set = <K extends keyof ExportForm>(k: K, v: ExportForm[K]) => setForm((f) => ({ ...f, [k]: v }));
  const shows = (k: keyof ExportForm) => FORMAT_OPTIONS[format].includes(k);

  const source = (): ExportSource | string => {
    if (kind === 'query') return sql.trim() ? { type: 'query', sql } : 'Enter the query whose rows to export.';
    if (kind === 'keys') return { type: 'keys', request: { database: keyDb, pattern: pattern || '*', count: 0 } };
    if (!table) return 'Choose the table to export.';
    if (kind === 'documents') return { type: 'documents', request: { object: table, filter, projection: '', sort: '', limit: 0 } };
    return { type: 'table', object: table };
  };

  // The first try keeps an existing file; only a yes to the question replaces it.
  const start = async (replace = false) => {
    setError(null);
    setReport(null);
    const s = source();
    const p = typeof s === 'string' ? s : pathProblem(path, `/home/me/export.${format === 'sql_insert' ? 'sql' : format}`) ?? exportProblem(format, form);
    setProblem(p);
    if (p || typeof s === 'string') return;
    const target = path.trim();
    try {
      const r = await job.run((jobId) => invoke<ExportReport>('export_data', { sessionId, source: s, format, options: exportOptions(format, form), path: target, jobId, replace }));
      setReport({ r, path: target });
    } catch (e) {
      const reply = asReply(e);
      if (reply.code === 'file_exists') {
        job.reset();
        setReplacing(replaceQuestion(reply.message));
      } else {
        setError(reply);
      }
    }
  };

  // Closed while its job runs, the dialog gives way to the job's strip; Show brings it back as it was.
  const [hidden, setHidden] = useState(false);
  const close = () => { if (job.running) setHidden(true); else onClose(); };
  if (hidden) {
    return (
      <JobStrip job={job} label={`Exporting to ${path.trim()}`} onShow={() => setHidden(false)} onDismiss={onClose}
        outcome={error ? { text: error.message, failed: error.kind !== 'cancelled' } : report ? { text: exportReportText(report.r, report.path), failed: false } : null} />
    );
  }

  return (
    <Modal label={`Export from ${connectionLabel(opened)}`} className="wide" testid="export-dialog" onCancel={close}>
      <div className="monitor-head">
        <h2 data-testid="export-title">Export from {connectionLabel(opened)} to a file</h2>
        <button data-testid="export-close" onClick={close} title={job.running ? 'The export goes on; its progress stays at the window\'s foot.' : undefined}>Close</button>
      </div>
      <form className="transfer-form" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        <fieldset disabled={job.running}>
          <div className="field-row">
            <label className="field"><span>What</span>
              <select data-testid="export-source" value={kind} onChange={(e) => setKind(e.target.value as ExportSourceKind)}>
                {kinds.map((k) => <option key={k} value={k}>{SOURCE_NAMES[k]}</option>)}
              </select>
            </label>
            {(kind === 'table' || kind === 'documents') && (
              <label className="field"><span>{kind === 'documents' ? 'Collection' : 'Table'}</span>
                <TablePicker tables={tables} value={table} onChange={setTable} testid="export-table" database={database} />
              </label>
            )}
            {kind === 'keys' && (
              <>
                <label className="field narrow"><span>Database</span>
                  <input type="number" min={0} data-testid="export-key-db" value={keyDb} onChange={(e) => setKeyDb(Math.max(0, Math.floor(Number(e.target.value) || 0)))} /></label>
                <label className="field"><span>Key pattern</span>
                  <input data-testid="export-key-pattern" value={pattern} onChange={(e) => setPattern(e.target.value)} /></label>
              </>
            )}
          </div>
          {kind === 'query' && (
            <label className="field"><span>Query (one read-only statement)</span>
              <textarea data-testid="export-sql" className="mono" rows={4} value={sql} onChange={(e) => setSql(e.target.value)} /></label>
          )}
          {kind === 'documents' && (
            <label className="field"><span>Filter</span>
              <input data-testid="export-filter" className="mono" placeholder="{}" value={filter} onChange={(e) => setFilter(e.target.value)} /></label>
          )}
          <div className="field-row">
            <label className="field"><span>Format</span>
              <select data-testid="export-format" value={format} onChange={(e) => {
                const f = e.target.value as ExportFormat;
                setFormat(f);
                setPath((p) => withExtension(p, f));
              }}>
                {EXPORT_FORMATS.map((f) => <option key={f} value={f}>{FORMAT_NAMES[f]}</option>)}
              </select>
            </label>
            {shows('encoding') && <EncodingSelect value={form.encoding} onChange={(v) => set('encoding', v)} testid="export-encoding" />}
          </div>
          {format === 'csv' && (
            <div className="field-row" data-testid="csv-options">
              <label className="field narrow"><span>Delimiter</span>
                <input data-testid="export-delimiter" value={form.delimiter} onChange={(e) => set('delimiter', e.target.value)} /></label>
              <label className="field narrow"><span>Quote</span>
                <input data-testid="export-quote" value={form.quote} onChange={(e) => set('quote', e.target.value)} /></label>
              <label className="field"><span>Null as</span>
                <input data-testid="export-null" value={form.null_text} placeholder="(empty)" onChange={(e) => set('null_text', e.target.value)} /></label>
              <label className="check"><input type="checkbox" data-testid="export-header" checked={form.header} onChange={(e) => set('header', e.target.checked)} /> Header line</label>
              <label className="check"><input type="checkbox" data-testid="export-quote-all" checked={form.quote_all} onChange={(e) => set('quote_all', e.target.checked)} /> Quote every field</label>
              <label className="check"><input type="checkbox" data-testid="export-crlf" checked={form.crlf} onChange={(e) => set('crlf', e.target.checked)} /> Windows line ends</label>
            </div>
          )}
          {format === 'sql_insert' && (
            <div className="field-row" data-testid="sql-options">
              <label className="field"><span>Table name in the statements</span>
                <input data-testid="export-sql-table" value={form.sql_table} placeholder="(the exported table's own)" onChange={(e) => set('sql_table', e.target.value)} /></label>
              <label className="field narrow"><span>Rows per INSERT</span>
                <input type="number" min={1} data-testid="export-batch" value={form.sql_batch_rows} onChange={(e) => set('sql_batch_rows', Number(e.target.value))} /></label>
            </div>
          )}
          {format === 'xlsx' && <p className="muted">A sheet holds at most {countText(MAX_XLSX_ROWS, 'row')}; export CSV for more.</p>}
          {format === 'json' && <p className="muted">An array of objects, one per row, in UTF-8.</p>}
          <PathField label="File (full path)" value={path} onChange={setPath} testid="export-path" example={`/home/me/export.${format === 'sql_insert' ? 'sql' : format}`} save title="Export to" />
        </fieldset>
        {problem && <p className="error-text" data-testid="export-problem">{problem}</p>}
        {error && <JobError error={error} />}
        {report && <div className="info-line" role="status" data-testid="export-report">{exportReportText(report.r, report.path)}</div>}
        <div className="job-dock">
          <JobBar job={job} label="Exporting" />
          <div className="buttons">
            <button type="submit" className="primary" data-testid="export-go" disabled={job.running}>Export</button>
          </div>
        </div>
      </form>
      {replacing && (
        <Confirm okLabel={replacing.okLabel} onAnswer={(_typed, ok) => {
          setReplacing(null);
          if (ok) void start(true);
        }} request={{
          title: replacing.title, reasons: [replacing.reason],
          require_typed_name: null, destructive: true, connection_name: opened.connection.name, environment: opened.connection.environment,
        }} />
      )}
    </Modal>
  );
}

// ---------------------------------------------------------------- import

/** The check pass counts rows read in `bytes` before anything is written; the write pass counts rows written. */
function importProgress(p: TransferProgress | null): string {
  if (!p) return 'Starting…';
  if (p.rows === 0) return p.bytes ? `Checked ${countText(p.bytes, 'row')}…` : 'Checking the rows…';
  return `${countText(p.rows, 'row')} written`;
}

type ImportStep = { at: 'file' } | { at: 'preview'; preview: ImportPreview; kind: 'csv' | 'json'; path: string; csv: CsvOptions };

/** Import a CSV or JSON file into a table: its first rows and the column mapping first, then the job with its report. */
export function ImportDialog({ opened, onClose }: { opened: SessionOpened; onClose(): void }) {
  const sessionId = opened.session_id;
  const database = opened.server.database ?? '';
  const [path, setPath] = useState('');
  const [kind, setKind] = useState<'csv' | 'json'>('csv');
  const [csv, setCsv] = useState<CsvOptions>(DEFAULT_CSV);
  const [step, setStep] = useState<ImportStep>({ at: 'file' });
  const [table, setTable] = useState<ObjectRef | null>(null);
  const [picks, setPicks] = useState<(number | null)[]>([]);
  const [options, setOptions] = useState<ImportOptions>(DEFAULT_IMPORT);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  const [asking, setAsking] = useState<ConfirmationRequest | null>(null);
  const [reading, setReading] = useState(false);
  // The runs of this dialog that put rows in: Import asks before it repeats one of them.
  const [runs, setRuns] = useState<ImportRun[]>([]);
  const { ask, dialog: askDialog } = useAsk();
  const { tables } = useTables(sessionId, database);
  const job = useJob('import');
  const targetTable = useMemo(() => (tables ?? []).find((t) => table && t.object.name === table.name && (t.object.schema ?? null) === (table.schema ?? null)), [tables, table]);
  const headers = useMemo(() => (step.at === 'preview' ? step.preview.headers : []), [step]);
  // A collection has no fixed fields: each field of the file becomes a field of the same name.
  const free = !!opened.documents && !!table && !targetTable?.columns.length;
  const targets = useMemo(() => (free ? headers : targetTable?.columns.map((c) => c.name) ?? []), [free, headers, targetTable]);

  useEffect(() => { setPicks(guessMapping(targets, headers)); }, [targets, headers]);

  const setC = <K extends keyof CsvOptions>(k: K, v: CsvOptions[K]) => setCsv((o) => ({ ...o, [k]: v }));

  const preview = async () => {
    setError(null);
    setReport(null);
    const p = pathProblem(path, '/home/me/rows.csv') ?? (kind === 'csv' ? csvProblem(csv) : null);
    setProblem(p);
    if (p) return;
    setReading(true);
    try {
      const pv = await invoke<ImportPreview>('import_preview', { source: importSource(kind, path, csv) });
      setStep({ at: 'preview', preview: pv, kind, path: path.trim(), csv });
    } catch (e) {
      setError(asReply(e));
    } finally {
      setReading(false);
    }
  };

  const go = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (step.at !== 'preview') return;
    const p = !table ? 'Choose the table to import into.' : mappingProblem(targets, picks);
    setProblem(p);
    if (p || !table) return;
    // The same file into the same table a second time is asked for, not done on a stray click.
    // (An answer to the back end's own question was asked already.)
    const again = confirmation ? null : repeatImportRequest(runs, step.path, table, opened.connection);
    if (again && !(await ask(again, 'Import again'))) return;
    setError(null);
    setReport(null);
    const remember = (run: ImportRun | null) => { if (run) setRuns((rs) => [...rs, run]); };
    try {
      const answer = await job.run((jobId) => invoke<ImportAnswer>('import_data', {
        sessionId, object: table, source: importSource(step.kind, step.path, step.csv),
        mapping: mappingArg(step.kind, targets, headers, picks), options, jobId, ...(confirmation ? { confirmation } : {}),
      }));
      if (answer.status === 'needs_confirmation') setAsking(answer.request);
      else {
        setReport(answer.value);
        remember(importRunOf(step.path, table, { report: answer.value }));
      }
    } catch (e) {
      setError(asReply(e));
      remember(importRunOf(step.path, table, { failed: true, commitRows: options.commit_rows }));
    }
  };

  const [hidden, setHidden] = useState(false);
  const close = () => { if (job.running) setHidden(true); else onClose(); };
  if (hidden) {
    return (
      <JobStrip job={job} label={`Importing ${step.at === 'preview' ? step.path : path.trim()}`} text={importProgress(job.progress)}
        onShow={() => setHidden(false)} onDismiss={onClose}
        outcome={error ? { text: error.message, failed: error.kind !== 'cancelled' } : report ? { text: importReportText(report), failed: report.stopped } : null} />
    );
  }

  return (
    <Modal label={`Import into ${connectionLabel(opened)}`} className="wide" testid="import-dialog" onCancel={close}>
      <div className="monitor-head">
        <h2 data-testid="import-title">Import into {connectionLabel(opened)} from a file</h2>
        <button data-testid="import-close" onClick={close}>Close</button>
      </div>
      <form className="transfer-form" onSubmit={(e) => { e.preventDefault(); void preview(); }}>
        <fieldset disabled={job.running || reading}>
          <PathField label="File (full path)" value={path} testid="import-file" example="/home/me/rows.csv" save={false} title="Import from"
            onChange={(v) => { setPath(v); setKind(fileKind(v)); }} />
          <div className="field-row">
            <label className="field narrow"><span>Format</span>
              <select data-testid="import-kind" value={kind} onChange={(e) => setKind(e.target.value as 'csv' | 'json')}>
                <option value="csv">CSV</option>
                <option value="json">JSON</option>
              </select>
            </label>
            {kind === 'csv' && (
              <>
                <label className="field narrow"><span>Delimiter</span>
                  <input data-testid="import-delimiter" value={csv.delimiter} onChange={(e) => setC('delimiter', e.target.value)} /></label>
                <label className="field narrow"><span>Quote</span>
                  <input data-testid="import-quote" value={csv.quote} onChange={(e) => setC('quote', e.target.value)} /></label>
                <label className="field"><span>Null text</span>
                  <input data-testid="import-null" value={csv.null_text} placeholder="(none)" onChange={(e) => setC('null_text', e.target.value)} /></label>
                <EncodingSelect value={csv.encoding} onChange={(v) => setC('encoding', v)} testid="import-encoding" />
                <label className="check"><input type="checkbox" data-testid="import-has-header" checked={csv.has_header} onChange={(e) => setC('has_header', e.target.checked)} /> First line holds names</label>
                <label className="check"><input type="checkbox" data-testid="import-empty-null" checked={csv.empty_as_null} onChange={(e) => setC('empty_as_null', e.target.checked)} /> Empty fields are null</label>
              </>
            )}
          </div>
          <div className="buttons">
            <button type="submit" data-testid="import-preview" className={step.at === 'file' ? 'primary' : ''}>{reading ? 'Reading…' : step.at === 'file' ? 'Preview' : 'Read again'}</button>
          </div>
        </fieldset>
      </form>
      {step.at === 'preview' && (
        <>
          <h3>First rows</h3>
          <div className="preview-table" data-testid="import-preview-table">
            <table>
              <thead><tr>{step.preview.headers.map((h, i) => <th key={i} data-testid="preview-header">{h}</th>)}</tr></thead>
              <tbody>
                {step.preview.rows.map((r, i) => (
                  <tr key={i} data-testid="preview-row">{step.preview.headers.map((_, j) => <td key={j} className={r[j] == null ? 'null' : ''}>{r[j] ?? 'NULL'}</td>)}</tr>
                ))}
              </tbody>
            </table>
            {step.preview.rows.length === 0 && <p className="muted">The file holds no rows.</p>}
          </div>
          <fieldset disabled={job.running} className="plain">
            <div className="field-row">
              <label className="field"><span>Into the table</span>
                <TablePicker tables={tables} value={table} onChange={setTable} testid="import-table" onlyTables database={database} /></label>
              <label className="field narrow"><span>Rows per statement</span>
                <input type="number" min={1} data-testid="import-batch" value={options.batch_rows} onChange={(e) => setOptions((o) => ({ ...o, batch_rows: Math.max(1, Math.floor(Number(e.target.value) || 1)) }))} /></label>
              <label className="field narrow"><span>Commit every (0: once)</span>
                <input type="number" min={0} data-testid="import-commit" value={options.commit_rows} onChange={(e) => setOptions((o) => ({ ...o, commit_rows: Math.max(0, Math.floor(Number(e.target.value) || 0)) }))} /></label>
              <label className="check"><input type="checkbox" data-testid="import-skip-invalid" checked={options.skip_invalid} onChange={(e) => setOptions((o) => ({ ...o, skip_invalid: e.target.checked }))} /> Skip invalid rows</label>
            </div>
            {free && <p className="muted">Each field of the file goes into a field of the same name; leave out the ones not wanted.</p>}
            {(!!targetTable?.columns.length || free) && (
              <table className="mapping" data-testid="import-mapping">
                <thead><tr><th>Column</th><th>Type</th><th>From</th></tr></thead>
                <tbody>
                  {targets.map((name, i) => {
                    const c = targetTable?.columns.find((x) => x.name === name);
                    return (
                    <tr key={name} data-testid="mapping-row" data-column={name}>
                      <td>{name}{c?.primary_key && <span className="muted"> (key)</span>}</td>
                      <td className="muted">{c?.data_type ?? ''}</td>
                      <td>
                        <select data-testid="mapping-field" value={picks[i] ?? -1} onChange={(e) => {
                          const v = Number(e.target.value);
                          setPicks((ps) => ps.map((p, j) => (j === i ? (v >= 0 ? v : null) : p)));
                        }}>
                          <option value={-1}>(leave out)</option>
                          {headers.map((h, j) => <option key={j} value={j}>{h}</option>)}
                        </select>
                      </td>
                    </tr>
                    );
                  })}
                </tbody>
              </table>
            )}
          </fieldset>
          {importReplaceNote(opened.server.engine) && (
            <p className="muted" data-testid="import-replace-note">{importReplaceNote(opened.server.engine)}</p>
          )}
        </>
      )}
      {error && <JobError error={error} />}
      {report && report.errors.length > 0 && (
        <table className="mapping" data-testid="import-errors">
          <thead><tr><th>Row</th><th>Column</th><th>Problem</th></tr></thead>
          <tbody>
            {report.errors.map((e, i) => <tr key={i} data-testid="import-error"><td>{e.row}</td><td>{e.column ?? ''}</td><td>{e.message}</td></tr>)}
          </tbody>
        </table>
      )}
      {/* Below a long preview and mapping, the Import button, the bar and the outcome stay at the dialog's foot. */}
      {(step.at !== 'file' || problem || job.id || report) && (
        <div className="job-dock" data-testid="import-dock">
          {problem && <p className="error-text" data-testid="import-problem">{problem}</p>}
          {job.id && <JobBar job={job} label="Importing" text={importProgress(job.progress)} />}
          {report && (
            <p className={report.stopped ? 'error-text' : 'info-line'} data-testid="import-report-text" role="status">{importReportText(report)}</p>
          )}
          {step.at !== 'file' && (
            <div className="buttons">
              <button className="primary" data-testid="import-go" disabled={job.running} onClick={() => void go()}>Import</button>
            </div>
          )}
        </div>
      )}
      <ConfirmAgain request={asking} okLabel="Import" onClose={() => setAsking(null)}
        onConfirmed={(c) => void go(c)} />
      {askDialog}
    </Modal>
  );
}
