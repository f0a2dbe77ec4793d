// The tree of a session's databases, schemas and tables, with each table's
// columns and the actions of its context menu.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ObjectRef, SchemaModel, TreeNode } from '../api/api';
import { CommandError, ErrorReply, invoke } from '../api/invoke';
import { SchemaOp, SchemaSeed } from '../schema/schemaLogic';
import { Icon } from '../ui/ui';
import { listedDatabases, opens, TABLE_KINDS } from './explorerLogic';

export { TABLE_KINDS } from './explorerLogic';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toReply(String(e)));
const toReply = (message: string): ErrorReply => ({ kind: 'internal', code: null, message, detail: null, hint: null, action: null, position: null });

const modelKey = (database: string, schema: string | null) => `${database}\u0000${schema ?? ''}`;

export interface ModelStore {
  get(database: string, schema: string | null): Promise<SchemaModel>;
  clear(): void;
}

export function useSchemaModels(sessionId: string): ModelStore {
  const cache = useRef(new Map<string, Promise<SchemaModel>>());
  return useMemo(() => ({
    get(database: string, schema: string | null) {
      const k = modelKey(database, schema);
      let p = cache.current.get(k);
      if (!p) {
        p = invoke<SchemaModel>('schema_model', schema ? { sessionId, database, schema } : { sessionId, database });
        // A failed read is tried again next time.
        p.catch(() => cache.current.delete(k));
        cache.current.set(k, p);
      }
      return p;
    },
    clear() {
      cache.current.clear();
    },
  }), [sessionId]);
}

interface ColumnRow { name: string; data_type: string; nullable: boolean; primary_key: boolean; references: string | null }

type Entry = { nodes: TreeNode[]; columns: ColumnRow[] | null; columnsError: string | null } | 'loading' | ErrorReply;

interface ExplorerProps {
  sessionId: string;
  closed: boolean;
  models: ModelStore;
  refreshToken: number;
  onRefresh(): void;
  onInsert(sql: string): void;
  onMessage(m: string): void;
  /** Opens a table or view in a tab of its own. */
  onOpenTable(object: ObjectRef): void;
  /** Opens the schema editor on a table, or on a schema for a new table. */
  onSchemaChange(table: ObjectRef, seed: SchemaSeed): void;
  /** What this engine calls a kind of node where it is not the kind's name (a document store's tables are collections). */
  kindWords?: Record<string, string>;
  /** A key-value server: its databases are the key browser's, so only those holding keys (and the current one) are listed. */
  keyspace?: boolean;
  /** Key counts the key browser read since the tree was loaded, by database name: newer than the tree's. */
  keyCounts?: Record<string, number>;
}

const refOf = (n: TreeNode): ObjectRef => ({ kind: n.kind, database: n.database, schema: n.schema, name: n.name, parent: n.parent ?? null });

export function Explorer({ sessionId, closed, models, refreshToken, onRefresh, onInsert, onMessage, onOpenTable, onSchemaChange, kindWords, keyspace, keyCounts }: ExplorerProps) {
  const [entries, setEntries] = useState<Record<string, Entry>>({});
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [menu, setMenu] = useState<{ node: TreeNode; x: number; y: number } | null>(null);
  const nodes = useRef(new Map<string, TreeNode>());
  const keyOf = (n: TreeNode | null) => (n ? JSON.stringify([n.kind, n.database, n.schema, n.name, n.parent ?? null]) : 'root');

  const load = useCallback(async (node: TreeNode | null) => {
    const key = keyOf(node);
    if (node) nodes.current.set(key, node);
    setEntries((c) => ({ ...c, [key]: c[key] && typeof c[key] === 'object' && 'nodes' in (c[key] as object) ? c[key] : 'loading' }));
    const wantsColumns = !!node && TABLE_KINDS.has(node.kind);
    const [list, model] = await Promise.allSettled([
      invoke<TreeNode[]>('list_children', node ? { sessionId, parent: refOf(node) } : { sessionId }),
      wantsColumns ? models.get(node!.database, node!.schema) : Promise.resolve(null),
    ]);
    let columns: ColumnRow[] | null = null;
    let columnsError: string | null = null;
    if (wantsColumns) {
      if (model.status === 'fulfilled' && model.value) {
        const m = model.value;
        const t = m.tables.find((x) => x.object.name === node!.name && (x.object.schema ?? null) === (node!.schema ?? null))
          ?? m.tables.find((x) => x.object.name === node!.name);
        const fks = m.foreign_keys.filter((f) => f.source.name === node!.name && (f.source.schema ?? null) === (node!.schema ?? null));
        columns = (t?.columns ?? []).map((c) => {
          const fk = fks.find((f) => f.columns.includes(c.name));
          return { ...c, references: fk ? `${fk.target.name}(${fk.target_columns[fk.columns.indexOf(c.name)] ?? ''})` : null };
        });
      } else if (model.status === 'rejected') {
        columnsError = asReply(model.reason).message;
      }
    }
    if (list.status === 'rejected' && !(wantsColumns && columns)) {
      setEntries((c) => ({ ...c, [key]: asReply(list.reason) }));
      return;
    }
    setEntries((c) => ({ ...c, [key]: { nodes: list.status === 'fulfilled' ? list.value : [], columns, columnsError } }));
  }, [sessionId, models]);

  // The first load, and every refresh: the root and whatever was open, so that the tree keeps its shape.
  const openRef = useRef(open);
  openRef.current = open;
  useEffect(() => {
    // What is closed is read again when it is opened.
    setEntries((c) => Object.fromEntries(Object.entries(c).filter(([k]) => k === 'root' || openRef.current[k])));
    void load(null);
    for (const [k, isOpen] of Object.entries(openRef.current)) {
      const n = nodes.current.get(k);
      if (isOpen && n) void load(n);
    }
  }, [load, refreshToken]);

  const toggle = (n: TreeNode, to?: boolean) => {
    const k = keyOf(n);
    const next = to ?? !open[k];
    setOpen((o) => ({ ...o, [k]: next }));
    if (next && entries[k] === undefined) void load(n);
  };

  const openObject = (n: TreeNode) => {
    if (!TABLE_KINDS.has(n.kind)) return toggle(n);
    onOpenTable(refOf(n));
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const items = Array.from((e.currentTarget as HTMLElement).querySelectorAll<HTMLButtonElement>('.tree-node'));
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    if (i < 0) return;
    const node = nodes.current.get(items[i].dataset.key ?? '');
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      items[Math.max(0, Math.min(items.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1)))]?.focus();
    } else if (e.key === 'ArrowRight' && node && opens(node)) {
      e.preventDefault();
      toggle(node, true);
    } else if (e.key === 'ArrowLeft' && node) {
      e.preventDefault();
      toggle(node, false);
    } else if (e.key === 'Enter' && node) {
      e.preventDefault();
      openObject(node);
    } else if (e.key === 'ContextMenu' && node) {
      e.preventDefault();
      const r = items[i].getBoundingClientRect();
      setMenu({ node, x: r.left + 20, y: r.bottom });
    }
  };

  const menuAction = async (what: 'copy' | 'select' | 'insert' | 'update' | 'delete' | 'refresh' | 'open' | SchemaOp) => {
    const n = menu!.node;
    setMenu(null);
    if (what === 'open') return onOpenTable(refOf(n));
    if (what === 'create_table') {
      return onSchemaChange(n.kind === 'schema' ? { kind: 'schema', database: n.database, schema: n.name, name: '' } : { kind: 'database', database: n.name, schema: null, name: '' }, { op: 'create_table' });
    }
    if (what !== 'copy' && what !== 'select' && what !== 'insert' && what !== 'update' && what !== 'delete' && what !== 'refresh') {
      return onSchemaChange(refOf(n), { op: what });
    }
    try {
      if (what === 'copy') {
        const name = await invoke<string>('qualified_name', { sessionId, object: refOf(n) });
        await navigator.clipboard.writeText(name).then(() => onMessage(`Copied ${name}.`), () => onMessage(name));
      } else if (what === 'refresh') {
        if (TABLE_KINDS.has(n.kind)) models.clear();
        void load(n);
      } else {
        onInsert(await invoke<string>('generate_sql', { sessionId, object: refOf(n), kind: what }));
      }
    } catch (e) {
      onMessage(asReply(e).message);
    }
  };

  const pad = (depth: number) => ({ paddingLeft: depth * 12 + 4 });
  const render = (node: TreeNode | null, depth: number): JSX.Element => {
    const entry = entries[keyOf(node)];
    if (entry === undefined) return <></>;
    if (entry === 'loading') return <div className="tree-note" style={pad(depth)}>Loading…</div>;
    if (!('nodes' in entry)) return <div className="tree-note error-text" style={pad(depth)}>{entry.message}</div>;
    const isTable = !!node && TABLE_KINDS.has(node.kind);
    if (!entry.nodes.length && !entry.columns?.length) {
      return <div className="tree-note" style={pad(depth)}>{entry.columnsError ?? (isTable ? 'No columns' : 'Nothing here')}</div>;
    }
    const { shown: listed, hidden } = keyspace && !node ? listedDatabases(entry.nodes) : { shown: entry.nodes, hidden: 0 };
    return (
      <ul className="tree" role="group">
        {entry.columns?.map((c) => (
          <li key={`col:${c.name}`} className="tree-column" data-testid="tree-column" style={pad(depth)}
            title={`${c.name} ${c.data_type}${c.nullable ? '' : ' not null'}${c.primary_key ? ' · primary key' : ''}${c.references ? ` · references ${c.references}` : ''}`}>
            <span className="col-mark">{c.primary_key ? <span className="mark-pk" title="Primary key">PK</span> : c.references ? <span className="mark-fk" title={`References ${c.references}`}>FK</span> : null}</span>
            <span className="col-name">{c.name}</span>
            <span className="col-type">{c.data_type}{c.nullable ? '' : ' NN'}</span>
          </li>
        ))}
        {listed.map((n) => {
          const k = keyOf(n);
          nodes.current.set(k, n);
          return (
            <li key={k} role="treeitem" aria-expanded={opens(n) ? !!open[k] : undefined}>
              <button className={`tree-node kind-${n.kind}${n.current ? ' current' : ''}`} style={pad(depth)}
                disabled={closed} data-testid="tree-node" data-key={k} data-name={n.name} data-kind={n.kind} title={n.comment ?? undefined}
                onClick={() => opens(n) && toggle(n)}
                onDoubleClick={() => openObject(n)}
                onContextMenu={(e) => { e.preventDefault(); setMenu({ node: n, x: e.clientX, y: e.clientY }); }}>
                <span className="twisty">{opens(n) ? (open[k] ? '▾' : '▸') : ''}</span>
                <span className="node-kind">{kindWords?.[n.kind] ?? n.kind.replace('_', ' ')}</span>
                <span className="node-name">{n.name}</span>
                {keyspace && n.kind === 'database' && (keyCounts?.[n.name] ?? n.row_estimate) != null && (() => {
                  const keys = keyCounts?.[n.name] ?? n.row_estimate!;
                  return <span className="node-rows" title="Keys in this database" data-testid="node-keys">{keys.toLocaleString('en-US')} {keys === 1 ? 'key' : 'keys'}</span>;
                })()}
                {n.row_estimate != null && n.row_estimate >= 0 && TABLE_KINDS.has(n.kind) && (
                  <span className="node-rows" title="Estimated number of rows">≈{n.row_estimate.toLocaleString('en-US')}</span>
                )}
                {n.row_estimate != null && n.kind === 'group' && <span className="node-rows">{n.row_estimate.toLocaleString('en-US')}</span>}
              </button>
              {open[k] && render(n, depth + 1)}
            </li>
          );
        })}
        {hidden > 0 && (
          <li className="tree-note muted" data-testid="tree-hidden-databases" style={pad(depth)}>
            {hidden === 1 ? '1 empty database' : `${hidden} empty databases`} not listed; the key browser opens every one.
          </li>
        )}
      </ul>
    );
  };
  return (
    <nav className="explorer" data-testid="explorer" role="tree" onKeyDown={onKeyDown}>
      <div className="explorer-head">
        <span>Explorer</span>
        <button title="Refresh the tree and the completion list" aria-label="Refresh" disabled={closed} onClick={onRefresh}><Icon name="refresh" /></button>
      </div>
      {render(null, 0)}
      {menu && (
        <>
          <div className="menu-back" onMouseDown={() => setMenu(null)} />
          <div className="context-menu" role="menu" style={{ left: menu.x, top: menu.y }} data-testid="tree-menu"
            onKeyDown={(e) => { if (e.key === 'Escape') setMenu(null); }}>
            <button role="menuitem" autoFocus onClick={() => void menuAction('copy')}>Copy name</button>
            {TABLE_KINDS.has(menu.node.kind) && (
              <>
                <button role="menuitem" data-testid="menu-open" onClick={() => void menuAction('open')}>Open data and structure</button>
                <button role="menuitem" onClick={() => void menuAction('select')}>Generate SELECT</button>
                {menu.node.kind === 'table' && (
                  <>
                    <button role="menuitem" onClick={() => void menuAction('insert')}>Generate INSERT</button>
                    <button role="menuitem" onClick={() => void menuAction('update')}>Generate UPDATE</button>
                    <button role="menuitem" onClick={() => void menuAction('delete')}>Generate DELETE</button>
                    <button role="menuitem" data-testid="menu-rename" onClick={() => void menuAction('rename_table')}>Rename…</button>
                    <button role="menuitem" data-testid="menu-duplicate" onClick={() => void menuAction('duplicate_table')}>Duplicate…</button>
                    <button role="menuitem" data-testid="menu-truncate" onClick={() => void menuAction('truncate_table')}>Truncate…</button>
                    <button role="menuitem" data-testid="menu-empty" onClick={() => void menuAction('empty_table')}>Empty…</button>
                    <button role="menuitem" data-testid="menu-drop" onClick={() => void menuAction('drop_table')}>Drop…</button>
                  </>
                )}
              </>
            )}
            {(menu.node.kind === 'schema' || menu.node.kind === 'database') && (
              <button role="menuitem" data-testid="menu-new-table" onClick={() => void menuAction('create_table')}>New table…</button>
            )}
            {menu.node.expandable && <button role="menuitem" onClick={() => void menuAction('refresh')}>Refresh</button>}
          </div>
        </>
      )}
    </nav>
  );
}
