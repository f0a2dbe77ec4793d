import { useCallback, useEffect, useRef, useState } from 'react';
import { ObjectRef } from '../api/api';
import { cancelInForce } from '../api/cancel';
import {
  appendPage, asProfile, collectionRef, countText, documentProblem, DocumentChange, DocumentIndex, DocumentItem, DocumentPage,
  DocumentProfile, DocumentWriteAnswer, documentWritesRefused, editable, FALLBACK_PROFILE, FindForm, findRequest, formatLabel, heldText, nodeValue, pageSizes, RowCount,
  fieldsPreview, itemWord, labelParts, sizeText, ValueNode,
} from './documentsLogic';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import { useConfirmation } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { Icon, Modal } from '../ui/ui';
import { useSettings } from '../ui/settings';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));
type SubTab = 'documents' | 'aggregate' | 'indexes' | 'validation';
const SUB_LABELS: Record<SubTab, string> = { documents: 'Documents', aggregate: 'Aggregate', indexes: 'Indexes', validation: 'Validation' };

interface Props {
  sessionId: string;
  /** The collection opened from the explorer; null lets the user name one. */
  object: ObjectRef | null;
  /** The connect answer's `documents` entry. */
  profile: unknown;
  database: string;
  readOnly: boolean;
  /** The engine kind, which decides whether documents can be written here. */
  engine: string;
  visible: boolean;
  /** Puts a statement into the query editor. */
  onToEditor(text: string): void;
}

/** The documents of one collection: find with filter, projection and sort, edits, pipelines, indexes and validation. */
export function DocumentBrowser({ sessionId, object: fixed, profile: rawProfile, database, readOnly, engine, onToEditor }: Props) {
  const writesRefused = documentWritesRefused(engine);
  const known = asProfile(rawProfile);
  const profile = known ?? FALLBACK_PROFILE;
  const [object, setObject] = useState<ObjectRef | null>(fixed);
  const [dbText, setDbText] = useState(database);
  const [nameText, setNameText] = useState('');
  const [tab, setTab] = useState<SubTab>('documents');
  const tabs: SubTab[] = ['documents', ...(profile.aggregation ? ['aggregate' as const] : []), 'indexes', ...(profile.validation ? ['validation' as const] : [])];

  return (
    <div className="doc-browser" data-testid="document-browser">
      {!fixed && (
        <form className="toolbar" role="toolbar" aria-label="Collection" onSubmit={(e) => {
          e.preventDefault();
          if (nameText.trim()) setObject(collectionRef(dbText.trim(), nameText));
        }}>
          <input aria-label="Database" data-testid="doc-database" placeholder="database" value={dbText} onChange={(e) => setDbText(e.target.value)} />
          <input aria-label="Collection" data-testid="doc-collection" placeholder="collection" value={nameText} onChange={(e) => setNameText(e.target.value)} />
          <button type="submit" data-testid="doc-open" disabled={!nameText.trim()}>Open</button>
        </form>
      )}
      {object ? (
        <>
          <div className="result-tabs sub-tabs" role="tablist">
            {tabs.map((t) => (
              <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'on' : ''} data-testid={`doc-tab-${t}`} onClick={() => setTab(t)}>{SUB_LABELS[t]}</button>
            ))}
            <span className="muted table-title" data-testid="doc-title">{object.database ? `${object.database}.` : ''}{object.name}</span>
            {known && <span className="badge" data-testid="doc-language">{known.language}</span>}
          </div>
          {/* Each part keeps its state while another is shown. */}
          <div className="doc-part" hidden={tab !== 'documents'}>
            <FindPart key={JSON.stringify(object)} sessionId={sessionId} object={object} profile={profile} readOnly={readOnly} writesRefused={writesRefused} onToEditor={onToEditor} />
          </div>
          {profile.aggregation && (
            <div className="doc-part" hidden={tab !== 'aggregate'}>
              <AggregatePart key={JSON.stringify(object)} sessionId={sessionId} object={object} />
            </div>
          )}
          {tab === 'indexes' && <IndexesPart sessionId={sessionId} object={object} />}
          {tab === 'validation' && <ValidationPart sessionId={sessionId} object={object} />}
        </>
      ) : (
        <p className="muted doc-empty">Name a collection to see its documents{fixed ? '' : ', or open one from the explorer'}.</p>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- find

function FindPart({ sessionId, object, profile, readOnly, writesRefused, onToEditor }: {
  sessionId: string; object: ObjectRef; profile: DocumentProfile; readOnly: boolean; writesRefused: string | null; onToEditor(text: string): void;
}) {
  const settings = useSettings();
  const sizes = pageSizes(settings?.page_size);
  const word = itemWord(profile, object);
  const [form, setForm] = useState<FindForm>({ filter: '', projection: '', sort: '' });
  const [limit, setLimit] = useState(() => (settings?.page_size && sizes.includes(settings.page_size) ? settings.page_size : 50));
  const [items, setItems] = useState<DocumentItem[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [count, setCount] = useState<RowCount | null | undefined>(undefined);
  const [duration, setDuration] = useState<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [statement, setStatement] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [mode, setMode] = useState<'tree' | 'text'>('tree');
  const [editing, setEditing] = useState<{ change: 'insert' } | { change: 'replace'; item: DocumentItem } | null>(null);
  const [editError, setEditError] = useState<ErrorReply | null>(null);
  // The request of the pages held: "Load more" goes on with it, whatever was typed since.
  const asked = useRef<FindForm>(form);
  const seq = useRef(0);
  const { write, dialog } = useDocumentWrite(sessionId, object, setError);

  // `keep`: the document to stay on when the new first page still holds it (after a save or a reload).
  const find = useCallback(async (cursor: string | null, keep: string | null = null) => {
    const mine = ++seq.current;
    const f = cursor == null ? form : asked.current;
    asked.current = f;
    setLoading(true);
    setError(null);
    if (cursor == null) setStatement(null);
    try {
      const page = await invoke<DocumentPage>('documents_find', { sessionId, request: findRequest(object, f, profile, limit, cursor) });
      if (mine !== seq.current) return;
      setItems((held) => (cursor == null ? page.documents : appendPage(held, page.documents)));
      setNext(page.next);
      setDuration(page.duration_ms);
      if (cursor == null) {
        setSelected(keep != null && page.documents.some((d) => d.key === keep) ? keep : page.documents[0]?.key ?? null);
      }
    } catch (e) {
      if (mine !== seq.current) return;
      setError(asReply(e));
      if (cursor == null) { setItems([]); setNext(null); setSelected(null); }
    } finally {
      if (mine === seq.current) setLoading(false);
    }
    if (cursor == null) {
      // null is an answer of its own: the engine has no count for this filter.
      setCount(undefined);
      invoke<RowCount | null>('documents_count', { sessionId, object, filter: f.filter })
        .then((c) => { if (mine === seq.current) setCount(c); }, () => { if (mine === seq.current) setCount(undefined); });
    }
  }, [sessionId, object, profile, form, limit]);

  useEffect(() => { void find(null); }, [object]); // eslint-disable-line react-hooks/exhaustive-deps

  const showStatement = async () => {
    setError(null);
    try {
      setStatement(await invoke<string>('documents_statement', { sessionId, request: findRequest(object, form, profile, limit, null) }));
    } catch (e) {
      setError(asReply(e));
    }
  };

  const remove = async (d: DocumentItem) => {
    setMessage(null);
    if (await write({ op: 'delete', key: d.key, label: d.label }) !== false) {
      setItems((held) => held.filter((x) => x.key !== d.key));
      setSelected(null);
      setMessage(`Deleted ${d.label}.`);
      setCount((c) => (c ? { ...c, count: Math.max(0, c.count - 1) } : c));
    }
  };

  const current = items.find((d) => d.key === selected) ?? null;
  const set = (k: keyof FindForm) => (e: React.ChangeEvent<HTMLInputElement>) => setForm((f) => ({ ...f, [k]: e.target.value }));
  return (
    <div className="doc-find">
      <form className="filter-bar" onSubmit={(e) => { e.preventDefault(); void find(null); }}>
        <label className="free-filter"><span>Filter</span>
          <input data-testid="doc-filter" aria-label="Filter" value={form.filter} placeholder={profile.filter_example} onChange={set('filter')} spellCheck={false} />
        </label>
        <label className="free-filter narrow"><span>Projection</span>
          <input data-testid="doc-projection" aria-label="Projection" value={form.projection} placeholder={profile.projection_example} onChange={set('projection')} spellCheck={false} />
        </label>
        {profile.sort && (
          <label className="free-filter narrow"><span>Sort</span>
            <input data-testid="doc-sort" aria-label="Sort" value={form.sort} onChange={set('sort')} spellCheck={false} />
          </label>
        )}
        <select aria-label="Page size" data-testid="doc-limit" value={limit} onChange={(e) => setLimit(Number(e.target.value))}>
          {sizes.map((s) => <option key={s} value={s}>{s} per page</option>)}
        </select>
        <button type="submit" className="primary" data-testid="doc-find" disabled={loading}>Find</button>
        <button type="button" data-testid="doc-statement" onClick={() => void showStatement()} title="The console statement of this find">Statement</button>
      </form>
      {statement != null && (
        <div className="doc-statement" data-testid="doc-statement-view">
          <pre className="sql-preview" data-testid="doc-statement-text">{statement}</pre>
          <div className="row">
            <button type="button" data-testid="doc-statement-editor" onClick={() => onToEditor(statement)}>Put in the editor</button>
            <button type="button" onClick={() => void navigator.clipboard.writeText(statement).then(() => setMessage('Copied the statement.'), () => {})}>Copy</button>
            <button type="button" onClick={() => setStatement(null)}>Close</button>
          </div>
        </div>
      )}
      {error && <ErrorBox error={error} />}
      {message && <div className="info-line" role="status" data-testid="doc-message">{message}</div>}
      <div className="doc-body">
        <div className="doc-side">
          <div className="toolbar" role="toolbar" aria-label="Documents">
            {!writesRefused && (
              <button type="button" data-testid="doc-new" disabled={readOnly} title={readOnly ? 'This connection is read-only.' : 'Insert a new document'}
                onClick={() => setEditing({ change: 'insert' })}><Icon name="plus" /> Document</button>
            )}
            <button type="button" data-testid="doc-reload" onClick={() => void find(null, selected)}><Icon name="refresh" /> Reload</button>
          </div>
          <div className="muted key-count" data-testid="doc-count">
            {[countText(count, !!asked.current.filter.trim(), word), items.length || !loading ? heldText(items.length, next != null, word) : '', duration != null ? `${duration} ms` : '']
              .filter(Boolean).join(' · ')}
          </div>
          <ul className="tree doc-list" data-testid="doc-list">
            {items.map((d) => (
              <li key={d.key}>
                <button className={`tree-node${d.key === selected ? ' current' : ''}`} data-testid="doc-item" data-key={d.key} onClick={() => setSelected(d.key)}>
                  <MiddleCut label={d.label} />
                  {d.size_bytes != null && <span className="node-rows">{sizeText(d.size_bytes)}</span>}
                  {d.fields.length > 0 && <span className="doc-preview muted" data-testid="doc-preview">{fieldsPreview(d.fields, d.label)}</span>}
                </button>
              </li>
            ))}
          </ul>
          {!loading && !error && items.length === 0 && <p className="muted doc-empty" data-testid="doc-none">No documents match.</p>}
          {next != null && (
            <button data-testid="doc-more" disabled={loading} onClick={() => void find(next)}>{loading ? 'Loading…' : 'Load more'}</button>
          )}
        </div>
        <div className="doc-main">
          {current ? (
            <div className="doc-view" data-testid="doc-view">
              <div className="toolbar" role="toolbar" aria-label="Document">
                <h3 className="doc-label" data-testid="doc-label">{current.label}</h3>
                <span className="result-tabs">
                  <button className={mode === 'tree' ? 'on' : ''} data-testid="doc-mode-tree" onClick={() => setMode('tree')}>Tree</button>
                  <button className={mode === 'text' ? 'on' : ''} data-testid="doc-mode-text" onClick={() => setMode('text')}>{formatLabel(profile.text_format)}</button>
                </span>
                <span className="spacer" />
                {writesRefused ? <span className="muted" data-testid="doc-writes-refused">{writesRefused}</span> : (
                  <>
                    <button data-testid="doc-edit" disabled={readOnly || !editable(current)}
                      title={!editable(current) ? 'This document is too large to be edited here.' : readOnly ? 'This connection is read-only.' : 'Replace the document'}
                      onClick={() => setEditing({ change: 'replace', item: current })}><Icon name="edit" /> Edit</button>
                    <button className="danger" data-testid="doc-delete" disabled={readOnly} onClick={() => void remove(current)}><Icon name="trash" /> Delete</button>
                  </>
                )}
              </div>
              {current.truncated && <p className="muted" data-testid="doc-truncated">This document is too large to be shown whole; its fields are listed as far as the engine gave them.</p>}
              {mode === 'tree' || current.truncated
                ? <FieldTree nodes={current.fields} />
                : <pre className="viewer-text doc-text" data-testid="doc-text">{current.text}</pre>}
            </div>
          ) : (
            <p className="muted doc-empty">Choose a document to see it.</p>
          )}
        </div>
      </div>
      {editing && (
        <DocumentEditor title={editing.change === 'insert' ? `New document in ${object.name}` : `Edit ${editing.item.label}`}
          initial={editing.change === 'insert' ? profile.new_document : editing.item.text} format={profile.text_format}
          error={editError} onCancel={() => { setEditing(null); setEditError(null); }}
          onStop={async () => (await invoke<boolean>('cancel_query', { sessionId })) === true}
          onSave={async (text) => {
            const change: DocumentChange = editing.change === 'insert' ? { op: 'insert', text } : { op: 'replace', key: editing.item.key, text };
            const value = await write(change, setEditError);
            if (value === false) return false;
            setEditing(null);
            setMessage(editing.change === 'insert' ? (value ? `Inserted ${value}.` : 'Inserted the document.') : `Saved ${editing.item.label}.`);
            void find(null, editing.change === 'replace' ? editing.item.key : null);
            return true;
          }} />
      )}
      {dialog}
    </div>
  );
}

function FieldTree({ nodes }: { nodes: ValueNode[] }) {
  return <ul className="tree field-tree" data-testid="doc-tree">{nodes.map((n, i) => <FieldNode key={i} node={n} depth={0} />)}</ul>;
}

function FieldNode({ node, depth }: { node: ValueNode; depth: number }) {
  const container = node.children.length > 0 || node.more > 0;
  const [open, setOpen] = useState(depth === 0 && node.children.length <= 20);
  return (
    <li>
      <div className="field-node" style={{ paddingLeft: depth * 14 + 4 }} data-testid="doc-field" data-field={node.key}>
        {container ? (
          <button className="twisty" aria-expanded={open} aria-label={open ? 'Fold' : 'Unfold'} onClick={() => setOpen(!open)}>{open ? '▾' : '▸'}</button>
        ) : <span className="twisty" />}
        <span className="field-key">{node.key}</span>
        <span className={`field-value${node.value.kind === 'null' ? ' null' : ''}`} data-testid="doc-field-value">{nodeValue(node)}</span>
        <span className="key-type">{node.type_label}</span>
      </div>
      {container && open && (
        <ul className="tree">
          {node.children.map((c, i) => <FieldNode key={i} node={c} depth={depth + 1} />)}
          {node.more > 0 && <li className="muted" style={{ paddingLeft: (depth + 1) * 14 + 22 }} data-testid="doc-field-more">… {node.more.toLocaleString('en-US')} more not shown</li>}
        </ul>
      )}
    </li>
  );
}

// ---------------------------------------------------------------- writes

/**
 * Sends one document change, asking the user first when the back end wants a
 * confirmation. Resolves to the answer's value ("" for a delete, so test
 * with `!== false`), or false when nothing was written.
 */
function useDocumentWrite(sessionId: string, object: ObjectRef, onError: (e: ErrorReply | null) => void) {
  const { confirmed, dialog } = useConfirmation();
  const write = useCallback(async (change: DocumentChange, report: (e: ErrorReply | null) => void = onError): Promise<string | false> => {
    try {
      const done = await confirmed((confirmation) => {
        report(null);
        return invoke<DocumentWriteAnswer>('documents_write', { sessionId, object, change, ...(confirmation ? { confirmation } : {}) });
      });
      return done ? done.value : false;
    } catch (e) {
      report(asReply(e));
      return false;
    }
  }, [sessionId, object, onError, confirmed]);
  return { write, dialog };
}

function DocumentEditor({ title, initial, format, error, onCancel, onStop, onSave }: {
  title: string; initial: string; format: string; error: ErrorReply | null; onCancel(): void;
  /** Sends the session's cancel; true when it reached work under way. */
  onStop(): Promise<boolean>;
  onSave(text: string): Promise<boolean>;
}) {
  const [text, setText] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const inFlight = useRef(false);
  const save = async () => {
    const p = documentProblem(text);
    setProblem(p);
    if (p) return;
    setSaving(true);
    inFlight.current = true;
    try {
      await onSave(text);
    } finally {
      inFlight.current = false;
      setSaving(false);
    }
  };
  // Cancel during a save stops it (it may be waiting on the server for a
  // document another transaction holds); the editor stays open for its answer.
  const cancel = () => {
    if (!inFlight.current) {
      onCancel();
      return;
    }
    void cancelInForce(onStop, () => inFlight.current, (ms) => new Promise((done) => setTimeout(done, ms))).catch(() => {});
  };
  return (
    <Modal label={title} className="wide doc-editor" testid="doc-editor" onCancel={cancel}>
      <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <h2>{title}</h2>
        <p className="muted">Written as {format}.</p>
        <textarea data-autofocus data-testid="doc-editor-text" className="doc-editor-text" spellCheck={false} value={text}
          onChange={(e) => setText(e.target.value)} rows={18}
          onKeyDown={(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); void save(); } }} />
        {problem && <p className="error-text" data-testid="doc-editor-problem">{problem}</p>}
        {error && <ErrorBox error={error} cancelNote={error.message} />}
        <div className="buttons">
          <button type="button" data-testid="doc-editor-cancel" onClick={cancel}>Cancel</button>
          <button type="submit" className="primary" data-testid="doc-editor-save" disabled={saving}>{saving ? 'Saving…' : 'Save'}</button>
        </div>
      </form>
    </Modal>
  );
}

// ---------------------------------------------------------------- aggregate, indexes, validation

function AggregatePart({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [pipeline, setPipeline] = useState('[\n  \n]');
  const [limit, setLimit] = useState(50);
  const [page, setPage] = useState<DocumentPage | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [running, setRunning] = useState(false);
  const [selected, setSelected] = useState<number>(0);
  const run = async () => {
    setRunning(true);
    setError(null);
    try {
      setPage(await invoke<DocumentPage>('documents_aggregate', { sessionId, object, pipeline, limit }));
      setSelected(0);
    } catch (e) {
      setError(asReply(e));
      setPage(null);
    } finally {
      setRunning(false);
    }
  };
  const current = page?.documents[selected];
  return (
    <div className="doc-aggregate">
      <form className="doc-pipeline" onSubmit={(e) => { e.preventDefault(); void run(); }}>
        <textarea aria-label="Pipeline" data-testid="doc-pipeline" spellCheck={false} rows={6} value={pipeline} onChange={(e) => setPipeline(e.target.value)}
          onKeyDown={(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); void run(); } }} />
        <div className="row">
          <select aria-label="Result limit" data-testid="doc-pipeline-limit" value={limit} onChange={(e) => setLimit(Number(e.target.value))}>
            {[20, 50, 100, 500, 1000].map((s) => <option key={s} value={s}>at most {s}</option>)}
          </select>
          <button type="submit" className="primary" data-testid="doc-aggregate-run" disabled={running}><Icon name="play" filled /> Run</button>
          {page && <span className="muted" data-testid="doc-aggregate-status">{page.documents.length.toLocaleString('en-US')} {page.documents.length === 1 ? 'result' : 'results'} · {page.duration_ms} ms</span>}
        </div>
      </form>
      {error && <ErrorBox error={error} />}
      {page && (
        <div className="doc-body">
          <ul className="tree doc-list doc-side">
            {page.documents.map((d, i) => (
              <li key={i}><button className={`tree-node${i === selected ? ' current' : ''}`} data-testid="doc-aggregate-item" onClick={() => setSelected(i)}>
                <span className="node-name">{d.label || `#${i + 1}`}</span></button></li>
            ))}
          </ul>
          <div className="doc-main">{current && <pre className="viewer-text doc-text" data-testid="doc-aggregate-text">{current.text}</pre>}</div>
        </div>
      )}
    </div>
  );
}

function IndexesPart({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [list, setList] = useState<DocumentIndex[] | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const load = useCallback(() => {
    setError(null);
    invoke<DocumentIndex[]>('documents_indexes', { sessionId, object }).then(setList, (e) => { setList(null); setError(asReply(e)); });
  }, [sessionId, object]);
  useEffect(load, [load]);
  return (
    <div className="doc-part structure-body" data-testid="doc-indexes">
      <button onClick={load}><Icon name="refresh" /> Reload</button>
      {error && <ErrorBox error={error} />}
      {list && list.length === 0 && <p className="muted">This collection has no indexes.</p>}
      {list && list.length > 0 && (
        <table className="struct-table">
          <thead><tr><th>Name</th><th>Keys</th><th>Unique</th><th>Options</th><th>Size</th></tr></thead>
          <tbody>
            {list.map((ix) => (
              <tr key={ix.name} data-testid="doc-index" data-name={ix.name}>
                <td>{ix.name}</td><td><code>{ix.keys}</code></td><td>{ix.unique ? 'yes' : ''}</td>
                <td>{ix.props.map(([k, v]) => `${k}: ${v}`).join(', ')}</td><td>{sizeText(ix.size_bytes)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function ValidationPart({ sessionId, object }: { sessionId: string; object: ObjectRef }) {
  const [rules, setRules] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<ErrorReply | null>(null);
  useEffect(() => {
    invoke<string | null>('documents_validation', { sessionId, object }).then(setRules, (e) => setError(asReply(e)));
  }, [sessionId, object]);
  return (
    <div className="doc-part structure-body" data-testid="doc-validation">
      {error && <ErrorBox error={error} />}
      {rules === null && <p className="muted" data-testid="doc-validation-none">This collection has no validation rules.</p>}
      {rules != null && <pre className="sql-preview" data-testid="doc-validation-text">{rules}</pre>}
    </div>
  );
}

/** A list label that, when too long for its row, gives up its middle and keeps its end. */
function MiddleCut({ label }: { label: string }) {
  const { head, tail } = labelParts(label);
  return (
    <span className="node-name middle-cut" title={label} data-testid="doc-item-label">
      <span className="head">{head}</span>{tail && <span className="tail">{tail}</span>}
    </span>
  );
}
