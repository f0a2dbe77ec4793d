import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { ErrorReply, invoke, listen } from '../api/invoke';
import { ErrorBox } from './ErrorBox';
import { durationText, newJobId, progressFraction, progressText, TransferProgress } from './jobLogic';

export interface JobState {
  id: string | null;
  running: boolean;
  progress: TransferProgress | null;
  /** Milliseconds since the job started, kept current while it runs. */
  elapsed: number;
  /** The job ended well: its bar is full whatever its events said. */
  done: boolean;
  cancelling: boolean;
}

/**
 * One long job at a time: `run` gives the body a fresh job id, follows the
 * back end's "transfer-progress" events for that id and the elapsed time
 * until the body's promise settles; `cancel` asks the back end to stop it.
 */
export function useJob(prefix: string) {
  const [state, setState] = useState<JobState>({ id: null, running: false, progress: null, elapsed: 0, done: false, cancelling: false });
  const current = useRef<string | null>(null);
  const started = useRef(0);

  useEffect(() => listen('transfer-progress', (payload) => {
    const p = payload as TransferProgress;
    if (p && p.job_id === current.current) setState((s) => ({ ...s, progress: p }));
  }), []);

  useEffect(() => {
    if (!state.running) return;
    const t = setInterval(() => setState((s) => ({ ...s, elapsed: Date.now() - started.current })), 250);
    return () => clearInterval(t);
  }, [state.running]);

  const run = useCallback(async <T,>(body: (jobId: string) => Promise<T>): Promise<T> => {
    const id = newJobId(prefix);
    current.current = id;
    started.current = Date.now();
    setState({ id, running: true, progress: null, elapsed: 0, done: false, cancelling: false });
    let ok = false;
    try {
      const answer = await body(id);
      ok = true;
      return answer;
    } finally {
      const finished = ok;
      setState((s) => ({ ...s, running: false, done: finished, cancelling: false, elapsed: Date.now() - started.current }));
    }
  }, [prefix]);

  const cancel = useCallback(async () => {
    const id = current.current;
    if (!id) return;
    setState((s) => ({ ...s, cancelling: true }));
    try {
      await invoke<boolean>('cancel_transfer', { jobId: id });
    } catch {
      // The job ends on its own; its answer says how.
    }
  }, []);

  /** Forgets a finished job (its bar goes away). */
  const reset = useCallback(() => {
    current.current = null;
    setState({ id: null, running: false, progress: null, elapsed: 0, done: false, cancelling: false });
  }, []);

  return { ...state, run, cancel, reset };
}

/** The bar of a running or finished job: full at the end, moving without a known total, with the elapsed time and a cancel button. */
export function JobBar({ job, unit = 'rows', label, text }: {
  job: ReturnType<typeof useJob>;
  unit?: 'rows' | 'objects';
  label: string;
  /** The line beside the bar, when the job's events need words of their own. */
  text?: string;
}) {
  if (!job.id) return null;
  const fraction = progressFraction(job.progress, job.done);
  const line = text ?? progressText(job.progress, unit);
  return (
    <div className="job" data-testid="job" data-state={job.running ? 'running' : job.done ? 'done' : 'ended'}>
      <div className="job-head">
        <span className="job-label">{label}</span>
        <span className="muted" data-testid="job-elapsed">{durationText(job.elapsed)}</span>
      </div>
      <div className={`progress${fraction == null ? ' indeterminate' : ''}`} role="progressbar" aria-label={label}
        aria-valuemin={0} aria-valuemax={100} aria-valuenow={fraction == null ? undefined : Math.round(fraction * 100)}
        data-testid="job-bar" data-fraction={fraction == null ? '' : fraction.toFixed(3)}>
        <div className="progress-fill" style={fraction == null ? undefined : { width: `${fraction * 100}%` }} />
      </div>
      <div className="job-foot">
        <span className="muted" data-testid="job-progress">{job.running ? line : job.done ? 'Finished.' : 'Stopped.'}</span>
        {job.running && (
          <button data-testid="job-cancel" disabled={job.cancelling} onClick={() => void job.cancel()}>
            {job.cancelling ? 'Cancelling…' : 'Cancel'}
          </button>
        )}
      </div>
    </div>
  );
}

/** A job's failure: a cancelled job says in its own words what was kept or removed. */
export function JobError({ error }: { error: ErrorReply }) {
  if (error.kind === 'cancelled') return <div className="cancel-box" data-testid="job-cancelled" role="status">{error.message}</div>;
  return <ErrorBox error={error} />;
}

/** The shared foot of the window where the strips of closed dialogs' jobs stack, outside the inert page. */
function stripsHost(): HTMLElement {
  let host = document.getElementById('job-strips');
  if (!host) {
    host = document.createElement('div');
    host.id = 'job-strips';
    host.className = 'job-strips';
    host.setAttribute('aria-label', 'Jobs');
    document.body.appendChild(host);
  }
  return host;
}

/**
 * A job whose dialog was closed while it ran: its bar in a strip at the
 * window's foot, with Show (the dialog again) and Cancel; once it ended, its
 * outcome in words with Show and Dismiss. The rest of the window stays usable.
 */
export function JobStrip({ job, label, outcome, onShow, onDismiss, unit, text }: {
  job: ReturnType<typeof useJob>;
  label: string;
  /** The job's answer or failure once it ended; a cancel's says what became of the partial file. */
  outcome: { text: string; failed: boolean } | null;
  onShow(): void;
  onDismiss(): void;
  unit?: 'rows' | 'objects';
  text?: string;
}) {
  return createPortal(
    <div className="job-strip" data-testid="job-strip" role="region" aria-label={label}>
      <JobBar job={job} label={label} unit={unit} text={text} />
      {!job.running && outcome && (
        <p className={outcome.failed ? 'error-text' : 'info-line'} role="status" data-testid="job-strip-outcome">{outcome.text}</p>
      )}
      <div className="buttons">
        <button data-testid="job-strip-show" onClick={onShow}>Show</button>
        {!job.running && <button data-testid="job-strip-dismiss" onClick={onDismiss}>Dismiss</button>}
      </div>
    </div>,
    stripsHost(),
  );
}
