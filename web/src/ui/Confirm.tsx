import { useCallback, useState } from 'react';
import type { Confirmation, ConfirmationRequest } from '../api/api';
import { Modal } from './ui';

/**
 * The confirmation of a risky action; `statements`, when the action runs SQL,
 * gives the statements each reason is about.
 */
export function Confirm({ request, statements, okLabel = 'Run', cancelLabel = 'Cancel', onAnswer }: {
  request: ConfirmationRequest; statements?: (reason: string) => { line: number; text: string }[]; okLabel?: string;
  /** The dismissing button's word, where "Cancel" would read as the action itself. */
  cancelLabel?: string;
  onAnswer(typed: string | null, ok: boolean): void;
}) {
  const [typed, setTyped] = useState('');
  const needs = request.require_typed_name;
  const allowed = !needs || typed.trim() === needs;
  return (
    <Modal label={request.title} className="confirm" testid="confirm-dialog" onCancel={() => onAnswer(null, false)}>
      <form onSubmit={(e) => { e.preventDefault(); if (allowed) onAnswer(needs ? typed : null, true); }}>
        <h2>{request.title}</h2>
        <ul className="reasons">
          {request.reasons.map((r, i) => (
            <li key={i}>
              <span>{r}</span>
              {(statements ? statements(r) : []).slice(0, 5).map((s, j) => (
                <code key={j} className="reason-stmt" data-testid="confirm-statement">Line {s.line}: {s.text}</code>
              ))}
            </li>
          ))}
        </ul>
        {request.connection_name && <p className="muted">{request.connection_name} · {request.environment}</p>}
        {needs && (
          <label className="field">
            <span>Type {needs} to confirm</span>
            <input data-autofocus data-testid="confirm-typed" value={typed} onChange={(e) => setTyped(e.target.value)} autoComplete="off" />
          </label>
        )}
        <div className="buttons">
          <button type="button" onClick={() => onAnswer(null, false)} data-testid="confirm-cancel" {...(needs ? {} : { 'data-autofocus': true })}>{cancelLabel}</button>
          <button type="submit" className={request.destructive ? 'danger' : 'primary'} data-testid="confirm-run" disabled={!allowed}>{okLabel}</button>
        </div>
      </form>
    </Modal>
  );
}

/**
 * A confirmation that closes itself on either answer: a yes sends the command
 * again with the acknowledgement (and the name typed, where one was asked for).
 * Nothing shows while `request` is null.
 */
export function ConfirmAgain({ request, statements, okLabel, cancelLabel, onClose, onConfirmed, onRefused }: {
  request: ConfirmationRequest | null; statements?: (reason: string) => { line: number; text: string }[]; okLabel?: string; cancelLabel?: string;
  onClose(): void; onConfirmed(c: Confirmation): void; onRefused?(): void;
}) {
  if (!request) return null;
  return (
    <Confirm request={request} statements={statements} okLabel={okLabel} cancelLabel={cancelLabel} onAnswer={(typed, ok) => {
      onClose();
      if (ok) onConfirmed({ acknowledged: true, typed_name: typed });
      else onRefused?.();
    }} />
  );
}

/** A change form's buttons: Cancel, then "Show the SQL" until the statements are shown, then Apply. */
export function PreviewButtons({ shown, danger, busy, testids, onCancel }: {
  shown: boolean; danger: boolean; busy: boolean; testids: { cancel?: string; preview: string; apply: string }; onCancel(): void;
}) {
  return (
    <div className="buttons">
      <button type="button" onClick={onCancel} data-testid={testids.cancel}>Cancel</button>
      {!shown
        ? <button type="submit" className="primary" data-testid={testids.preview} disabled={busy}>Show the SQL</button>
        : <button type="submit" className={danger ? 'danger' : 'primary'} data-testid={testids.apply} disabled={busy}>Apply</button>}
    </div>
  );
}

/**
 * Asking before a write the back end wants confirmed: `confirmed` sends it and,
 * while the answer asks for a confirmation, shows the dialog and sends it again
 * acknowledged; it resolves to the done answer, or to null when the user said
 * no. Render `dialog` where the screen's dialogs go.
 */
type NeedsConfirmation = { status: 'needs_confirmation'; request: ConfirmationRequest };

export function useConfirmation() {
  const [pending, setPending] = useState<{ request: ConfirmationRequest; answer(c: Confirmation | null): void } | null>(null);
  const ask = useCallback((request: ConfirmationRequest) => new Promise<Confirmation | null>((resolve) => setPending({
    request,
    answer: (c) => { setPending(null); resolve(c); },
  })), []);
  const dialog = pending && (
    <Confirm request={pending.request} okLabel="Go ahead"
      onAnswer={(typed, ok) => pending.answer(ok ? { acknowledged: true, typed_name: typed } : null)} />
  );
  const confirmed = useCallback(async <T,>(attempt: (c?: Confirmation) => Promise<{ status: 'done'; value: T } | NeedsConfirmation>) => {
    let a = await attempt();
    while (a.status !== 'done') {
      const c = await ask(a.request);
      if (!c) return null;
      a = await attempt(c);
    }
    return a;
  }, [ask]);
  return { confirmed, dialog };
}

/**
 * A yes-or-no question in the page's own dialog: `ask` resolves to the answer.
 * Render `dialog` beside, not inside, another dialog, so that each keeps its
 * own keys.
 */
export function useAsk() {
  const [pending, setPending] = useState<{ request: ConfirmationRequest; okLabel: string; answer(ok: boolean): void } | null>(null);
  const ask = useCallback((request: ConfirmationRequest, okLabel: string) => new Promise<boolean>((resolve) => setPending({
    request, okLabel,
    answer: (ok) => { setPending(null); resolve(ok); },
  })), []);
  const dialog = pending && <Confirm request={pending.request} okLabel={pending.okLabel} onAnswer={(_, ok) => pending.answer(ok)} />;
  return { ask, dialog };
}
