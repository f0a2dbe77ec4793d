import { useEffect, useState } from 'react';
import { ConfirmationRequest, SessionOpened } from '../api/api';
import {
  BACKUP_OPTIONS, backupOptionsArg, BackupForm, BackupPlan, backupProblem, BackupResult, defaultBackupForm, defaultRestoreForm,
  FORMAT_LABELS, missingTool, RESTORE_OPTIONS, restoreOptionsArg, RestoreAnswer, RestoreForm, restoreProblem, resultText,
  SCOPE_LABELS, BackupScope, BackupFormat, suggestedName, toolLine,
} from './backupLogic';
import { CommandError, ErrorReply, invoke, shellOp, toErrorReply, transport } from '../api/invoke';
import { JobBar, JobError, JobStrip, useJob } from '../ui/Job';
import { ConfirmAgain } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { pathProblem } from './transferLogic';
import { Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

function Check({ on, set, label, testid }: { on: boolean; set(v: boolean): void; label: string; testid: string }) {
  return <label className="check"><input type="checkbox" data-testid={testid} checked={on} onChange={(e) => set(e.target.checked)} /> {label}</label>;
}

/**
 * Backs up the session's database with the engine's own tool (or the engine's
 * file copy), or restores a backup into it: the tools and the plan first, then
 * the options, the running job with its bar, and the result with warnings.
 */
export function BackupDialog({ opened, mode: initialMode, onClose }: { opened: SessionOpened; mode: 'backup' | 'restore'; onClose(): void }) {
  const sessionId = opened.session_id;
  const database = opened.server.database ?? '';
  const [mode, setMode] = useState(initialMode);
  const [plan, setPlan] = useState<BackupPlan | null>(null);
  const [planError, setPlanError] = useState<ErrorReply | null>(null);
  const [form, setForm] = useState<BackupForm | null>(null);
  const [restore, setRestore] = useState<RestoreForm | null>(null);
  const [path, setPath] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [result, setResult] = useState<{ mode: 'backup' | 'restore'; r: BackupResult } | null>(null);
  const [asking, setAsking] = useState<ConfirmationRequest | null>(null);
  const job = useJob(mode);

  useEffect(() => {
    let live = true;
    invoke<BackupPlan>('backup_plan', { sessionId }).then((p) => {
      if (!live) return;
      setPlan(p);
      setForm(defaultBackupForm(p, database));
      setRestore(defaultRestoreForm(p.family, database));
    }, (e) => { if (live) setPlanError(asReply(e)); });
    return () => { live = false; };
  }, [sessionId, database]);

  const set = <K extends keyof BackupForm>(k: K, v: BackupForm[K]) => setForm((f) => f && { ...f, [k]: v });
  const setR = <K extends keyof RestoreForm>(k: K, v: RestoreForm[K]) => setRestore((f) => f && { ...f, [k]: v });
  const family = plan?.family;
  const shows = (k: string) => !!family && (BACKUP_OPTIONS[family] as string[]).includes(k);
  const showsR = (k: string) => !!family && (RESTORE_OPTIONS[family] as string[]).includes(k);
  const format = mode === 'backup' ? form?.format ?? null : restore?.format ?? null;
  const missing = plan ? missingTool(plan, mode, format) : null;

  const browse = async () => {
    const picked = await shellOp<string | null>(mode === 'backup' ? 'dialog:save' : 'dialog:open', {
      title: mode === 'backup' ? 'Back up to' : 'Restore from',
      ...(mode === 'backup' && form ? { defaultPath: suggestedName(form.database || database, form.format) } : {}),
    });
    if (picked) setPath(picked);
  };

  const runBackup = async () => {
    if (!plan || !form) return;
    const p = pathProblem(path, `/home/me/${suggestedName(form.database || database, form.format)}`) ?? backupProblem(plan.family, form);
    setProblem(p);
    if (p) return;
    const target = path.trim();
    try {
      const r = await job.run((jobId) => invoke<BackupResult>('backup_database', { sessionId, options: backupOptionsArg(plan.family, form), path: target, jobId }));
      setResult({ mode: 'backup', r });
    } catch (e) {
      setError(asReply(e));
    }
  };

  const runRestore = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (!plan || !restore) return;
    const p = pathProblem(path, '/home/me/backup.dump') ?? restoreProblem(plan.family, restore);
    setProblem(p);
    if (p) return;
    const source = path.trim();
    try {
      const a = await job.run((jobId) => invoke<RestoreAnswer>('restore_database', {
        sessionId, options: restoreOptionsArg(plan.family, restore), path: source, jobId, ...(confirmation ? { confirmation } : {}),
      }));
      if (a.status === 'needs_confirmation') {
        job.reset();
        setAsking(a.request);
      } else setResult({ mode: 'restore', r: a.value });
    } catch (e) {
      setError(asReply(e));
    }
  };

  const start = () => {
    setError(null);
    setResult(null);
    void (mode === 'backup' ? runBackup() : runRestore());
  };

  const formats: BackupFormat[] = plan?.formats ?? [];
  // Closed while its job runs, the dialog gives way to the job's strip; Show brings it back as it was.
  const [hidden, setHidden] = useState(false);
  const close = () => { if (job.running) setHidden(true); else onClose(); };
  if (hidden) {
    return (
      <JobStrip job={job} label={`${mode === 'backup' ? 'Backing up' : 'Restoring'} ${opened.connection.name}`} unit="objects"
        onShow={() => setHidden(false)} onDismiss={onClose}
        outcome={error ? { text: error.message, failed: error.kind !== 'cancelled' } : result ? { text: resultText(result.mode, result.r), failed: false } : null} />
    );
  }
  return (
    <Modal label={mode === 'backup' ? 'Back up' : 'Restore'} className="wide" testid="backup-dialog" onCancel={close}>
      <div className="monitor-head">
        <h2>{mode === 'backup' ? 'Back up' : 'Restore'} {opened.connection.name}</h2>
        <div className="result-tabs" role="tablist">
          <button role="tab" className={mode === 'backup' ? 'on' : ''} aria-selected={mode === 'backup'} data-testid="mode-backup" disabled={job.running}
            onClick={() => { setMode('backup'); setResult(null); setError(null); setProblem(null); job.reset(); }}>Back up</button>
          <button role="tab" className={mode === 'restore' ? 'on' : ''} aria-selected={mode === 'restore'} data-testid="mode-restore" disabled={job.running}
            onClick={() => { setMode('restore'); setResult(null); setError(null); setProblem(null); job.reset(); }}>Restore</button>
        </div>
        <button data-testid="backup-close" onClick={close}>Close</button>
      </div>
      {planError && <ErrorBox error={planError} />}
      {!plan && !planError && <p className="muted">Looking for the tools…</p>}
      {plan && form && restore && (
        <form className="transfer-form" onSubmit={(e) => { e.preventDefault(); start(); }}>
          <section data-testid="backup-plan">
            {plan.tools.length > 0 ? (
              <div className="tool-list" data-testid="backup-tools">
                {plan.tools.map((t) => (
                  <span key={t.tool} style={{ display: 'contents' }}>
                    <b>{t.tool}</b>
                    <span className={t.path ? '' : 'missing'} data-testid="backup-tool" data-tool={t.tool} data-found={t.path ? 'yes' : 'no'}>{toolLine(t)}</span>
                  </span>
                ))}
              </div>
            ) : <p className="muted" data-testid="backup-tools">The engine copies its own database file; no tool is needed.</p>}
            {plan.warnings.length > 0 && <ul className="warnings">{plan.warnings.map((w, i) => <li key={i} data-testid="plan-warning">{w}</li>)}</ul>}
          </section>
          <fieldset disabled={job.running}>
            {mode === 'backup' ? (
              <>
                <div className="field-row">
                  <label className="field"><span>Format</span>
                    <select data-testid="backup-format" value={form.format} onChange={(e) => set('format', e.target.value as BackupFormat)}>
                      {formats.map((f) => <option key={f} value={f}>{FORMAT_LABELS[f]}</option>)}
                    </select></label>
                  {shows('content') && (
                    <label className="field"><span>Content</span>
                      <select data-testid="backup-content" value={form.content} onChange={(e) => set('content', e.target.value as BackupScope)}>
                        {(Object.keys(SCOPE_LABELS) as BackupScope[]).map((s) => <option key={s} value={s}>{SCOPE_LABELS[s]}</option>)}
                      </select></label>
                  )}
                  <label className="field"><span>{plan.family === 'sqlite' ? 'Attached database (empty: main)' : 'Database'}</span>
                    <input data-testid="backup-database" value={form.database} onChange={(e) => set('database', e.target.value)} /></label>
                </div>
                <div className="field-row">
                  {shows('schemas') && <label className="field"><span>Only these schemas (comma separated)</span>
                    <input data-testid="backup-schemas" value={form.schemas} onChange={(e) => set('schemas', e.target.value)} /></label>}
                  {shows('tables') && <label className="field"><span>{plan.family === 'mongodb' ? 'Only this collection' : 'Only these tables (comma separated)'}</span>
                    <input data-testid="backup-tables" value={form.tables} onChange={(e) => set('tables', e.target.value)} /></label>}
                </div>
                <div className="field-row">
                  {shows('no_owner') && <Check on={form.no_owner} set={(v) => set('no_owner', v)} label="Leave out ownership" testid="backup-no-owner" />}
                  {shows('clean') && (plan.family !== 'postgres' || form.format === 'plain') && <Check on={form.clean} set={(v) => set('clean', v)} label="Drop objects before creating them" testid="backup-clean" />}
                  {shows('single_transaction') && <Check on={form.single_transaction} set={(v) => set('single_transaction', v)} label="One consistent snapshot" testid="backup-single" />}
                  {shows('routines') && <Check on={form.routines} set={(v) => set('routines', v)} label="Routines" testid="backup-routines" />}
                  {shows('triggers') && <Check on={form.triggers} set={(v) => set('triggers', v)} label="Triggers" testid="backup-triggers" />}
                  {shows('events') && <Check on={form.events} set={(v) => set('events', v)} label="Events" testid="backup-events" />}
                  {shows('compress') && <Check on={form.compress} set={(v) => set('compress', v)} label="Compress" testid="backup-compress" />}
                </div>
              </>
            ) : (
              <>
                <div className="field-row">
                  <label className="field"><span>Format</span>
                    <select data-testid="restore-format" value={restore.format ?? ''} onChange={(e) => setR('format', (e.target.value || null) as BackupFormat | null)}>
                      <option value="">Read it from the file</option>
                      {formats.map((f) => <option key={f} value={f}>{FORMAT_LABELS[f]}</option>)}
                    </select></label>
                  {showsR('content') && (
                    <label className="field"><span>Content</span>
                      <select data-testid="restore-content" value={restore.content} onChange={(e) => setR('content', e.target.value as BackupScope)}>
                        {(Object.keys(SCOPE_LABELS) as BackupScope[]).map((s) => <option key={s} value={s}>{SCOPE_LABELS[s]}</option>)}
                      </select></label>
                  )}
                  <label className="field"><span>{plan.family === 'sqlite' ? 'Attached database (empty: main)' : 'Into the database'}</span>
                    <input data-testid="restore-database" value={restore.database} onChange={(e) => setR('database', e.target.value)} /></label>
                </div>
                <div className="field-row">
                  {showsR('clean') && <Check on={restore.clean} set={(v) => setR('clean', v)} label="Drop objects before recreating them" testid="restore-clean" />}
                  {showsR('no_owner') && <Check on={restore.no_owner} set={(v) => setR('no_owner', v)} label="Leave out ownership" testid="restore-no-owner" />}
                  {showsR('single_transaction') && <Check on={restore.single_transaction} set={(v) => setR('single_transaction', v)} label="In one transaction (all or nothing)" testid="restore-single" />}
                </div>
                <p className="muted">A restore replaces or changes objects of the same names; it cannot be undone.</p>
              </>
            )}
            <label className="field"><span>{mode === 'backup' ? 'Back up to (full path)' : 'Backup file (full path)'}</span>
              <span className="path-row">
                <input data-testid="backup-path" value={path} placeholder={mode === 'backup' ? `/home/me/${suggestedName(form.database || database, form.format)}` : '/home/me/backup.dump'}
                  onChange={(e) => setPath(e.target.value)} />
                {transport.window && <button type="button" onClick={() => void browse()}>Browse…</button>}
              </span>
            </label>
          </fieldset>
          {missing && <p className="error-text" data-testid="backup-missing">{missing}</p>}
          {problem && <p className="error-text" data-testid="backup-problem">{problem}</p>}
          <JobBar job={job} label={mode === 'backup' ? 'Backing up' : 'Restoring'} unit="objects" />
          {error && <JobError error={error} />}
          {result && (
            <div data-testid="backup-result">
              <p className="info-line" role="status" data-testid="backup-result-text">{resultText(result.mode, result.r)}</p>
              {result.r.warnings.length > 0 && <ul className="warnings">{result.r.warnings.map((w, i) => <li key={i} data-testid="result-warning">{w}</li>)}</ul>}
            </div>
          )}
          <div className="buttons">
            <button type="submit" className={mode === 'restore' ? 'danger' : 'primary'} data-testid="backup-go" disabled={job.running || !!missing}>
              {mode === 'backup' ? 'Back up' : 'Restore…'}
            </button>
          </div>
        </form>
      )}
      <ConfirmAgain request={asking} okLabel="Restore" onClose={() => setAsking(null)}
        onConfirmed={(c) => void runRestore(c)} />
    </Modal>
  );
}
