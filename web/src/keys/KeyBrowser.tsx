import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfirmationRequest, KeyspaceInfo } from '../api/api';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import {
  asJson, ConsoleAnswer, ConsoleHistory, FieldValue, formatTtl, hexOf, streamIdTime, KEY_TYPES, KeyEdit, KeyEntry, KeyFolder, KeyRef, KeyScanPage,
  KeyTreeNode, keyTree, KeyType, KeyValue, KeyValuePage, lengthLabel, mergeKeys, parseTtl, patchValue, RString, rstringBytes, rtext, sameKey,
  isKeyGone, validScore, WriteAnswer,
} from './keysLogic';
import { formatBytes } from '../monitor/monitorLogic';
import { ConfirmAgain, useConfirmation } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { Icon, Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));
const SCAN_COUNT = 200;
const VALUE_PAGE = 200;
type Confirmation = { acknowledged: boolean; typed_name: string | null };

interface Props {
  sessionId: string; keyspace: KeyspaceInfo | null; visible: boolean;
  /** A database's key count as just read, so that the explorer shows the same figure. */
  onCount?(database: number, count: number): void;
}

/** The keys of a key-value server: a tree by separator, each key's value by type with its edits, and a console. */
export function KeyBrowser({ sessionId, keyspace, onCount }: Props) {
  const countTo = useRef(onCount);
  countTo.current = onCount;
  const [database, setDatabase] = useState(0);
  const [pattern, setPattern] = useState('');
  const [keyType, setKeyType] = useState<KeyType | ''>('');
  const [sep, setSep] = useState(':');
  const [keys, setKeys] = useState<KeyEntry[]>([]);
  const [cursor, setCursor] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [count, setCount] = useState<number | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [selected, setSelected] = useState<KeyRef | null>(null);
  const [creating, setCreating] = useState(false);
  const [reloadKey, setReloadKey] = useState(0);
  // A key found gone when it was opened or reloaded (its time to live passed, or another client removed it).
  const [goneNote, setGoneNote] = useState<string | null>(null);
  const scanArgs = useRef({ database, pattern, keyType });

  const scan = useCallback(async (fromCursor: string | null) => {
    setScanning(true);
    setError(null);
    const a = fromCursor == null ? { database, pattern, keyType } : scanArgs.current;
    scanArgs.current = a;
    try {
      // Each page continues the scan with the same database, pattern, type and count.
      const p = await invoke<KeyScanPage>('keys_scan', {
        sessionId,
        request: { database: a.database, pattern: a.pattern, ...(a.keyType ? { key_type: a.keyType } : {}), ...(fromCursor ? { cursor: fromCursor } : {}), count: SCAN_COUNT },
      });
      setKeys((k) => (fromCursor == null ? mergeKeys([], p.keys) : mergeKeys(k, p.keys)));
      setCursor(p.cursor);
    } catch (e) {
      setError(asReply(e));
      setCursor(null);
    } finally {
      setScanning(false);
    }
    invoke<number>('keys_count', { sessionId, database: a.database }).then((n) => { setCount(n); countTo.current?.(a.database, n); }, () => setCount(null));
  }, [sessionId, database, pattern, keyType]);

  useEffect(() => {
    setKeys([]);
    setSelected(null);
    void scan(null);
  // Only a new database starts a new scan by itself; pattern and type wait for Scan.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [database, reloadKey]);

  const renderNodes = (nodes: KeyTreeNode[], depth: number): JSX.Element[] => nodes.flatMap((n) => {
    const pad = { paddingLeft: depth * 12 + 4 };
    if (n.kind === 'folder') {
      const isOpen = !!open[n.path];
      return [
        <li key={`f:${n.path}`}>
          <button className="tree-node key-folder" style={pad} data-testid="key-folder" data-path={n.path} aria-expanded={isOpen}
            onClick={() => setOpen((o) => ({ ...o, [n.path]: !isOpen }))}>
            <span className="twisty">{isOpen ? '▾' : '▸'}</span><span className="node-name">{n.name || '(empty)'}</span>
            <span className="node-rows">{n.count}</span>
          </button>
          {isOpen && <ul className="tree">{renderNodes((n as KeyFolder).children, depth + 1)}</ul>}
        </li>,
      ];
    }
    const on = !!selected && sameKey(selected.key, n.entry.key);
    return [
      <li key={`k:${n.entry.key.binary ? 1 : 0}:${n.entry.key.text}`}>
        <button className={`tree-node key-leaf${on ? ' current' : ''}`} style={pad} data-testid="key-item" data-key={n.entry.key.text}
          onClick={() => { setGoneNote(null); setSelected({ database: scanArgs.current.database, key: n.entry.key }); }}>
          <span className={`key-type type-${n.entry.key_type}`}>{n.entry.key_type === 'other' ? n.entry.type_name : n.entry.key_type}</span>
          <span className="node-name">{n.name}{n.entry.key.binary && <span className="muted"> (bytes)</span>}</span>
          {n.entry.ttl_ms != null && <span className="node-rows" title="Time to live">{formatTtl(n.entry.ttl_ms)}</span>}
        </button>
      </li>,
    ];
  });

  const databases = keyspace?.databases ?? 16;
  return (
    <div className="key-browser" data-testid="key-browser">
      <div className="key-side">
        <form className="toolbar" role="toolbar" aria-label="Key scan" onSubmit={(e) => { e.preventDefault(); void scan(null); }}>
          <select aria-label="Database" data-testid="keys-database" value={database} onChange={(e) => setDatabase(Number(e.target.value))}>
            {Array.from({ length: Math.max(1, databases) }, (_v, i) => <option key={i} value={i}>db{i}</option>)}
          </select>
          <input aria-label="Pattern" data-testid="keys-pattern" placeholder="pattern: user:*" title="Keys matching a pattern, such as user:* (* any text, ? one character)" value={pattern} onChange={(e) => setPattern(e.target.value)} />
          <select aria-label="Type" data-testid="keys-type" value={keyType} onChange={(e) => setKeyType(e.target.value as KeyType | '')}>
            <option value="">Any type</option>
            {KEY_TYPES.map((t) => <option key={t} value={t}>{t}</option>)}
          </select>
          <input aria-label="Separator" title="Separator of the key tree" className="sep" value={sep} onChange={(e) => setSep(e.target.value)} />
          <button type="submit" data-testid="keys-scan" disabled={scanning}>Scan</button>
        </form>
        <div className="key-count-line">
          <div className="muted key-count" data-testid="keys-count">
            {count != null && `${count.toLocaleString('en-US')} keys in db${scanArgs.current.database}`}
            {keys.length > 0 && ` · ${keys.length.toLocaleString('en-US')} listed`}
          </div>
          <button type="button" data-testid="keys-new" onClick={() => setCreating(true)}><Icon name="plus" /> Key</button>
        </div>
        {error && <ErrorBox error={error} />}
        <ul className="tree key-tree" data-testid="key-tree" onScroll={(e) => {
          // Near the bottom of the list the scan goes on by itself.
          const el = e.currentTarget;
          if (cursor != null && !scanning && el.scrollTop + el.clientHeight >= el.scrollHeight - 40) void scan(cursor);
        }}>{renderNodes(keyTree(keys, sep), 0)}</ul>
        {cursor != null && (
          <button data-testid="keys-more" disabled={scanning} onClick={() => void scan(cursor)}>{scanning ? 'Scanning…' : 'Scan further'}</button>
        )}
      </div>
      <div className="key-main">
        {selected ? (
          <KeyView key={`${selected.database}:${selected.key.binary}:${selected.key.text}`} sessionId={sessionId} keyRef={selected}
            memory={keyspace?.memory_usage ?? false}
            onGone={() => { setSelected(null); setReloadKey((k) => k + 1); }}
            onMissing={() => {
              const gone = selected.key;
              setKeys((ks) => ks.filter((k) => !sameKey(k.key, gone)));
              setSelected(null);
              setGoneNote(`The key ${gone.text} no longer exists: its time to live has passed or another client removed it.`);
            }}
            onRenamed={(k) => { setSelected({ ...selected, key: k }); setReloadKey((r) => r + 1); }}
            onTtl={(ttl) => setKeys((ks) => ks.map((k) => (sameKey(k.key, selected.key) ? { ...k, ttl_ms: ttl } : k)))} />
        ) : (
          <div className="key-view">
            {goneNote && <div className="info-line" data-testid="key-gone" role="status">{goneNote}</div>}
            <p className="muted">Choose a key to see its value.</p>
          </div>
        )}
        <KeyConsole sessionId={sessionId} onDatabase={(db) => { if (db !== database && db < databases) setDatabase(db); }} />
      </div>
      {creating && (
        <NewKey sessionId={sessionId} database={database} onClose={() => setCreating(false)}
          onCreated={(k) => { setCreating(false); setReloadKey((r) => r + 1); setSelected({ database, key: k }); }} />
      )}
    </div>
  );
}

// ---------------------------------------------------------------- writes

/** Sends one key write, asking the user first when the back end wants a confirmation. */
function useKeyWrite(sessionId: string, onError: (e: ErrorReply | null) => void) {
  const { confirmed, dialog } = useConfirmation();
  const write = useCallback(async (key: KeyRef, edit: KeyEdit, create = false): Promise<boolean> => {
    try {
      return !!await confirmed((confirmation) => {
        onError(null);
        return invoke<WriteAnswer>('keys_write', { sessionId, write: { key, edit, create }, ...(confirmation ? { confirmation } : {}) });
      });
    } catch (e) {
      onError(asReply(e));
      return false;
    }
  }, [sessionId, onError, confirmed]);
  return { write, dialog };
}

function NewKey({ sessionId, database, onClose, onCreated }: { sessionId: string; database: number; onClose(): void; onCreated(k: RString): void }) {
  const [name, setName] = useState('');
  const [type, setType] = useState<KeyType>('string');
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const { write, dialog } = useKeyWrite(sessionId, setError);
  const first = (): KeyEdit | string => {
    switch (type) {
      case 'string': return { op: 'set_string', value: rtext(a) };
      case 'hash': return a ? { op: 'hash_set', field: rtext(a), value: rtext(b) } : 'Enter the first field.';
      case 'list': return { op: 'list_push', value: rtext(a), head: false };
      case 'set': return { op: 'set_add', member: rtext(a) };
      case 'zset': return validScore(b) ? { op: 'zset_add', member: rtext(a), score: b.trim() } : 'Enter the score as a number.';
      case 'stream': return a ? { op: 'stream_add', fields: [{ field: rtext(a), value: rtext(b) }] } : 'Enter the first field.';
      default: return 'Keys of this type are made with the console.';
    }
  };
  const go = async () => {
    setProblem(null);
    if (name === '') return setProblem('Enter the name of the key.');
    const edit = first();
    if (typeof edit === 'string') return setProblem(edit);
    if (await write({ database, key: rtext(name) }, edit, true)) onCreated(rtext(name));
  };
  const twoParts = type === 'hash' || type === 'zset' || type === 'stream';
  return (
    <Modal label="New key" testid="key-new-dialog" onCancel={onClose}>
      <form onSubmit={(e) => { e.preventDefault(); void go(); }}>
        <h2>New key in db{database}</h2>
        <label className="field"><span>Name</span><input data-autofocus data-testid="new-key-name" value={name} onChange={(e) => setName(e.target.value)} /></label>
        <label className="field"><span>Type</span>
          <select data-testid="new-key-type" value={type} onChange={(e) => setType(e.target.value as KeyType)}>
            {KEY_TYPES.filter((t) => t !== 'other').map((t) => <option key={t} value={t}>{t}</option>)}
          </select></label>
        <label className="field"><span>{type === 'string' ? 'Value' : type === 'hash' || type === 'stream' ? 'First field' : type === 'list' ? 'First element' : 'First member'}</span>
          <input data-testid="new-key-a" value={a} onChange={(e) => setA(e.target.value)} /></label>
        {twoParts && (
          <label className="field"><span>{type === 'zset' ? 'Score' : 'Its value'}</span><input data-testid="new-key-b" value={b} onChange={(e) => setB(e.target.value)} /></label>
        )}
        {problem && <p className="error-text">{problem}</p>}
        {error && <ErrorBox error={error} />}
        <div className="buttons">
          <button type="button" onClick={onClose}>Cancel</button>
          <button type="submit" className="primary" data-testid="new-key-create">Create</button>
        </div>
      </form>
      {dialog}
    </Modal>
  );
}

// ---------------------------------------------------------------- one key

function KeyView({ sessionId, keyRef, memory, onGone, onMissing, onRenamed, onTtl }: {
  sessionId: string; keyRef: KeyRef; memory: boolean; onGone(): void; onMissing(): void; onRenamed(k: RString): void;
  /** A new time to live was set: the tree shows it without a new scan. */
  onTtl(ttlMs: number | null): void;
}) {
  const [page, setPage] = useState<KeyValuePage | null>(null);
  const [value, setValue] = useState<KeyValue | null>(null);
  const [next, setNext] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [ttlText, setTtlText] = useState('');
  const [renameTo, setRenameTo] = useState<string | null>(null);
  const { write, dialog } = useKeyWrite(sessionId, setError);

  const load = useCallback(async (from: string | null) => {
    setLoading(true);
    try {
      const p = await invoke<KeyValuePage>('keys_value', { sessionId, request: { key: keyRef, ...(from ? { cursor: from } : {}), count: VALUE_PAGE } });
      setPage(p);
      setNext(p.next);
      setValue((v) => (from && v ? appendValue(v, p.value) : p.value));
      setError(null);
    } catch (e) {
      const reply = asReply(e);
      // Opened or reloaded after it expired: the key leaves the list instead of staying there until a scan.
      if (from == null && isKeyGone(reply)) return onMissing();
      setError(reply);
    } finally {
      setLoading(false);
    }
  }, [sessionId, keyRef]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => { void load(null); }, [load]);

  const edit = async (e: KeyEdit, done: string) => {
    setMessage(null);
    if (await write(keyRef, e)) {
      setMessage(done);
      if (e.op === 'delete') onGone();
      else if (e.op === 'rename') onRenamed(e.new_key);
      else if (e.op === 'expire') { onTtl(e.ttl_ms ?? null); void load(null); }
      else {
        const patched = value && patchValue(value, e);
        if (patched) setValue(patched);
        else void load(null);
      }
    }
  };

  const d = page?.details;
  return (
    <div className="key-view" data-testid="key-view">
      <div className="key-head">
        <h3 data-testid="key-name">{keyRef.key.text}{keyRef.key.binary && <span className="muted"> (bytes)</span>}</h3>
        {d && (
          <span className="muted" data-testid="key-details">
            {d.key_type === 'other' ? d.type_name : d.key_type} · {formatTtl(d.ttl_ms)}
            {d.length != null && ` · ${lengthLabel(d.key_type, d.length)}`}
            {memory && d.memory_bytes != null && ` · ${formatBytes(d.memory_bytes)}`}
            {d.encoding && ` · ${d.encoding}`}
          </span>
        )}
      </div>
      <form className="toolbar" role="toolbar" aria-label="Key" onSubmit={(e) => {
        e.preventDefault();
        const t = parseTtl(ttlText);
        if ('problem' in t) return setMessage(t.problem);
        void edit({ op: 'expire', ttl_ms: t.ttl_ms }, t.ttl_ms == null ? 'The expiry was removed.' : `The key expires in ${formatTtl(t.ttl_ms)}.`);
      }}>
        <button type="button" onClick={() => void load(null)} data-testid="key-reload"><Icon name="refresh" /> Reload</button>
        <input aria-label="Time to live" data-testid="key-ttl" placeholder="TTL: 90s, 5m, blank = none" value={ttlText} onChange={(e) => setTtlText(e.target.value)} />
        <button type="submit" data-testid="key-set-ttl">Set TTL</button>
        <button type="button" data-testid="key-rename" onClick={() => setRenameTo(keyRef.key.binary ? '' : keyRef.key.text)}>Rename</button>
        <button type="button" className="danger" data-testid="key-delete" onClick={() => void edit({ op: 'delete' }, 'The key was deleted.')}>Delete</button>
      </form>
      {renameTo != null && (
        <form className="inline-form row" onSubmit={(e) => { e.preventDefault(); if (renameTo) { setRenameTo(null); void edit({ op: 'rename', new_key: rtext(renameTo) }, 'The key was renamed.'); } }}>
          <input data-autofocus data-testid="key-rename-to" aria-label="New name" value={renameTo} onChange={(e) => setRenameTo(e.target.value)} />
          <button type="submit">Rename</button>
          <button type="button" onClick={() => setRenameTo(null)}>Cancel</button>
        </form>
      )}
      {message && <div className="info-line" data-testid="key-message" role="status">{message}</div>}
      {error && <ErrorBox error={error} />}
      {value && <ValueView value={value} onEdit={(e, done) => void edit(e, done)} />}
      {next != null && <button data-testid="value-more" disabled={loading} onClick={() => void load(next)}>{loading ? 'Loading…' : 'Load more'}</button>}
      {dialog}
    </div>
  );
}

function appendValue(a: KeyValue, b: KeyValue): KeyValue {
  if (a.type !== b.type) return b;
  switch (a.type) {
    case 'hash': return { ...a, entries: a.entries.concat((b as typeof a).entries) };
    case 'list': return { ...a, items: a.items.concat((b as typeof a).items) };
    case 'set': return { ...a, members: a.members.concat((b as typeof a).members) };
    case 'zset': return { ...a, members: a.members.concat((b as typeof a).members) };
    case 'stream': return { ...a, entries: a.entries.concat((b as typeof a).entries) };
    default: return b;
  }
}

const show = (r: RString) => r.text;

function ValueView({ value, onEdit }: { value: KeyValue; onEdit(e: KeyEdit, done: string): void }) {
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  const [edit, setEdit] = useState<{ at: string; text: string } | null>(null);
  const add = (e: React.FormEvent) => {
    e.preventDefault();
    switch (value.type) {
      case 'hash': if (a) onEdit({ op: 'hash_set', field: rtext(a), value: rtext(b) }, `Set the field ${a}.`); break;
      case 'list': onEdit({ op: 'list_push', value: rtext(a), head: b === 'head' }, 'Added the element.'); break;
      case 'set': onEdit({ op: 'set_add', member: rtext(a) }, 'Added the member.'); break;
      case 'zset': if (validScore(b)) onEdit({ op: 'zset_add', member: rtext(a), score: b.trim() }, 'Set the member.'); break;
      case 'stream': if (a) onEdit({ op: 'stream_add', fields: [{ field: rtext(a), value: rtext(b) }] }, 'Added the entry.'); break;
      default: return;
    }
    setA('');
    setB(value.type === 'list' ? b : '');
  };
  if (value.type === 'string') return <StringView value={value.value} truncated={value.truncated} onEdit={onEdit} />;
  if (value.type === 'other') {
    return <pre className="viewer-text" data-testid="value-other">{value.text ?? 'This type cannot be shown as text; use the console.'}</pre>;
  }
  const editable = (at: string, text: string, save: (t: string) => void) => (edit?.at === at ? (
    <form className="row" onSubmit={(e) => { e.preventDefault(); setEdit(null); save(edit.text); }}>
      <input data-autofocus data-testid="value-edit-input" value={edit.text} onChange={(e) => setEdit({ at, text: e.target.value })} />
      <button type="submit" data-testid="value-edit-save">Save</button>
      <button type="button" onClick={() => setEdit(null)}>Cancel</button>
    </form>
  ) : (
    <span className="value-cell" onDoubleClick={() => setEdit({ at, text })}>{text}</span>
  ));
  const del = (e: KeyEdit, done: string) => <button className="danger" data-testid="value-remove" onClick={() => onEdit(e, done)}>Remove</button>;
  const edits = (at: string, text: string) => <button data-testid="value-edit" onClick={() => setEdit({ at, text })}>Edit</button>;
  return (
    <div className="value-view" data-testid={`value-${value.type}`}>
      <table className="struct-table">
        <thead>
          <tr>{value.type === 'hash' ? <><th>Field</th><th>Value</th></> : value.type === 'list' ? <><th>#</th><th>Element</th></>
            : value.type === 'zset' ? <><th>Member</th><th>Score</th></> : value.type === 'stream' ? <><th>Id</th><th>Fields</th></> : <th>Member</th>}<th /></tr>
        </thead>
        <tbody>
          {value.type === 'hash' && value.entries.map((f) => (
            <tr key={f.field.text} data-testid="value-row" data-field={f.field.text}>
              <td>{show(f.field)}</td>
              <td>{editable(`h:${f.field.text}`, show(f.value), (t) => onEdit({ op: 'hash_set', field: f.field, value: rtext(t) }, `Set the field ${f.field.text}.`))}</td>
              <td className="row-actions">{edits(`h:${f.field.text}`, show(f.value))}{del({ op: 'hash_delete', field: f.field }, `Removed the field ${f.field.text}.`)}</td>
            </tr>
          ))}
          {value.type === 'list' && value.items.map((it) => (
            <tr key={it.index} data-testid="value-row" data-index={it.index}>
              <td>{it.index}</td>
              <td>{editable(`l:${it.index}`, show(it.value), (t) => onEdit({ op: 'list_set', index: it.index, expected: it.value, value: rtext(t) }, `Set element ${it.index}.`))}</td>
              <td className="row-actions">{edits(`l:${it.index}`, show(it.value))}{del({ op: 'list_remove', index: it.index, expected: it.value }, `Removed element ${it.index}.`)}</td>
            </tr>
          ))}
          {value.type === 'set' && value.members.map((m) => (
            <tr key={m.text} data-testid="value-row"><td>{show(m)}</td><td className="row-actions">{del({ op: 'set_remove', member: m }, 'Removed the member.')}</td></tr>
          ))}
          {value.type === 'zset' && value.members.map((m) => (
            <tr key={m.member.text} data-testid="value-row">
              <td>{show(m.member)}</td>
              <td>{editable(`z:${m.member.text}`, m.score, (t) => validScore(t) && onEdit({ op: 'zset_add', member: m.member, score: t.trim() }, 'Set the score.'))}</td>
              <td className="row-actions">{edits(`z:${m.member.text}`, m.score)}{del({ op: 'zset_remove', member: m.member }, 'Removed the member.')}</td>
            </tr>
          ))}
          {value.type === 'stream' && value.entries.map((en) => (
            <tr key={en.id} data-testid="value-row">
              <td title={en.id} data-testid="stream-id">{streamIdTime(en.id) ?? en.id}{streamIdTime(en.id) && <div className="muted small">{en.id}</div>}</td>
              <td>{en.fields.map((f: FieldValue) => `${show(f.field)}=${show(f.value)}`).join('  ')}</td>
              <td className="row-actions">{del({ op: 'stream_delete', id: en.id }, `Removed the entry ${en.id}.`)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <form className="row add-item" onSubmit={add}>
        <input aria-label="New item" data-testid="value-add-a" placeholder={value.type === 'hash' || value.type === 'stream' ? 'field' : value.type === 'list' ? 'element' : 'member'}
          value={a} onChange={(e) => setA(e.target.value)} />
        {(value.type === 'hash' || value.type === 'stream' || value.type === 'zset') && (
          <input aria-label="Its value" data-testid="value-add-b" placeholder={value.type === 'zset' ? 'score' : 'value'} value={b} onChange={(e) => setB(e.target.value)} />
        )}
        {value.type === 'list' && (
          <select aria-label="Where" value={b === 'head' ? 'head' : 'tail'} onChange={(e) => setB(e.target.value)}>
            <option value="tail">at the end</option><option value="head">at the start</option>
          </select>
        )}
        <button type="submit" data-testid="value-add">Add</button>
      </form>
    </div>
  );
}

function StringView({ value, truncated, onEdit }: { value: RString; truncated: boolean; onEdit(e: KeyEdit, done: string): void }) {
  const json = asJson(value);
  const [mode, setMode] = useState<'text' | 'json' | 'hex'>(json ? 'json' : value.binary ? 'hex' : 'text');
  const [text, setText] = useState<string | null>(null);
  const bytes = rstringBytes(value);
  const shown = mode === 'json' && json ? json : mode === 'hex' && bytes ? hexOf(bytes) : value.text;
  return (
    <div className="value-view" data-testid="value-string">
      <div className="result-tabs">
        {(['text', 'json', 'hex'] as const).map((m) => (
          <button key={m} className={mode === m ? 'on' : ''} disabled={m === 'json' && !json} data-testid={`string-${m}`} onClick={() => setMode(m)}>
            {m === 'text' ? 'Text' : m === 'json' ? 'JSON' : 'Hex'}
          </button>
        ))}
        {!truncated && !value.binary && text == null && <button data-testid="string-edit" onClick={() => setText(value.text)}>Edit</button>}
      </div>
      {truncated && <p className="muted">Only the start of a long value is shown; it cannot be edited here.</p>}
      {text != null ? (
        <form onSubmit={(e) => { e.preventDefault(); onEdit({ op: 'set_string', value: rtext(text) }, 'Saved the value.'); setText(null); }}>
          <textarea data-autofocus className="viewer-text" data-testid="string-text" rows={10} value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
          <div className="buttons"><button type="button" onClick={() => setText(null)}>Cancel</button><button type="submit" className="primary" data-testid="string-save">Save</button></div>
        </form>
      ) : (
        <pre className="viewer-text" data-testid="string-value">{shown}</pre>
      )}
    </div>
  );
}

// ---------------------------------------------------------------- console

interface ConsoleLine { line: string; text: string; error: boolean; duration: number | null }

function KeyConsole({ sessionId, onDatabase }: { sessionId: string; onDatabase(db: number): void }) {
  const [line, setLine] = useState('');
  const [out, setOut] = useState<ConsoleLine[]>([]);
  const [busy, setBusy] = useState(false);
  const [confirmReq, setConfirmReq] = useState<{ request: ConfirmationRequest; line: string } | null>(null);
  const history = useRef(new ConsoleHistory());
  const log = useRef<HTMLDivElement>(null);
  useEffect(() => { log.current?.scrollTo({ top: log.current.scrollHeight }); }, [out]);

  const run = async (l: string, confirmation?: Confirmation) => {
    setBusy(true);
    try {
      const a = await invoke<ConsoleAnswer>('keys_console', { sessionId, line: l, ...(confirmation ? { confirmation } : {}) });
      if (a.status === 'needs_confirmation') {
        setConfirmReq({ request: a.request, line: l });
        return;
      }
      setOut((o) => [...o, { line: l, text: a.value.text, error: a.value.error, duration: a.value.duration_ms }]);
      onDatabase(a.value.database);
    } catch (e) {
      const r = asReply(e);
      setOut((o) => [...o, { line: l, text: [r.message, r.hint && `Hint: ${r.hint}`, r.action].filter(Boolean).join(' '), error: true, duration: null }]);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="key-console" data-testid="key-console">
      <div className="console-log" ref={log} data-testid="console-log">
        {out.map((o, i) => (
          <div key={i} className="console-entry" data-testid="console-entry">
            <div className="console-line">&gt; {o.line}</div>
            <pre className={o.error ? 'error-text' : ''} data-testid="console-reply">{o.text}</pre>
          </div>
        ))}
      </div>
      <form className="row" onSubmit={(e) => {
        e.preventDefault();
        if (busy || line.trim() === '') return;
        history.current.push(line);
        const l = line;
        setLine('');
        void run(l);
      }}>
        <input aria-label="Console command" data-testid="console-input" className="mono" placeholder="a command, such as GET user:1 (Up and Down recall earlier ones)" value={line}
          onChange={(e) => setLine(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowUp') { const v = history.current.up(); if (v !== undefined) { e.preventDefault(); setLine(v); } }
            if (e.key === 'ArrowDown') { const v = history.current.down(); if (v !== undefined) { e.preventDefault(); setLine(v); } }
          }} />
        <button type="submit" data-testid="console-run" disabled={busy}>Run</button>
      </form>
      {confirmReq && (
        <ConfirmAgain request={confirmReq.request} onClose={() => setConfirmReq(null)} onConfirmed={(c) => void run(confirmReq.line, c)}
          onRefused={() => setOut((o) => [...o, { line: confirmReq.line, text: 'Nothing was run.', error: false, duration: null }])} />
      )}
    </div>
  );
}
