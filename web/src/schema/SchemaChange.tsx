import { useEffect, useRef, useState } from 'react';
import { ConfirmationRequest, ObjectRef, SchemaModel, TableActions } from '../api/api';
import { CommandError, ErrorReply, invoke, toErrorReply } from '../api/invoke';
import {
  blankColumn, buildChange, ColumnRow, dependentForeignKeys, initialForm, keyDropBlocker, losesData, pickColumn, REFERENTIAL_ACTIONS, targetRef, typeChoices, SchemaAnswer, SchemaChange, SchemaForm, SchemaSeed, schemaTitle,
} from './schemaLogic';
import { ConfirmAgain, PreviewButtons } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { Modal } from '../ui/ui';

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

interface Props {
  sessionId: string;
  /** The table the change is about; for a new table, the schema it goes into (its name is typed). */
  table: ObjectRef;
  seed: SchemaSeed;
  tableActions?: TableActions;
  onClose(): void;
  onApplied(message: string, change: SchemaChange): void;
}

/**
 * One change to a table's structure: the form, then the statements it runs
 * (always shown before anything runs), then the run with the confirmation the
 * back end asks for.
 */
export function SchemaChangeDialog({ sessionId, table, seed, tableActions, onClose, onApplied }: Props) {
  const [form, setForm] = useState<SchemaForm>(() => initialForm(seed));
  const [newTable, setNewTable] = useState('');
  const [script, setScript] = useState<{ sql: string; change: SchemaChange } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmReq, setConfirmReq] = useState<ConfirmationRequest | null>(null);
  // The schema's tables and columns, for the pickers; the fields stay free to type.
  const [model, setModel] = useState<SchemaModel | null>(null);
  // Whether the model's read has ended, either way: a key's drop waits for it.
  const [modelRead, setModelRead] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<SchemaModel>('schema_model', table.schema ? { sessionId, database: table.database, schema: table.schema } : { sessionId, database: table.database })
      .then((m) => { if (live) setModel(m); }, () => { /* pickers only; the server still refuses what it must */ })
      .finally(() => { if (live) setModelRead(true); });
    return () => { live = false; };
  }, [sessionId, table.database, table.schema]);
  // A key that foreign keys rest on cannot be dropped without them: said before any SQL, and
  // CASCADE is not offered, since it would drop the other tables' constraints unseen.
  const keyDrop = seed.op === 'drop_constraint' && !!seed.keyColumns?.length;
  const blocker = keyDrop && model ? keyDropBlocker(dependentForeignKeys(table, seed.keyColumns!, model.foreign_keys)) : null;
  const waitingForModel = keyDrop && !modelRead;
  // A referenced table in another schema ("sales.customers") has its columns read from there.
  const [others, setOthers] = useState<Record<string, SchemaModel>>({});
  const otherSchema = form.op === 'add_foreign_key' && form.target.trim() ? targetRef(form.target, table).schema ?? null : null;
  useEffect(() => {
    if (!otherSchema || otherSchema === (table.schema ?? null) || others[otherSchema]) return;
    let live = true;
    invoke<SchemaModel>('schema_model', { sessionId, database: table.database, schema: otherSchema })
      .then((m) => { if (live) setOthers((o) => ({ ...o, [otherSchema]: m })); }, () => { /* pickers only */ });
    return () => { live = false; };
  }, [sessionId, table.database, table.schema, otherSchema, others]);
  const tableOf = (t: ObjectRef) => [model, ...Object.values(others)].flatMap((m) => m?.tables ?? [])
    .find((x) => x.object.name === t.name && (x.object.schema ?? null) === (t.schema ?? null));
  const columnsOf = (t: ObjectRef) => tableOf(t)?.columns.map((c) => c.name) ?? [];
  // The referenced columns start as the referenced table's primary key, until the user changes them.
  const prefilled = useRef('');
  const keyOf = (text: string) => tableOf(targetRef(text, table))?.columns.filter((c) => c.primary_key).map((c) => c.name).join(', ') ?? '';
  useEffect(() => {
    if (form.op !== 'add_foreign_key' || !form.target.trim()) return;
    const key = keyOf(form.target);
    if (key && (form.targetColumns.trim() === '' || form.targetColumns === prefilled.current) && form.targetColumns !== key) {
      prefilled.current = key;
      setForm((f) => ({ ...f, targetColumns: key }));
    }
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form.op, form.target, model, others]);
  const types = typeChoices(model?.tables.flatMap((t) => t.columns.map((c) => c.data_type)) ?? []);
  const chips = (testid: string, text: string, columns: string[], order: boolean, put: (t: string) => void) => (columns.length > 0 && (
    <div className="column-chips" data-testid={testid}>
      {columns.map((c) => {
        const part = text.split(',').map((x) => x.trim()).find((x) => x === c || x.toLowerCase() === `${c} desc`.toLowerCase() || x.toLowerCase() === `${c} asc`.toLowerCase());
        return (
          <button type="button" key={c} className={part ? 'on' : ''} data-testid="column-chip" data-name={c}
            title={order ? 'Pick: ascending, again: descending, again: out' : 'Pick, or pick again to take it out'}
            onClick={() => put(pickColumn(text, c, order))}>{c}{part && /desc$/i.test(part) ? ' ↓' : part ? (order ? ' ↑' : ' ✓') : ''}</button>
        );
      })}
    </div>
  ));
  const op = form.op;
  const target: ObjectRef = op === 'create_table' ? { kind: 'table', database: table.database, schema: table.schema, name: newTable.trim() } : table;

  const set = (p: Partial<SchemaForm>) => {
    setForm((f) => ({ ...f, ...p }));
    // What was previewed no longer matches the form.
    setScript(null);
  };
  const setCol = (p: Partial<ColumnRow>) => set({ col: { ...form.col, ...p } });
  const setRow = (i: number, p: Partial<ColumnRow>) => set({ columns: form.columns.map((c, j) => (j === i ? { ...c, ...p } : c)) });

  const preview = async () => {
    if (blocker || waitingForModel) return;
    setProblem(null);
    setError(null);
    const built = buildChange(target, form);
    if ('problem' in built) {
      setProblem(built.problem);
      return;
    }
    setBusy(true);
    try {
      setScript({ sql: await invoke<string>('schema_change_preview', { sessionId, changes: [built.change] }), change: built.change });
    } catch (e) {
      setError(asReply(e));
    } finally {
      setBusy(false);
    }
  };

  const apply = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (!script) return;
    setBusy(true);
    setError(null);
    try {
      const a = await invoke<SchemaAnswer>('apply_schema_changes', { sessionId, changes: [script.change], ...(confirmation ? { confirmation } : {}) });
      if (a.status === 'needs_confirmation') {
        setConfirmReq(a.request);
        return;
      }
      onApplied(`${schemaTitle(op)}: ${a.value.statements} ${a.value.statements === 1 ? 'statement' : 'statements'} run in ${a.value.duration_ms} ms.`, script.change);
    } catch (e) {
      setError(asReply(e));
    } finally {
      setBusy(false);
    }
  };

  const where = `${table.schema ? `${table.schema}.` : ''}${op === 'create_table' ? '' : table.name}`;
  // A drop names what it drops; the table it belongs to follows.
  const title = (op === 'drop_index' || op === 'drop_constraint') && form.name ? `${schemaTitle(op)} ${form.name}` : schemaTitle(op);
  return (
    <Modal label={title} className="wide" testid="schema-dialog" onCancel={() => { if (!confirmReq) onClose(); }}>
      <form onSubmit={(e) => { e.preventDefault(); if (script) void apply(); else void preview(); }}>
        <h2 data-testid="schema-title">{title} <span className="muted">{where}{form.column && ` · ${form.column}`}</span></h2>
        {losesData(op) && <p className="error-text">This throws data away; it cannot be undone.</p>}
        <datalist id="schema-types" data-testid="schema-type-list">{types.map((t) => <option key={t} value={t} />)}</datalist>
        <div className="schema-form">
          {op === 'create_table' && (
            <>
              <label className="field"><span>Name of the table</span>
                <input data-autofocus data-testid="schema-table-name" value={newTable} onChange={(e) => { setNewTable(e.target.value); setScript(null); }} /></label>
              <table className="struct-table">
                <thead><tr><th>Column</th><th>Type</th><th>Null</th><th>Default</th><th>Identity</th><th>Primary key</th><th /></tr></thead>
                <tbody>
                  {form.columns.map((c, i) => (
                    <tr key={i} data-testid="schema-new-column">
                      <td><input aria-label="Column name" value={c.name} onChange={(e) => setRow(i, { name: e.target.value })} /></td>
                      <td><input aria-label="Type" list="schema-types" value={c.type} onChange={(e) => setRow(i, { type: e.target.value })} /></td>
                      <td><input type="checkbox" aria-label="Allows NULL" checked={c.nullable} onChange={(e) => setRow(i, { nullable: e.target.checked })} /></td>
                      <td><input aria-label="Default" value={c.default} onChange={(e) => setRow(i, { default: e.target.value })} /></td>
                      <td><input type="checkbox" aria-label="Identity" checked={c.identity} onChange={(e) => setRow(i, { identity: e.target.checked })} /></td>
                      <td><input type="checkbox" aria-label="In the primary key" checked={c.primary} onChange={(e) => setRow(i, { primary: e.target.checked })} /></td>
                      <td><button type="button" onClick={() => set({ columns: form.columns.filter((_x, j) => j !== i) })}>Remove</button></td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <button type="button" data-testid="schema-more-columns" onClick={() => set({ columns: [...form.columns, blankColumn()] })}>+ Column</button>
            </>
          )}
          {op === 'add_column' && (
            <>
              <label className="field"><span>Name</span><input data-autofocus data-testid="schema-col-name" value={form.col.name} onChange={(e) => setCol({ name: e.target.value })} /></label>
              <label className="field"><span>Type, as the database spells it</span><input data-testid="schema-col-type" list="schema-types" value={form.col.type} placeholder="integer, varchar(20), …" onChange={(e) => setCol({ type: e.target.value })} /></label>
              <label className="field"><span>Default (an SQL expression, or empty)</span><input data-testid="schema-col-default" value={form.col.default} onChange={(e) => setCol({ default: e.target.value })} /></label>
              <label className="check"><input type="checkbox" data-testid="schema-col-nullable" checked={form.col.nullable} onChange={(e) => setCol({ nullable: e.target.checked })} /> Allows NULL</label>
              <label className="check"><input type="checkbox" checked={form.col.identity} onChange={(e) => setCol({ identity: e.target.checked })} /> Numbered by the server (identity)</label>
            </>
          )}
          {(op === 'rename_column' || op === 'rename_table' || op === 'duplicate_table') && (
            <label className="field"><span>{op === 'duplicate_table' ? 'Name of the copy' : 'New name'}</span>
              <input data-autofocus data-testid="schema-new-name" value={form.newName} onChange={(e) => set({ newName: e.target.value })} /></label>
          )}
          {op === 'duplicate_table' && (
            <>
              <label className="check"><input type="checkbox" checked={form.withData} onChange={(e) => set({ withData: e.target.checked })} /> Copy the rows too</label>
              {tableActions?.duplicate.note && <p className="muted">{tableActions.duplicate.note}</p>}
            </>
          )}
          {op === 'alter_column' && (
            <>
              <label className="field"><span>Type</span><input data-autofocus data-testid="schema-alter-type" list="schema-types" value={form.dataType} onChange={(e) => set({ dataType: e.target.value })} /></label>
              <label className="field"><span>NULL values</span>
                <select data-testid="schema-alter-nullable" value={form.nullable} onChange={(e) => set({ nullable: e.target.value as SchemaForm['nullable'] })}>
                  <option value="keep">Unchanged{form.origNullable != null ? ` (${form.origNullable ? 'allowed' : 'not allowed'})` : ''}</option>
                  <option value="null">Allowed</option>
                  <option value="not_null">Not allowed</option>
                </select></label>
              <label className="field"><span>Default</span>
                <select data-testid="schema-alter-default" value={form.defaultAction} onChange={(e) => set({ defaultAction: e.target.value as SchemaForm['defaultAction'] })}>
                  <option value="keep">Unchanged</option><option value="set">Set to</option><option value="drop">Drop the default</option>
                </select></label>
              {form.defaultAction === 'set' && <input aria-label="Default expression" value={form.defaultExpr} onChange={(e) => set({ defaultExpr: e.target.value })} />}
            </>
          )}
          {(op === 'create_index' || op === 'add_unique' || op === 'add_foreign_key' || op === 'add_check') && (
            <label className="field"><span>Name</span><input data-autofocus data-testid="schema-name" value={form.name} onChange={(e) => set({ name: e.target.value })} /></label>
          )}
          {(op === 'create_index' || op === 'add_unique') && (
            <>
              <label className="field"><span>Columns, separated by commas{op === 'create_index' ? ' (add desc for a descending part)' : ''}</span>
                <input data-testid="schema-columns" value={form.indexColumns} onChange={(e) => set({ indexColumns: e.target.value })} /></label>
              {chips('schema-columns-pick', form.indexColumns, columnsOf(table), op === 'create_index', (t) => set({ indexColumns: t }))}
              {op === 'create_index' && <label className="check"><input type="checkbox" checked={form.unique} onChange={(e) => set({ unique: e.target.checked })} /> Unique</label>}
            </>
          )}
          {op === 'add_foreign_key' && (
            <>
              <label className="field"><span>Columns, separated by commas</span><input data-testid="schema-fk-columns" value={form.fkColumns} onChange={(e) => set({ fkColumns: e.target.value })} /></label>
              {chips('schema-fk-columns-pick', form.fkColumns, columnsOf(table), false, (t) => set({ fkColumns: t }))}
              <label className="field"><span>Referenced table (name or schema.name)</span>
                <input data-testid="schema-fk-target" list="schema-tables" value={form.target} onChange={(e) => set({ target: e.target.value })} />
                <datalist id="schema-tables" data-testid="schema-table-list">{(model?.tables ?? []).filter((t) => t.object.kind === 'table').map((t) => <option key={`${t.object.schema}.${t.object.name}`} value={t.object.name} />)}</datalist></label>
              <label className="field"><span>Referenced columns, in the same order</span><input data-testid="schema-fk-target-columns" value={form.targetColumns} onChange={(e) => set({ targetColumns: e.target.value })} /></label>
              {form.target.trim() && chips('schema-fk-target-pick', form.targetColumns, columnsOf(targetRef(form.target, table)), false, (t) => set({ targetColumns: t }))}
              <div className="row">
                <label className="field"><span>On delete</span>
                  <select value={form.onDelete} onChange={(e) => set({ onDelete: e.target.value })}>{REFERENTIAL_ACTIONS.map((a) => <option key={a} value={a}>{a || 'Default'}</option>)}</select></label>
                <label className="field"><span>On update</span>
                  <select value={form.onUpdate} onChange={(e) => set({ onUpdate: e.target.value })}>{REFERENTIAL_ACTIONS.map((a) => <option key={a} value={a}>{a || 'Default'}</option>)}</select></label>
              </div>
            </>
          )}
          {op === 'add_check' && (
            <label className="field"><span>Condition every row must meet</span><input data-testid="schema-expression" value={form.expression} placeholder="qty >= 0" onChange={(e) => set({ expression: e.target.value })} /></label>
          )}
          {op === 'drop_table' && (
            <label className="check"><input type="checkbox" checked={form.cascade} onChange={(e) => set({ cascade: e.target.checked })} /> Also drop what depends on it (cascade)</label>
          )}
          {op === 'truncate_table' && (
            <>
              {tableActions?.truncate_restart_identity && <label className="check"><input type="checkbox" checked={form.restartIdentity} onChange={(e) => set({ restartIdentity: e.target.checked })} /> Restart identity numbering</label>}
              {tableActions?.truncate_cascade && <label className="check"><input type="checkbox" checked={form.cascade} onChange={(e) => set({ cascade: e.target.checked })} /> Also truncate referencing tables (cascade)</label>}
              {tableActions?.truncate_disable_foreign_keys && <label className="check"><input type="checkbox" checked={form.disableForeignKeys} onChange={(e) => set({ disableForeignKeys: e.target.checked })} /> Turn foreign key checks off while truncating</label>}
              {tableActions?.truncate.note && <p className="muted">{tableActions.truncate.note}</p>}
            </>
          )}
          {op === 'empty_table' && tableActions?.empty.note && <p className="muted">{tableActions.empty.note}</p>}
          {(op === 'drop_column' || op === 'drop_index' || op === 'drop_constraint') && (
            <p>Drop <code>{op === 'drop_column' ? form.column : form.name}</code>{op === 'drop_constraint' ? ` (${form.kind.replace('_', ' ')})` : ''}.</p>
          )}
        </div>
        {blocker && <p className="error-text" data-testid="schema-dependents" role="alert">{blocker}</p>}
        {waitingForModel && <p className="muted">Reading what depends on this key…</p>}
        {problem && <p className="error-text" data-testid="schema-problem">{problem}</p>}
        {error && <ErrorBox error={error} />}
        {script && (
          <>
            <h3>Statements to run</h3>
            <pre className="sql-preview" data-testid="schema-script">{script.sql}</pre>
          </>
        )}
        <PreviewButtons shown={!!script} danger={losesData(op)} busy={busy || !!blocker || waitingForModel} onCancel={onClose}
          testids={{ cancel: 'schema-cancel', preview: 'schema-preview', apply: 'schema-apply' }} />
      </form>
      <ConfirmAgain request={confirmReq} okLabel="Apply" onClose={() => setConfirmReq(null)}
        onConfirmed={(c) => void apply(c)} onRefused={() => setProblem('Nothing was changed.')} />
    </Modal>
  );
}
