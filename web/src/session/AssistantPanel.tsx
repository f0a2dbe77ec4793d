// The AI assistant beside the editor: the user picks a task, sees exactly what
// a request would send before it goes, and gets the answer as plain text.
// The answer's SQL is only ever inserted into the editor, never run: schema
// and error texts can carry instructions the model may follow.
import { useState } from 'react';
import { invoke } from '../api/invoke';
import type { ErrorReply } from '../api/invoke';
import { Problem, replyOf } from '../workspace/Workspace';

export type AiTask = 'sql' | 'explain_query' | 'explain_error' | 'summarize_schema';

export interface AiDisclosure {
  provider: string; model: string; sent: string[]; not_sent: string[]; tables: string[]; characters: number;
}
export interface AiAnswer { text: string; sql: string | null; model: string; disclosure: AiDisclosure }

const TASKS: Record<AiTask, string> = {
  sql: 'Write a query',
  explain_query: 'Explain the query in the editor',
  explain_error: 'Explain the last error',
  summarize_schema: 'Summarize the schema',
};

/** The `request` argument of ai_ask and ai_disclosure. */
export function aiRequest(task: AiTask, question: string, sql: string, error: string): Record<string, string> {
  if (task === 'sql') return { task, question };
  if (task === 'explain_query') return { task, sql };
  if (task === 'explain_error') return { task, sql, error };
  return { task };
}

interface Props {
  sessionId: string;
  /** The editor's text when the request is made. */
  editorText(): string;
  /** The last failed statement's message, for "Explain the last error". */
  lastError: string | null;
  onInsert(sql: string): void;
  onClose(): void;
}

export function AssistantPanel({ sessionId, editorText, lastError, onInsert, onClose }: Props) {
  const [task, setTask] = useState<AiTask>('sql');
  const [question, setQuestion] = useState('');
  const [disclosure, setDisclosure] = useState<AiDisclosure | null>(null);
  // What the disclosure was made for: a send goes out only with that request.
  const [reviewed, setReviewed] = useState<Record<string, string> | null>(null);
  const [answer, setAnswer] = useState<AiAnswer | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);

  const change = (f: () => void) => { f(); setDisclosure(null); setReviewed(null); };

  const review = async () => {
    const request = aiRequest(task, question, editorText(), lastError ?? '');
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      setDisclosure(await invoke<AiDisclosure>('ai_disclosure', { sessionId, request }));
      setReviewed(request);
    } catch (e) {
      setDisclosure(null);
      setError(replyOf(e));
    } finally {
      setBusy(false);
    }
  };

  const send = async () => {
    if (!reviewed) return;
    setBusy(true);
    setError(null);
    try {
      const a = await invoke<AiAnswer>('ai_ask', { sessionId, request: reviewed });
      setAnswer(a);
      setDisclosure(a.disclosure);
    } catch (e) {
      setError(replyOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="assistant-panel" data-testid="assistant-panel" aria-label="AI assistant">
      <div className="row">
        <select data-testid="ai-task" value={task} onChange={(e) => change(() => setTask(e.target.value as AiTask))}>
          {(Object.keys(TASKS) as AiTask[]).map((t) => <option key={t} value={t}>{TASKS[t]}</option>)}
        </select>
        <button type="button" data-testid="ai-review" disabled={busy} onClick={() => void review()}>Review what is sent</button>
        <button type="button" data-testid="ai-send" className="primary" disabled={busy || !disclosure} onClick={() => void send()}>Send</button>
        <button type="button" data-testid="ai-close" onClick={onClose}>Close</button>
      </div>
      {task === 'sql' && (
        <textarea data-testid="ai-question" rows={2} placeholder="What should the query answer?" value={question}
          onChange={(e) => change(() => setQuestion(e.target.value))} />
      )}
      {disclosure && (
        <div className="ai-disclosure" data-testid="ai-disclosure">
          <p>To <b data-testid="ai-provider">{disclosure.provider}</b>, model <b data-testid="ai-model">{disclosure.model}</b>,{' '}
            <span data-testid="ai-characters">{disclosure.characters}</span> characters.</p>
          <p>Sent: <span data-testid="ai-sent">{disclosure.sent.join('; ')}</span></p>
          <p>Not sent: <span data-testid="ai-not-sent">{disclosure.not_sent.join('; ')}</span></p>
          {disclosure.tables.length > 0 && <p className="muted" data-testid="ai-tables">Tables: {disclosure.tables.join(', ')}</p>}
        </div>
      )}
      <Problem error={error} />
      {answer && (
        <div className="ai-answer">
          {/* Plain text: the answer is never read as markup. */}
          <pre data-testid="ai-answer">{answer.text}</pre>
          {answer.sql !== null && (
            <button type="button" data-testid="ai-insert" onClick={() => onInsert(answer.sql!)}>Insert into editor</button>
          )}
        </div>
      )}
    </section>
  );
}
