import { useCallback, useEffect, useState } from 'react';
import { CommandError, ErrorReply, invoke, listen, toErrorReply } from '../api/invoke';
import { ErrorBox } from '../ui/ErrorBox';
import { Modal } from '../ui/ui';
import { configureProblem, passphraseStrength, ScriptsFolderStatus, scriptsFolderLines, SyncStatus, syncLine } from './syncLogic';
import { Settings } from '../ui/settings';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

/** The latest sync status: read once, then kept current by the back end's "sync-status" events. */
export function useSyncStatus(): [SyncStatus | null, ErrorReply | null, () => Promise<void>] {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const read = useCallback(async () => {
    try {
      setStatus(await invoke<SyncStatus>('sync_status'));
      setError(null);
    } catch (e) {
      setError(asReply(e));
    }
  }, []);
  useEffect(() => {
    void read();
    return listen('sync-status', (p) => { setStatus(p as SyncStatus); setError(null); });
  }, [read]);
  return [status, error, read];
}

/**
 * The connection sync through a shared folder: its status, switching it on
 * with a passphrase (typed twice, sent once, never shown or kept by the page),
 * off, and a run at once; below, the scripts folder.
 */
export function SyncDialog({ onClose, onSettings }: {
  onClose(): void;
  /** Switching the sync on or off saves the settings record; the page's copy must follow, or a later save of the settings undoes it. */
  onSettings(s: Settings): void;
}) {
  const [status, statusError, reread] = useSyncStatus();
  const [folder, setFolder] = useState<string | null>(null);
  const [pass, setPass] = useState('');
  const [again, setAgain] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const folderText = folder ?? status?.folder ?? '';
  const stored = !!status?.folder && status.has_passphrase;

  const act = async (what: () => Promise<string>) => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      setMessage(await what());
      await reread();
    } catch (e) {
      setError(asReply(e));
    } finally {
      setBusy(false);
    }
  };

  const configure = () => {
    const p = configureProblem(folderText, pass, again, stored);
    setProblem(p);
    if (p) return;
    const passphrase = pass;
    // The fields are emptied whatever the answer: the passphrase is typed again rather than kept in the page.
    setPass('');
    setAgain('');
    void act(async () => {
      onSettings(await invoke<Settings>('sync_configure', { folder: folderText.trim(), ...(passphrase ? { passphrase } : {}) }));
      setFolder(null);
      return `Sync is on with ${folderText.trim()}.`;
    });
  };

  const strength = pass ? passphraseStrength(pass) : null;
  const on = !!status?.folder;
  return (
    <Modal label="Sync" className="wide" testid="sync-dialog" onCancel={onClose}>
      <div className="monitor-head">
        <h2>Sync saved connections</h2>
        <button data-testid="sync-close" onClick={onClose}>Close</button>
      </div>
      <p className="muted">
        Installations that share a folder (a synced drive, say) keep the same saved connections. What is written there is
        encrypted with the passphrase; every installation needs the same one. Passwords stay in each computer's keyring.
      </p>
      {statusError && <ErrorBox error={statusError} />}
      {status && (
        <div className="sync-status" data-testid="sync-status" data-on={on ? 'yes' : 'no'} role="status">
          <p data-testid="sync-line">{syncLine(status)}</p>
          {status.folder && <p className="muted">Folder: <code data-testid="sync-folder">{status.folder}</code> · passphrase {status.has_passphrase ? 'stored in the keyring' : 'missing'}</p>}
          {status.error && <p className="error-text" data-testid="sync-error">{status.error}</p>}
          {status.warnings.map((w, i) => <p key={i} className="muted" data-testid="sync-warning">{w}</p>)}
        </div>
      )}
      {message && <div className="info-line" data-testid="sync-message" role="status">{message}</div>}
      {error && <ErrorBox error={error} />}
      <form onSubmit={(e) => { e.preventDefault(); configure(); }}>
        <label className="field"><span>Shared folder (full path)</span>
          <input data-autofocus data-testid="sync-folder-input" value={folderText} placeholder="/home/me/Sync" onChange={(e) => setFolder(e.target.value)} /></label>
        <label className="field"><span>Passphrase{stored ? ' (leave empty to keep the stored one)' : ''}</span>
          <input type="password" autoComplete="new-password" data-testid="sync-passphrase" value={pass} onChange={(e) => setPass(e.target.value)} /></label>
        <label className="field"><span>Passphrase again</span>
          <input type="password" autoComplete="new-password" data-testid="sync-passphrase2" value={again} onChange={(e) => setAgain(e.target.value)} /></label>
        {strength && <p className={`muted strength strength-${strength.replace(' ', '-')}`} data-testid="sync-strength">Strength: {strength}</p>}
        {problem && <p className="error-text" data-testid="sync-problem">{problem}</p>}
        <div className="buttons">
          {on && <button type="button" className="danger" data-testid="sync-disable" disabled={busy}
            onClick={() => void act(async () => { onSettings(await invoke<Settings>('sync_disable')); return 'Sync is off; the passphrase was removed from the keyring.'; })}>Turn off</button>}
          {on && <button type="button" data-testid="sync-now" disabled={busy}
            onClick={() => void act(async () => { const s = await invoke<SyncStatus>('sync_now'); return s.error ? 'The run failed.' : 'Synced.'; })}>Sync now</button>}
          <button type="submit" className="primary" data-testid="sync-configure" disabled={busy}>{on ? 'Save' : 'Turn on'}</button>
        </div>
      </form>
      <ScriptsFolder />
    </Modal>
  );
}

/** The scripts folder shows what the back end answers about it; its settings come with their commands. */
function ScriptsFolder() {
  const [answer, setAnswer] = useState<{ value: ScriptsFolderStatus } | { error: ErrorReply } | null>(null);
  useEffect(() => {
    invoke<ScriptsFolderStatus>('scripts_folder_status').then((value) => setAnswer({ value }), (e) => setAnswer({ error: asReply(e) }));
  }, []);
  return (
    <section className="scripts-folder" data-testid="scripts-folder">
      <h3>Scripts folder</h3>
      {answer == null && <p className="muted">Loading…</p>}
      {answer && 'error' in answer && <ErrorBox error={answer.error} />}
      {answer && 'value' in answer && (
        <div data-testid="scripts-folder-status" role="status">
          {scriptsFolderLines(answer.value).map((line, i) => <p key={i} className={i === 0 ? '' : 'muted'}>{line}</p>)}
        </div>
      )}
    </section>
  );
}
