import { useEffect, useMemo, useState } from 'react';
import { ConnectionSummary, EngineInfo } from '../api/api';
import {
  addressOf, APP_FILES, APP_NAMES, canPick, chosen, ConnectionSource, duplicateName, ImportReport, importLabel, initialPicks,
  MAX_IMPORT, passwordAsked, passwordNote, pathProblem, pickAll, reportText, SourceApp, SOURCE_APPS, SourceContents,
} from './clientImportLogic';
import { CommandError, ErrorReply, invoke, shellOp, toErrorReply, transport } from '../api/invoke';
import { ErrorBox } from '../ui/ErrorBox';
import { Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

interface Props {
  engines: EngineInfo[];
  saved: ConnectionSummary[];
  onClose(): void;
  /** Called once connections were added, so that the list is read again. */
  onImported(): void;
}

type Step =
  | { at: 'choose' }
  | { at: 'read'; source: ConnectionSource; contents: SourceContents; picks: boolean[] }
  | { at: 'done'; report: ImportReport };

/** Finds other tools' saved connections, shows what a file holds, and imports the ones the user keeps. */
export function ClientImportDialog({ engines, saved, onClose, onImported }: Props) {
  const [sources, setSources] = useState<ConnectionSource[] | null>(null);
  const [detectError, setDetectError] = useState<ErrorReply | null>(null);
  const [app, setApp] = useState<SourceApp>('dbeaver');
  const [path, setPath] = useState('');
  const [step, setStep] = useState<Step>({ at: 'choose' });
  const [asking, setAsking] = useState<{ source: ConnectionSource; wrong: boolean; message: string } | null>(null);
  const [password, setPassword] = useState('');
  const [error, setError] = useState<ErrorReply | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [filePath, setFilePath] = useState('');
  const [fileNote, setFileNote] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    invoke<ConnectionSource[]>('detect_connection_sources').then(setSources, (e) => { setSources([]); setDetectError(asReply(e)); });
  }, []);

  const read = async (source: ConnectionSource, pw: string | null) => {
    setWorking(true);
    setError(null);
    try {
      const contents = await invoke<SourceContents>('read_connection_source', { app: source.app, path: source.path, ...(pw != null ? { password: pw } : {}) });
      setAsking(null);
      setPassword('');
      setStep({ at: 'read', source, contents, picks: initialPicks(contents.connections) });
    } catch (e) {
      const r = asReply(e);
      const asked = passwordAsked(r);
      if (asked) {
        // A protected export: ask for its password and read it again.
        setAsking({ source, wrong: asked === 'wrong', message: r.message });
        setPassword('');
      } else {
        setError(r);
      }
    } finally {
      setWorking(false);
    }
  };

  const readTyped = () => {
    const p = pathProblem(path);
    setProblem(p);
    if (!p) void read({ app, path: path.trim(), label: '' }, null);
  };

  const browse = async () => {
    const picked = await shellOp<string | null>('dialog:open', { title: `${APP_NAMES[app]} connections` });
    if (picked) setPath(picked);
  };

  const doImport = async (contents: SourceContents, picks: boolean[]) => {
    const list = chosen(contents.connections, picks);
    setWorking(true);
    setError(null);
    try {
      const report = await invoke<ImportReport>('import_connection_list', { connections: list });
      setStep({ at: 'done', report });
      if (report.imported) onImported();
    } catch (e) {
      setError(asReply(e));
    } finally {
      setWorking(false);
    }
  };

  // The program's own export file: no passwords in it, none out of it.
  const fileAction = async (what: 'import' | 'export') => {
    const p = pathProblem(filePath);
    setFileNote(p ? { ok: false, text: p } : null);
    if (p) return;
    setWorking(true);
    setError(null);
    try {
      if (what === 'import') {
        const report = await invoke<ImportReport>('import_connections', { path: filePath.trim() });
        setStep({ at: 'done', report });
        if (report.imported) onImported();
      } else {
        const n = await invoke<number>('export_connections', { path: filePath.trim() });
        setFileNote({ ok: true, text: `Wrote ${n === 1 ? '1 connection' : `${n.toLocaleString('en-US')} connections`} to ${filePath.trim()}, without passwords.` });
      }
    } catch (e) {
      setError(asReply(e));
    } finally {
      setWorking(false);
    }
  };
  const browseFile = async (what: 'open' | 'save') => {
    const picked = await shellOp<string | null>(`dialog:${what}`, { title: 'Zorvantis connection file', ...(what === 'save' ? { defaultPath: 'connections.json' } : {}) });
    if (picked) setFilePath(picked);
  };

  const engineOf = (e: string) => engines.find((x) => x.engine === e);
  const sourceLabel = (s: ConnectionSource) => `${APP_NAMES[s.app]}${s.label ? ` · ${s.label}` : ''}`;

  return (
    <Modal label="Import from another app" className="editor client-import" testid="client-import" onCancel={onClose}>
      <h2>Import from another app</h2>
      {step.at === 'choose' && (
        <>
          <h3>Found on this computer</h3>
          {sources == null && <p className="muted">Looking for other tools' connections…</p>}
          {detectError && <ErrorBox error={detectError} />}
          {sources?.length === 0 && !detectError && <p className="muted" data-testid="import-none-found">No other tool's connections were found. Choose a file below.</p>}
          {!!sources?.length && (
            <ul className="source-list" data-testid="import-sources">
              {sources.map((s) => (
                <li key={s.path}>
                  <button className="source" data-testid="import-source" data-app={s.app} disabled={working} onClick={() => void read(s, null)} title={s.path}>
                    <span className="source-app">{sourceLabel(s)}</span>
                    <span className="muted source-path">{s.path}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          <h3>Or choose a file</h3>
          <form className="grid2" onSubmit={(e) => { e.preventDefault(); readTyped(); }}>
            <label className="field">
              <span>Tool</span>
              <select data-testid="import-app" value={app} onChange={(e) => setApp(e.target.value as SourceApp)}>
                {SOURCE_APPS.map((a) => <option key={a} value={a}>{APP_NAMES[a]}</option>)}
              </select>
            </label>
            <label className="field">
              <span>File or folder</span>
              <div className="row">
                <input data-testid="import-path" value={path} placeholder={APP_FILES[app]} onChange={(e) => setPath(e.target.value)} />
                {transport.window && <button type="button" onClick={() => void browse()}>Browse…</button>}
              </div>
            </label>
            {problem && <p className="error-text wide" data-testid="import-path-problem">{problem}</p>}
            <div className="buttons wide">
              <button type="submit" data-testid="import-read" disabled={working}>{working ? 'Reading…' : 'Read'}</button>
            </div>
          </form>
          <h3>Zorvantis connection file</h3>
          <form onSubmit={(e) => { e.preventDefault(); void fileAction('import'); }}>
            <div className="row">
              <input aria-label="Connection file" data-testid="conn-file-path" value={filePath} placeholder="/path/to/connections.json" onChange={(e) => setFilePath(e.target.value)} />
              {transport.window && <button type="button" onClick={() => void browseFile('open')}>Browse…</button>}
              <button type="submit" data-testid="conn-file-import" disabled={working}>Import the file</button>
              <button type="button" data-testid="conn-file-export" disabled={working} onClick={() => void fileAction('export')}
                title="Write every saved connection to this file, without passwords">Export all to it</button>
              {transport.window && <button type="button" onClick={() => void browseFile('save')}>Save as…</button>}
            </div>
            {fileNote && <p className={fileNote.ok ? 'ok' : 'error-text'} data-testid="conn-file-note">{fileNote.text}</p>}
          </form>
        </>
      )}
      {asking && (
        <form className="import-password" data-testid="import-password-form" onSubmit={(e) => { e.preventDefault(); if (password) void read(asking.source, password); }}>
          <p className={asking.wrong ? 'error-text' : ''} data-testid="import-password-message">{asking.message}</p>
          <label className="field">
            <span>Password of the export</span>
            <input type="password" autoComplete="off" data-autofocus autoFocus data-testid="import-password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          <div className="buttons">
            <button type="button" onClick={() => { setAsking(null); setPassword(''); }}>Cancel</button>
            <button type="submit" className="primary" data-testid="import-password-open" disabled={!password || working}>Open</button>
          </div>
        </form>
      )}
      {step.at === 'read' && (
        <Candidates step={step} saved={saved} engineOf={engineOf} working={working} sourceLabel={sourceLabel(step.source)}
          onPicks={(picks) => setStep({ ...step, picks })} onBack={() => setStep({ at: 'choose' })}
          onImport={() => void doImport(step.contents, step.picks)} />
      )}
      {step.at === 'done' && (
        <div data-testid="import-report">
          <p className="ok" data-testid="import-report-text">{reportText(step.report)}</p>
          {step.report.skipped.length > 0 && (
            <>
              <h3>Not imported</h3>
              <ul className="skipped" data-testid="import-report-skipped">{step.report.skipped.map((s, i) => <li key={i}>{s}</li>)}</ul>
            </>
          )}
          <div className="buttons">
            <button type="button" onClick={() => setStep({ at: 'choose' })}>Import more</button>
            <button type="button" className="primary" data-testid="import-close" onClick={onClose}>Close</button>
          </div>
        </div>
      )}
      {error && <ErrorBox error={error} />}
      {step.at === 'choose' && !asking && (
        <div className="buttons"><button type="button" onClick={onClose}>Cancel</button></div>
      )}
    </Modal>
  );
}

function Candidates({ step, saved, engineOf, working, sourceLabel, onPicks, onBack, onImport }: {
  step: Extract<Step, { at: 'read' }>;
  saved: ConnectionSummary[];
  engineOf(e: string): EngineInfo | undefined;
  working: boolean;
  sourceLabel: string;
  onPicks(p: boolean[]): void;
  onBack(): void;
  onImport(): void;
}) {
  const list = step.contents.connections;
  const pickedConnections = useMemo(() => chosen(list, step.picks), [list, step.picks]);
  const picked = pickedConnections.length;
  const note = passwordNote(step.contents.app, pickedConnections, (e) => engineOf(e)?.file_based ?? false);
  const duplicates = list.filter((c) => c.duplicate_of != null).length;
  const tooMany = picked > MAX_IMPORT;
  return (
    <div data-testid="import-candidates">
      <p className="muted" title={step.source.path}>
        {sourceLabel}: {list.length === 1 ? '1 connection' : `${list.length.toLocaleString('en-US')} connections`}
        {duplicates > 0 && `, ${duplicates} already saved`}
      </p>
      {list.length > 0 && (
        <div className="row">
          <button type="button" data-testid="import-pick-all" onClick={() => onPicks(pickAll(list, true, true))}>Tick all</button>
          <button type="button" data-testid="import-pick-new" onClick={() => onPicks(pickAll(list, true, false))}>Tick new ones</button>
          <button type="button" data-testid="import-pick-none" onClick={() => onPicks(pickAll(list, false, false))}>Tick none</button>
        </div>
      )}
      <div className="candidate-scroll">
        <table className="struct-table candidates">
          <thead><tr><th aria-label="Import" /><th>Name</th><th>Engine</th><th>Address</th><th>Folder</th><th>Environment</th><th>Note</th></tr></thead>
          <tbody>
            {list.map((c, i) => {
              const cfg = c.connection.config;
              const eng = engineOf(cfg.engine);
              const pw = c.connection.secrets?.password ? ' · password' : '';
              return (
                <tr key={i} data-testid="import-candidate" data-name={c.connection.name}
                  className={c.problem ? 'has-problem' : c.duplicate_of ? 'duplicate' : ''}>
                  <td>
                    <input type="checkbox" aria-label={`Import ${c.connection.name}`} data-testid="import-pick" checked={!!step.picks[i]} disabled={!canPick(c)}
                      onChange={(e) => onPicks(step.picks.map((p, j) => (j === i ? e.target.checked : p)))} />
                  </td>
                  <td>{c.connection.name}</td>
                  <td>{eng?.name ?? cfg.engine}</td>
                  <td className="mono">{addressOf(cfg, eng?.file_based ?? false)}{pw}</td>
                  <td>{c.connection.folder ?? ''}</td>
                  <td>{c.connection.environment}</td>
                  <td>
                    {c.problem && <span className="error-text" data-testid="import-problem">{c.problem}</span>}
                    {c.duplicate_of && (
                      <span className="badge dup" data-testid="import-duplicate">Already saved as {duplicateName(c.duplicate_of, saved)}</span>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {list.length === 0 && <p className="muted" data-testid="import-empty">This file holds no connections that can be imported.</p>}
      </div>
      {step.contents.skipped.length > 0 && (
        <details className="skipped" data-testid="import-skipped" open={list.length === 0}>
          <summary>{step.contents.skipped.length} entries were left out</summary>
          <ul>{step.contents.skipped.map((s, i) => <li key={i}>{s}</li>)}</ul>
        </details>
      )}
      {tooMany && <p className="error-text">At most {MAX_IMPORT.toLocaleString('en-US')} connections can be imported at once.</p>}
      <p className="muted">Passwords found in the file are kept in the system's credential store.</p>
      {note && <p className="info-line" data-testid="import-password-note">{note}</p>}
      <div className="buttons">
        <button type="button" onClick={onBack}>Back</button>
        <button type="button" className="primary" data-testid="import-go" disabled={working || picked === 0 || tooMany} onClick={onImport}>
          {working ? 'Importing…' : importLabel(picked)}
        </button>
      </div>
    </div>
  );
}
