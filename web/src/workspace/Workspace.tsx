// The workspace screens: settings, query history, saved scripts, snippets, SQL
// files (a path field: serve mode has no native dialog) and the save conflict.
import { useCallback, useEffect, useState } from 'react';
import { CommandError, ErrorReply, invoke } from '../api/invoke';
import { Icon, Modal } from '../ui/ui';
import { useAsk } from '../ui/Confirm';
import { docName, TabDoc } from '../ui/layoutLogic';
import { Settings } from '../ui/settings';
import { saveNotice } from '../jobs/transferLogic';
import {
  AiProviderRow, bindingIn, fieldText, historyQuery, HistoryEntry, HistoryStatus, KEY_ACTIONS, KeyAction, keyPageLink, parseField, SETTINGS_FIELDS,
  SettingsField, Snippet, unsavedModelSource, withAiProviders, withBinding,
} from './workspaceLogic';

export const replyOf = (e: unknown): ErrorReply => (e instanceof CommandError
  ? e.reply
  : { kind: 'internal', code: null, message: String(e), detail: null, hint: null, action: null, position: null });

/** A failed command where the user acted: its message, hint and action. */
export function Problem({ error }: { error: ErrorReply | null }) {
  if (!error) return null;
  return (
    <div className="error-box" role="alert" data-testid="ws-error">
      <p className="error-message">{error.message}</p>
      {error.detail && <p className="error-detail">{error.detail}</p>}
      {error.hint && <p className="error-hint">Hint: {error.hint}</p>}
      {error.action && <p className="error-action">{error.action}</p>}
    </div>
  );
}

const when = (ms: number) => new Date(ms).toLocaleString();

// ---------------------------------------------------------------- settings

/**
 * Each AI provider's key: whether one is stored (the key itself never comes
 * back), a field to replace or remove it, and the provider's key page.
 */
function AiKeys({ rows, typed, setTyped, onError }: {
  rows: AiProviderRow[]; typed: Record<string, string>;
  setTyped(f: (t: Record<string, string>) => Record<string, string>): void; onError(e: ErrorReply | null): void;
}) {
  const [stored, setStored] = useState<Record<string, boolean>>({});
  useEffect(() => {
    let live = true;
    void Promise.all(rows.map(async (r) => [r.provider, await invoke<boolean>('ai_key_status', { provider: r.provider })] as const))
      // A key saved meanwhile is newer than what this read found.
      .then((pairs) => { if (live) setStored((s) => ({ ...Object.fromEntries(pairs), ...s })); }, (e) => { if (live) onError(replyOf(e)); });
    return () => { live = false; };
  }, [rows, onError]);
  const saveKey = async (provider: string, key: string | null) => {
    onError(null);
    try {
      await invoke('ai_set_key', { provider, key });
      setStored((s) => ({ ...s, [provider]: key !== null && key.trim() !== '' }));
      setTyped((t) => ({ ...t, [provider]: '' }));
    } catch (e) {
      onError(replyOf(e));
    }
  };
  return (
    <div className="ai-keys" data-testid="ai-keys">
      {rows.map((r) => {
        const link = keyPageLink(r.key_url);
        return (
          <span key={r.provider} style={{ display: 'contents' }}>
            <span>{r.name}</span>
            <span className="muted" data-testid={`ai-key-state-${r.provider}`}>{stored[r.provider] ? 'Key stored' : 'No key'}</span>
            <input type="password" autoComplete="off" aria-label={`API key for ${r.name}`} data-testid={`ai-key-${r.provider}`}
              value={typed[r.provider] ?? ''} placeholder={stored[r.provider] ? 'Type a new key to replace it' : 'API key'}
              onChange={(e) => setTyped((t) => ({ ...t, [r.provider]: e.target.value }))} />
            <span>
              <button type="button" data-testid={`ai-key-save-${r.provider}`} disabled={!(typed[r.provider] ?? '').trim()}
                onClick={() => void saveKey(r.provider, typed[r.provider] ?? '')}>Save key</button>
              {stored[r.provider] && <button type="button" data-testid={`ai-key-remove-${r.provider}`} onClick={() => void saveKey(r.provider, null)}>Remove</button>}
            </span>
            {link ? <a href={link} target="_blank" rel="noopener noreferrer" data-testid={`ai-key-page-${r.provider}`}>Get a key</a> : <span />}
          </span>
        );
      })}
    </div>
  );
}

export function SettingsDialog({ initial, onSaved, onClose }: { initial: Settings; onSaved(s: Settings): void; onClose(saved: Settings | null): void }) {
  const [providers, setProviders] = useState<AiProviderRow[]>([]);
  const [fields, setFields] = useState<SettingsField[]>(SETTINGS_FIELDS);
  const [models, setModels] = useState<string[] | null>(null);
  const [modelNote, setModelNote] = useState<string | null>(null);
  const [aiError, setAiError] = useState<ErrorReply | null>(null);
  useEffect(() => {
    let live = true;
    invoke<AiProviderRow[]>('ai_providers').then((rows) => {
      if (!live) return;
      setProviders(rows);
      setFields(withAiProviders(SETTINGS_FIELDS, rows));
    }, (e) => { if (live) setAiError(replyOf(e)); });
    return () => { live = false; };
  }, []);
  // The keys typed and not yet saved, by provider.
  const [typedKeys, setTypedKeys] = useState<Record<string, string>>({});
  const loadModels = async () => {
    setAiError(null);
    setModelNote(null);
    const name = (p: string) => providers.find((r) => r.provider === p)?.name ?? p;
    const shown = { ai_provider: texts.ai_provider, ai_endpoint: texts.ai_endpoint };
    const saved = { ai_provider: fieldText(SETTINGS_FIELDS.find((f) => f.key === 'ai_provider')!.kind, initial.ai_provider),
      ai_endpoint: fieldText(SETTINGS_FIELDS.find((f) => f.key === 'ai_endpoint')!.kind, initial.ai_endpoint) };
    const note = unsavedModelSource(shown, saved, typedKeys[texts.ai_provider] ?? '', name);
    if (note) {
      setModels(null);
      setModelNote(note);
      return;
    }
    try {
      setModels(await invoke<string[]>('ai_models'));
    } catch (e) {
      setModels(null);
      setAiError(replyOf(e));
    }
  };
  const [texts, setTexts] = useState<Record<string, string>>(() => Object.fromEntries(SETTINGS_FIELDS.map((f) => [f.key, fieldText(f.kind, initial[f.key])])));
  const [bad, setBad] = useState<Record<string, string>>({});
  const [error, setError] = useState<ErrorReply | null>(null);
  const [saving, setSaving] = useState(false);

  const save = async () => {
    const record: Record<string, unknown> = { ...initial };
    const problems: Record<string, string> = {};
    for (const f of fields) {
      if (f.readOnly) continue;
      const r = parseField(f.kind, texts[f.key]);
      if ('error' in r) problems[f.key] = r.error;
      else record[f.key] = r.value;
    }
    setBad(problems);
    if (Object.keys(problems).length) return;
    setSaving(true);
    setError(null);
    try {
      const saved = await invoke<Settings>('save_settings', { settings: record });
      // Tighter history limits take effect now rather than at the next write.
      if (saved.history_max_entries !== initial.history_max_entries || saved.history_max_days !== initial.history_max_days
        || saved.keep_history !== initial.keep_history) {
        try {
          await invoke('apply_history_retention');
        } catch (e) {
          const r = replyOf(e);
          onSaved(saved);
          setError({ ...r, message: `The settings were saved, but the history limits were not applied yet. ${r.message}` });
          return;
        }
      }
      onClose(saved);
    } catch (e) {
      setError(replyOf(e));
    } finally {
      setSaving(false);
    }
  };

  const groups = [...new Set(fields.map((f) => f.group))];
  return (
    <Modal label="Settings" className="editor settings" testid="settings-dialog" onCancel={() => onClose(null)}>
      <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <h2>Settings</h2>
        {groups.map((g) => (
          <fieldset key={g} className="settings-group">
            <legend>{g}</legend>
            {fields.filter((f) => f.group === g).map((f) => {
              const id = `setting-${f.key}`;
              const set = (v: string) => {
                setTexts((t) => ({ ...t, [f.key]: v }));
                setBad((b) => { const { [f.key]: _gone, ...rest } = b; return rest; });
              };
              return (
                <label key={f.key} className={f.kind.type === 'bool' ? 'check' : 'field'}>
                  {f.kind.type === 'bool'
                    ? <input type="checkbox" data-testid={id} checked={texts[f.key] === 'true'} onChange={(e) => set(String(e.target.checked))} />
                    : <span>{f.label}</span>}
                  {f.kind.type === 'bool' && <span>{f.label}</span>}
                  {f.kind.type === 'choice' && (() => {
                    const kind = f.kind;
                    // A stored value the list does not know stays choosable, so that a save keeps it.
                    const options = kind.options.includes(texts[f.key]) ? kind.options : [...kind.options, texts[f.key]];
                    return (
                      <select data-testid={id} value={texts[f.key]} onChange={(e) => set(e.target.value)}>
                        {options.map((o) => <option key={o} value={o}>{kind.labels?.[o] ?? (o === '' ? '(none)' : o)}</option>)}
                      </select>
                    );
                  })()}
                  {f.kind.type === 'keys' && (
                    <span className="keymap-rows" data-testid={id}>
                      {(Object.keys(KEY_ACTIONS) as KeyAction[]).map((a) => (
                        <span key={a} className="row">
                          <span className="muted" id={`${id}-${a}-label`}>{KEY_ACTIONS[a]}</span>
                          <input aria-labelledby={`${id}-${a}-label`} data-testid={`${id}-${a}`} value={bindingIn(texts[f.key], a)}
                            placeholder="usual key" onChange={(e) => set(withBinding(texts[f.key], a, e.target.value))} />
                        </span>
                      ))}
                    </span>
                  )}
                  {(f.kind.type === 'text' || f.kind.type === 'number') && (
                    <input data-testid={id} inputMode={f.kind.type === 'number' ? 'numeric' : undefined} value={texts[f.key]}
                      readOnly={!!f.readOnly} aria-invalid={!!bad[f.key]} onChange={(e) => set(e.target.value)} />
                  )}
                  {f.readOnly && <span className="muted">{f.readOnly}</span>}
                  {(f.kind.type === 'lines' || f.kind.type === 'map') && (
                    <textarea data-testid={id} rows={3} value={texts[f.key]} aria-invalid={!!bad[f.key]} onChange={(e) => set(e.target.value)} />
                  )}
                  {bad[f.key] && <span className="field-error" data-testid="field-error">{bad[f.key]}</span>}
                </label>
              );
            })}
            {g === 'AI' && (
              <>
                <span className="field">
                  <button type="button" data-testid="ai-load-models" onClick={() => void loadModels()}
                    title="Asks the saved provider which models its stored key can use">Load models</button>
                  {models && (
                    <select data-testid="ai-model-choice" aria-label="Models" value={models.includes(texts.ai_model) ? texts.ai_model : ''}
                      onChange={(e) => setTexts((t) => ({ ...t, ai_model: e.target.value }))}>
                      <option value="">{models.length ? 'Choose a model' : 'No models listed'}</option>
                      {models.map((m) => <option key={m} value={m}>{m}</option>)}
                    </select>
                  )}
                </span>
                {modelNote && <span className="field info-line" role="status" data-testid="ai-models-note">{modelNote}</span>}
                <AiKeys rows={providers} typed={typedKeys} setTyped={setTypedKeys} onError={setAiError} />
                <Problem error={aiError} />
              </>
            )}
          </fieldset>
        ))}
        <Problem error={error} />
        <div className="buttons">
          <button type="button" onClick={() => onClose(null)}>Cancel</button>
          <button type="submit" className="primary" data-testid="save-settings" disabled={saving}>Save</button>
        </div>
      </form>
    </Modal>
  );
}

// ---------------------------------------------------------------- history

const HISTORY_PAGE = 50;

export function HistoryDialog({ connectionId, onOpen, onClose }: { connectionId: string; onOpen(sql: string): void; onClose(): void }) {
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState<HistoryStatus | ''>('');
  const [thisOnly, setThisOnly] = useState(true);
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<ErrorReply | null>(null);

  const load = useCallback(async (before: number | null) => {
    try {
      const page = await invoke<{ entries: HistoryEntry[]; total: number }>('list_history', {
        query: historyQuery(search, status, thisOnly ? connectionId : null, before, HISTORY_PAGE),
      });
      setEntries((es) => (before == null ? page.entries : [...es, ...page.entries]));
      setTotal(page.total);
      setError(null);
    } catch (e) {
      setError(replyOf(e));
    }
  }, [search, status, thisOnly, connectionId]);

  useEffect(() => {
    const t = window.setTimeout(() => void load(null), 150);
    return () => window.clearTimeout(t);
  }, [load]);

  const { ask, dialog } = useAsk();
  const clear = async () => {
    const request = {
      title: thisOnly ? 'Clear the history of this connection?' : 'Clear the whole query history?',
      reasons: ['The statements cannot be brought back.'], require_typed_name: null, destructive: true, connection_name: '', environment: 'Local' as const,
    };
    if (!(await ask(request, 'Clear history'))) return;
    try {
      await invoke('clear_history', thisOnly ? { connectionId } : {});
      await load(null);
    } catch (e) {
      setError(replyOf(e));
    }
  };

  return (
    <>
    <Modal label="Query history" className="editor wide-list" testid="history-dialog" onCancel={onClose}>
      <h2>Query history</h2>
      <div className="list-filters">
        <input data-autofocus data-testid="history-search" placeholder="Search statements" value={search} onChange={(e) => setSearch(e.target.value)} />
        <select data-testid="history-status" value={status} onChange={(e) => setStatus(e.target.value as HistoryStatus | '')}>
          <option value="">Any status</option>
          <option value="ok">Succeeded</option>
          <option value="error">Failed</option>
          <option value="cancelled">Cancelled</option>
        </select>
        <label className="check small"><input type="checkbox" checked={thisOnly} onChange={(e) => setThisOnly(e.target.checked)} data-testid="history-this" /> This connection</label>
      </div>
      <Problem error={error} />
      <div className="muted" data-testid="history-total">{total} {total === 1 ? 'entry' : 'entries'}</div>
      <ul className="ws-list" data-testid="history-list">
        {entries.map((h) => (
          <li key={h.id} data-testid="history-entry" data-status={h.status}>
            <pre className="ws-sql" title={h.sql}>{h.sql}</pre>
            <div className="ws-meta">
              <span className={`hist-${h.status}`}>{h.status === 'ok' ? 'OK' : h.status === 'error' ? 'Failed' : 'Cancelled'}</span>
              <span>{h.connection_name}{h.database ? ` · ${h.database}` : ''}</span>
              <span>{when(h.executed_at)}</span>
              <span>{h.duration_ms} ms{h.rows != null ? ` · ${h.rows} rows` : ''}</span>
              {h.error && <span className="hist-error">{h.error}</span>}
              <button data-testid="history-open" onClick={() => onOpen(h.sql)}>Open in the editor</button>
            </div>
          </li>
        ))}
      </ul>
      <div className="buttons">
        <button className="danger" onClick={() => void clear()} data-testid="history-clear">Clear history</button>
        {entries.length < total && <button onClick={() => void load(entries[entries.length - 1]?.id ?? null)}>More</button>}
        <button onClick={onClose}>Close</button>
      </div>
    </Modal>
    {dialog}
    </>
  );
}

// ---------------------------------------------------------------- scripts

export interface SavedScript {
  id: string; name: string; sql: string; connection_id: string | null; created_at: number; updated_at: number;
  folder: string | null; tags: string[]; pinned: boolean;
}

export async function saveNewScript(name: string, sql: string, connectionId: string | null): Promise<SavedScript> {
  return invoke<SavedScript>('save_script', { draft: { id: null, name, sql, connection_id: connectionId, folder: null, tags: [], pinned: false } });
}

export function ScriptsDialog({ connectionId, text, onOpen, onSaved, onDeleted, onClose }: {
  connectionId: string; text: string;
  onOpen(s: SavedScript): void; onSaved(s: SavedScript): void; onDeleted(id: string): void; onClose(): void;
}) {
  const [scripts, setScripts] = useState<SavedScript[] | null>(null);
  const [filter, setFilter] = useState('');
  const [name, setName] = useState('');
  const [error, setError] = useState<ErrorReply | null>(null);

  const load = useCallback(async () => {
    try {
      setScripts(await invoke<SavedScript[]>('list_scripts'));
    } catch (e) {
      setError(replyOf(e));
    }
  }, []);
  useEffect(() => { void load(); }, [load]);

  const save = async () => {
    setError(null);
    try {
      onSaved(await saveNewScript(name.trim(), text, connectionId));
    } catch (e) {
      setError(replyOf(e));
    }
  };
  const { ask, dialog } = useAsk();
  const remove = async (s: SavedScript) => {
    const request = {
      title: `Delete the script "${s.name}"?`, reasons: ['Its text is deleted with it.'], require_typed_name: null,
      destructive: true, connection_name: '', environment: 'Local' as const,
    };
    if (!(await ask(request, 'Delete'))) return;
    try {
      await invoke('delete_script', { id: s.id });
      onDeleted(s.id);
      await load();
    } catch (e) {
      setError(replyOf(e));
    }
  };

  const f = filter.trim().toLowerCase();
  const shown = (scripts ?? []).filter((s) => !f || s.name.toLowerCase().includes(f) || s.sql.toLowerCase().includes(f));
  return (
    <>
    <Modal label="Saved scripts" className="editor wide-list" testid="scripts-dialog" onCancel={onClose}>
      <h2>Saved scripts</h2>
      <form className="list-filters" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <input data-autofocus data-testid="script-name" placeholder="Name for the editor's text" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className="primary" data-testid="script-save-new" disabled={name.trim() === ''}>Save as new script</button>
      </form>
      <Problem error={error} />
      <input className="list-search" data-testid="script-filter" placeholder="Find a script" value={filter} onChange={(e) => setFilter(e.target.value)} />
      {scripts && shown.length === 0 && <p className="muted">No saved scripts{f ? ' match' : ' yet'}.</p>}
      <ul className="ws-list" data-testid="script-list">
        {shown.map((s) => (
          <li key={s.id} data-testid="script-item" data-name={s.name}>
            <div className="ws-meta">
              <strong>{s.name}</strong>
              <span className="muted">saved {when(s.updated_at)}</span>
              <button data-testid="script-open" onClick={() => onOpen(s)}>Open</button>
              <button data-testid="script-delete" title="Delete the script" aria-label="Delete" onClick={() => void remove(s)}><Icon name="trash" /></button>
            </div>
            <pre className="ws-sql">{s.sql}</pre>
          </li>
        ))}
      </ul>
      <div className="buttons"><button onClick={onClose}>Close</button></div>
    </Modal>
    {dialog}
    </>
  );
}

/** The stored script changed since this tab read it. */
export function ConflictDialog({ doc, onAnswer }: { doc: TabDoc; onAnswer(a: 'overwrite' | 'copy' | 'reload' | 'cancel'): void }) {
  return (
    <Modal label="The script changed" testid="conflict-dialog" onCancel={() => onAnswer('cancel')}>
      <h2>The script changed elsewhere</h2>
      <p>&quot;{docName(doc)}&quot; was changed outside this tab since the tab opened or last saved it.</p>
      <div className="buttons">
        <button data-autofocus onClick={() => onAnswer('cancel')}>Cancel</button>
        <button data-testid="conflict-reload" onClick={() => onAnswer('reload')}>Load the stored text</button>
        <button data-testid="conflict-copy" onClick={() => onAnswer('copy')}>Save as a new script</button>
        <button className="danger" data-testid="conflict-overwrite" onClick={() => onAnswer('overwrite')}>Overwrite</button>
      </div>
    </Modal>
  );
}

// ---------------------------------------------------------------- snippets

export function SnippetsDialog({ onInsert, onChanged, onClose }: { onInsert(body: string): void; onChanged(list: Snippet[]): void; onClose(): void }) {
  const [list, setList] = useState<Snippet[]>([]);
  const [draft, setDraft] = useState({ name: '', prefix: '', body: '' });
  const [error, setError] = useState<ErrorReply | null>(null);

  const load = useCallback(async () => {
    try {
      const l = await invoke<Snippet[]>('list_snippets');
      setList(l);
      onChanged(l);
    } catch (e) {
      setError(replyOf(e));
    }
  }, [onChanged]);
  useEffect(() => { void load(); }, [load]);

  const save = async () => {
    setError(null);
    try {
      await invoke('save_snippet', { draft: { id: null, ...draft } });
      setDraft({ name: '', prefix: '', body: '' });
      await load();
    } catch (e) {
      setError(replyOf(e));
    }
  };
  const remove = async (s: Snippet) => {
    try {
      await invoke('delete_snippet', { id: s.id });
      await load();
    } catch (e) {
      setError(replyOf(e));
    }
  };

  return (
    <Modal label="Snippets" className="editor wide-list" testid="snippets-dialog" onCancel={onClose}>
      <h2>Snippets</h2>
      <p className="muted">Type a snippet's prefix in the editor and pick it from the completion list (Ctrl+Space).</p>
      <form className="snippet-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <input data-autofocus data-testid="snippet-name" placeholder="Name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        <input data-testid="snippet-prefix" placeholder="Prefix" value={draft.prefix} onChange={(e) => setDraft({ ...draft, prefix: e.target.value })} />
        <textarea data-testid="snippet-body" placeholder="SQL" rows={3} value={draft.body} onChange={(e) => setDraft({ ...draft, body: e.target.value })} />
        <button type="submit" className="primary" data-testid="snippet-save">Add snippet</button>
      </form>
      <Problem error={error} />
      <ul className="ws-list">
        {list.map((s) => (
          <li key={s.id} data-testid="snippet-item">
            <div className="ws-meta">
              <strong>{s.name}</strong><span className="key">{s.prefix}</span>
              <button onClick={() => onInsert(s.body)}>Insert</button>
              <button aria-label="Delete" title="Delete the snippet" onClick={() => void remove(s)}><Icon name="trash" /></button>
            </div>
            <pre className="ws-sql">{s.body}</pre>
          </li>
        ))}
      </ul>
      <div className="buttons"><button onClick={onClose}>Close</button></div>
    </Modal>
  );
}

// ---------------------------------------------------------------- files

export function FileDialog({ mode, initialPath, text, onDone, onClose }: {
  mode: 'open' | 'save'; initialPath: string; text: string; onDone(path: string, text: string, notice?: string | null): void; onClose(): void;
}) {
  const [path, setPath] = useState(initialPath);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    setError(null);
    try {
      if (mode === 'open') onDone(path, await invoke<string>('read_sql_file', { path }));
      else {
        onDone(path, text, saveNotice(await invoke<unknown>('write_sql_file', { path, contents: text })));
      }
    } catch (e) {
      setError(replyOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label={mode === 'open' ? 'Open a SQL file' : 'Save as a SQL file'} testid="file-dialog" onCancel={onClose}>
      <form onSubmit={(e) => { e.preventDefault(); void go(); }}>
        <h2>{mode === 'open' ? 'Open a SQL file' : 'Save as a SQL file'}</h2>
        <label className="field">
          <span>Full path of the file</span>
          <input data-autofocus data-testid="file-path-input" value={path} placeholder="/home/me/query.sql" onChange={(e) => setPath(e.target.value)} />
        </label>
        <Problem error={error} />
        <div className="buttons">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="primary" data-testid="file-go" disabled={busy || path.trim() === ''}>{mode === 'open' ? 'Open' : 'Save'}</button>
        </div>
      </form>
    </Modal>
  );
}
