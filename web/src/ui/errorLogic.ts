// How an error reply reads on any screen.
import type { ErrorReply } from '../api/invoke';

/** True when an error means the session's connection to the server is gone. */
export function isConnectionLost(e: ErrorReply): boolean {
  if (e.kind === 'network') return true;
  // The session left the session table (closed, reaped): a reconnect opens it again under its id.
  if (e.message === 'The connection is closed. Connect again.') return true;
  if (e.code && (e.code.startsWith('08') || e.code.startsWith('57P'))) return true;
  return /connection (was |has been )?(closed|lost|reset)|no connection to the server|terminating connection|server closed the connection/i.test(e.message);
}

/** The error shown for a lost connection: what happened first, the server's words after. */
export function lostConnectionReply(e: ErrorReply): ErrorReply {
  return {
    ...e,
    message: 'The connection to the server was lost.',
    detail: e.message,
    hint: null,
    action: 'Reconnect to continue; the editor text and the tree stay.',
    position: null,
  };
}

/** The action of a refused Commit or Rollback after which the server still holds the transaction. */
export const TX_STILL_OPEN = 'The transaction is still open on the server.';
