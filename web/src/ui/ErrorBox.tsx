import type { ErrorReply } from '../api/invoke';
import { isConnectionLost, lostConnectionReply } from './errorLogic';

/**
 * A failed command's error: our sentence first, the server's words after; a cancel is said plainly
 * (`cancelNote` where it was not a statement's).
 */
export function ErrorBox({ error, at, cancelNote }: { error: ErrorReply; at?: { line: number; column: number } | null; cancelNote?: string }) {
  if (error.kind === 'cancelled') {
    return <div className="cancel-box" data-testid="cancelled" role="status">{cancelNote ?? 'The statement was cancelled.'}</div>;
  }
  if (isConnectionLost(error)) error = lostConnectionReply(error);
  return (
    <div className="error-box" data-testid="error-box" role="alert">
      <p className="error-message" data-testid="error-message">{error.message}</p>
      {error.detail && <p className="error-detail">{error.detail}</p>}
      {error.hint && <p className="error-hint">Hint: {error.hint}</p>}
      {error.action && <p className="error-action">{error.action}</p>}
      {at && <p className="error-pos" data-testid="error-position">Line {at.line}, column {at.column}.</p>}
    </div>
  );
}

/** A screen's last message, then its last error. */
export function StatusNotes({ testid, message, error }: { testid: string; message: string | null; error: ErrorReply | null }) {
  return (
    <>
      {message && <div className="info-line" data-testid={testid} role="status">{message}</div>}
      {error && <ErrorBox error={error} />}
    </>
  );
}
