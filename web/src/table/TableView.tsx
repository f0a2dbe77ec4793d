import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  CompactSelection, DataEditor, DataEditorRef, EditableGridCell, GridCell, GridCellKind, GridColumn, GridSelection, Item, ProvideEditorCallback,
  ProvideEditorComponent, Rectangle, TextCell, TextCellEntry,
} from '@glideapps/glide-data-grid';
import { EditorState } from '@codemirror/state';
import { EditorView, lineNumbers } from '@codemirror/view';
import { sql } from '@codemirror/lang-sql';
import { Cell, cellText, ColumnMeta, ConfirmationRequest, ObjectRef, TableActions } from '../api/api';
import { CommandError, ErrorReply, invoke, shellOp, toErrorReply, transport } from '../api/invoke';
import { gridTheme } from '../ui/ResultGrid';
import { fitWidth, readWidths } from '../ui/gridLogic';
import { ConfirmAgain, useAsk } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { Icon, local, Modal, useSaveKey } from '../ui/ui';
import { useSettings } from '../ui/settings';
import {
  ApplyAnswer, cellEditor, cellValue, checkValue, ColumnValue, readValues, countLabel, EditBuffer, editProblem, editSummary, EditTarget, editTarget, emptyFilter, FILTER_OPS, FilterCondition,
  FilterOp, filterArgs, GridFilter, GridRowAt, gridRows, nextPageEnd, hexRows, isCut, isFiltered, nextSort, pageShape, PageWindow, prettyJson, RowCount,
  constraintOfIndex, failedChangeIndex, FailedRow, keyCellsFixed, keyId, lockedReason, rowKey, SortSpec, TablePage, TableStructure, takesValue, toggledBool, valueClass, withEdit, fromPicker, toPicker, zoneOf, localZone,
} from './tableLogic';
import { SchemaSeed } from '../schema/schemaLogic';

const MARKER_WIDTH = 56;
/** How near a column's edge a header click resizes rather than sorts (the grid's own margin and a little more). */
const EDGE_PX = 6;
export const TABLE_COLUMN_WIDTH = 160;
const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toErrorReply({ message: String(e) }));

type SubTab = 'data' | 'structure' | 'ddl';

interface Props {
  sessionId: string;
  object: ObjectRef;
  flavor: string;
  readOnly: boolean;
  visible: boolean;
  tableActions?: TableActions;
  /** Opens the schema change dialog for this table. */
  onSchemaChange(seed: SchemaSeed): void;
  /** Bumped after a schema change applied elsewhere: the structure and the data are read again. */
  reloadToken: number;
  /** Where the column widths of this table are kept between openings (the connection and the table); none keeps them in the tab only. */
  widthKey?: string;
  /** True while this tab holds edits not saved (the tab strip marks it). */
  onDirty(dirty: boolean): void;
}

/** One table or view: its rows in a paged, editable grid, its structure and its definition. */
export function TableView(props: Props) {
  const [tab, setTab] = useState<SubTab>('data');
  const [structure, setStructure] = useState<TableStructure | null>(null);
  const [structError, setStructError] = useState<ErrorReply | null>(null);
  const { sessionId, object, reloadToken } = props;

  const loadStructure = useCallback(async () => {
    try {
      setStructure(await invoke<TableStructure>('table_structure', { sessionId, object }));
      setStructError(null);
    } catch (e) {
      setStructError(asReply(e));
    }
  }, [sessionId, object]);
  useEffect(() => { void loadStructure(); }, [loadStructure, reloadToken]);

  return (
    <div className="table-view" data-testid="table-view" data-table={object.name}>
      <div className="result-tabs sub-tabs" role="tablist">
        {(['data', 'structure', 'ddl'] as SubTab[]).map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} className={tab === t ? 'on' : ''} data-testid={`table-tab-${t}`} onClick={() => setTab(t)}>
            {t === 'data' ? 'Data' : t === 'structure' ? 'Structure' : 'Definition'}
          </button>
        ))}
        <span className="muted table-title">{object.schema ? `${object.schema}.` : ''}{object.name}</span>
      </div>
      <div className="table-body" hidden={tab !== 'data'}>
        <DataTab {...props} structure={structure} structError={structError} onReloadStructure={loadStructure} />
      </div>
      {tab === 'structure' && (
        <StructureTab {...props} structure={structure} error={structError} onReload={() => void loadStructure()} />
      )}
      {tab === 'ddl' && <DdlTab sessionId={sessionId} object={object} reloadToken={reloadToken} />}
    </div>
  );
}

// ---------------------------------------------------------------- data

type TargetedCell = GridCell & { target?: EditTarget };

interface Viewer { row: number; column: string; key: ColumnValue[] | null; insertId: number | null; cell: Cell | undefined; editable: boolean; target: EditTarget;
  /** Why the rows cannot be edited yet, where the user can change that or should know it. */
  locked?: string | null }

/** Keys typed after a cell's text box was asked for and before it has the focus. */
// `opener`: the key typed on the cell that may have opened the box itself (the grid then starts
// the box with it), or may have been dropped by a box already opening from a double click.
interface TypeAhead { text: string; commit: 'Enter' | 'Tab' | null; opener: string | null }
/** The open text box, for keys that reach the grid while it is open. */
interface OpenBox { key(key: string, shift: boolean): void }
interface BoxLink { peek(): TypeAhead | null; take(): TypeAhead | null; open: { current: OpenBox | null } }
const printable = (e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }) => e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;

function DataTab({ sessionId, object, flavor, readOnly, visible, structure, structError, reloadToken, onDirty, onReloadStructure, widthKey }: Props & {
  structure: TableStructure | null; structError: ErrorReply | null; onReloadStructure(): Promise<void>;
}) {
  const settings = useSettings();
  const [columns, setColumns] = useState<ColumnMeta[]>([]);
  const [sort, setSort] = useState<SortSpec | null>(null);
  const [filter, setFilter] = useState<GridFilter>(emptyFilter);
  const [draft, setDraft] = useState<GridFilter>(emptyFilter);
  const [count, setCount] = useState<RowCount | null>(null);
  const [countError, setCountError] = useState<string | null>(null);
  const [lastPage, setLastPage] = useState<{ offset: number; rows: number; has_more: boolean } | null>(null);
  const [generation, setGeneration] = useState(0);
  const [tick, setTick] = useState(0);
  const [edits, setEdits] = useState(EditBuffer.empty);
  const [failure, setFailure] = useState<ErrorReply | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [confirmReq, setConfirmReq] = useState<ConfirmationRequest | null>(null);
  const [saving, setSaving] = useState(false);
  const [fullRow, setFullRow] = useState(false);
  const [viewer, setViewer] = useState<Viewer | null>(null);
  const [selection, setSelection] = useState<GridSelection>({ columns: CompactSelection.empty(), rows: CompactSelection.empty() });
  const [failedRow, setFailedRow] = useState<FailedRow | null>(null);
  const [loading, setLoading] = useState(0);
  const shape = pageShape(settings?.page_size);
  const pageRows = shape.rows;
  const win = useRef(new PageWindow(shape.rows, shape.kept));
  if (win.current.pageRows !== shape.rows) win.current = new PageWindow(shape.rows, shape.kept);
  const inFlight = useRef(new Set<number>());
  // Bumped by every reload, sort and filter: answers to an older request are dropped.
  const epoch = useRef(0);

  useEffect(() => { onDirty(!edits.isEmpty); }, [edits, onDirty]);

  const keyColumns = useMemo(() => {
    if (!structure) return [];
    if (structure.row_identity.length) return structure.row_identity;
    return fullRow ? structure.full_row_key : [];
  }, [structure, fullRow]);
  const canEdit = !readOnly && object.kind === 'table' && keyColumns.length > 0;
  const colInfo = useMemo(() => new Map((structure?.columns ?? []).map((c) => [c.name, c])), [structure]);

  const fetchPage = useCallback(async (offset: number) => {
    const gen = epoch.current;
    if (inFlight.current.has(offset)) return;
    inFlight.current.add(offset);
    setLoading((n) => n + 1);
    try {
      const p = await invoke<TablePage>('table_page', {
        sessionId,
        request: { object, offset, limit: pageRows, ...(sort ? { sort } : {}), ...filterArgs(filter) },
      });
      if (gen !== epoch.current) return;
      win.current.put(offset, p.rows);
      if (p.columns.length) setColumns((c) => (c.length === p.columns.length && c.every((x, i) => x.name === p.columns[i].name) ? c : p.columns));
      setLastPage((lp) => nextPageEnd(lp, { offset, rows: p.rows.length, has_more: p.has_more }));
      setFailure(null);
      setTick((t) => t + 1);
    } catch (e) {
      if (gen === epoch.current) setFailure(asReply(e));
    } finally {
      inFlight.current.delete(offset);
      setLoading((n) => n - 1);
    }
  }, [sessionId, object, sort, filter, pageRows]);

  // A new generation for every reload, sort or filter: pages and count are read afresh.
  useEffect(() => {
    epoch.current++;
    win.current.clear();
    inFlight.current.clear();
    setLastPage(null);
    setCount(null);
    setCountError(null);
    void fetchPage(0);
    let live = true;
    invoke<RowCount>('row_count', { sessionId, object, rows: filterArgs(filter) }).then(
      (c) => live && setCount(c),
      (e) => live && setCountError(asReply(e).message),
    );
    return () => { live = false; };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [generation, sort, filter, reloadToken, pageRows]);

  const reload = () => {
    void onReloadStructure();
    setGeneration((g) => g + 1);
  };

  const inserts = edits.inserts;
  const total = inserts.length + gridRows(count, lastPage, pageRows);
  const visibleRange = useRef<Rectangle>({ x: 0, y: 0, width: 1, height: 40 });
  const onVisible = useCallback((r: Rectangle) => {
    visibleRange.current = r;
    const from = Math.max(0, r.y - inserts.length);
    // One page ahead and behind, so that scrolling rarely meets empty rows.
    for (const start of win.current.missing(from - pageRows / 2, from + r.height + pageRows / 2)) {
      if (!lastPage || lastPage.has_more || start <= lastPage.offset) void fetchPage(start);
    }
  }, [fetchPage, inserts.length, lastPage, pageRows]);
  // Pages leave memory as others come; rows in view that are not held are asked for again.
  useEffect(() => { onVisible(visibleRange.current); }, [tick, onVisible]);

  const rowAt = useCallback((r: number): GridRowAt => {
    if (r < inserts.length) return { kind: 'insert', id: inserts[r].id, values: inserts[r].values };
    const row = win.current.row(r - inserts.length);
    return { kind: 'row', row, key: row ? rowKey(columns, row, keyColumns) : null };
  }, [inserts, columns, keyColumns]);
  const isFailedRow = useCallback((at: GridRowAt) => !!failedRow && (at.kind === 'insert'
    ? 'insertId' in failedRow && failedRow.insertId === at.id
    : 'keyId' in failedRow && !!at.key && keyId(at.key) === failedRow.keyId), [failedRow]);
  // The grid row of a pending change's row, among the new rows and the pages held; null when not held.
  const placeOf = (row: FailedRow): number | null => {
    if ('insertId' in row) {
      const i = inserts.findIndex((x) => x.id === row.insertId);
      return i >= 0 ? i : null;
    }
    const held = win.current.findHeld((cells) => {
      const key = rowKey(columns, cells, keyColumns);
      return !!key && keyId(key) === row.keyId;
    });
    return held == null ? null : held + inserts.length;
  };

  // Widths: the user's (kept per table), else fitted to the first rows once they arrive.
  const storeKey = widthKey ? `zv-table-widths:${widthKey}` : null;
  const [widths, setWidths] = useState<Record<string, number>>(() => readWidths(storeKey ? local.get(storeKey) : null));
  const [fitted, setFitted] = useState<Record<string, number> | null>(null);
  const sampleOf = useCallback((name: string) => {
    const i = columns.findIndex((c) => c.name === name);
    const values: string[] = [];
    for (let r = 0; r < 50; r++) {
      const row = win.current.row(r);
      if (row) values.push(cellText(row[i]));
    }
    return values;
  }, [columns]);
  useEffect(() => {
    if (fitted || !columns.length || !win.current.row(0)) return;
    setFitted(Object.fromEntries(columns.map((c) => [c.name, fitWidth(c.name, sampleOf(c.name))])));
  }, [tick, columns, fitted, sampleOf]);
  const setWidth = useCallback((name: string, w: number) => {
    setWidths((ws) => {
      const next = { ...ws, [name]: Math.round(w) };
      if (storeKey) local.set(storeKey, JSON.stringify(next));
      return next;
    });
  }, [storeKey]);
  const widthOf = (name: string) => widths[name] ?? fitted?.[name] ?? TABLE_COLUMN_WIDTH;

  const gridColumns = useMemo<GridColumn[]>(() => columns.map((c) => {
    const s = sort?.column === c.name ? (sort.descending ? ' ▼' : ' ▲') : '';
    const info = colInfo.get(c.name);
    return { title: `${c.name}${s}`, id: c.name, width: widths[c.name] ?? fitted?.[c.name] ?? TABLE_COLUMN_WIDTH, ...(info?.primary_key ? { icon: 'headerRowID' } : {}) };
  }), [columns, sort, colInfo, widths, fitted]);

  // A saved row's cell; a new row's key cells are always written.
  const editableColumn = useCallback((name: string) => {
    const info = colInfo.get(name);
    return canEdit && !!info && info.editable && !info.generated && !(info.primary_key && keyCellsFixed(flavor));
  }, [canEdit, colInfo, flavor]);

  /** What a grid cell shows and holds, with its pending edit, and whether it can be edited. */
  const cellAt = useCallback(([col, r]: Item) => {
    const c = columns[col];
    const at = rowAt(r);
    const info = colInfo.get(c.name);
    let text: string;
    // What the in-place editor starts from: the value, or nothing for NULL.
    let raw: string | null = null;
    let state: 'new' | 'changed' | 'deleted' | 'null' | 'default' | 'plain' = 'plain';
    let cell: Cell | undefined;
    let editable = false;
    let original: string | null = null;
    if (at.kind === 'insert') {
      const v = at.values[c.name];
      text = v === undefined ? '(default)' : v === null ? 'NULL' : v;
      raw = v ?? null;
      state = v === undefined ? 'default' : 'new';
      editable = !!info && info.editable && !info.generated;
    } else {
      cell = at.row?.[col];
      if (!at.row) text = '';
      else {
        const pending = at.key ? edits.editedValue(at.key, c.name) : undefined;
        text = pending !== undefined ? (pending === null ? 'NULL' : pending) : cellText(cell);
        original = cellValue(cell);
        raw = pending !== undefined ? pending : original;
        if (at.key && edits.isDeleted(at.key)) state = 'deleted';
        else if (pending !== undefined) state = 'changed';
        else if (cell?.kind === 'null') state = 'null';
        editable = !!at.key && editableColumn(c.name) && state !== 'deleted';
      }
    }
    const target = editTarget(at, c.name, raw, original);
    return { text, raw, state, cell, editable, target, editor: info ? cellEditor(info) : ({ kind: 'text' } as const) };
  }, [columns, rowAt, colInfo, edits, editableColumn]);

  const getCellContent = useCallback((item: Item): GridCell => {
    const { text, raw, state, cell, editable, editor, target } = cellAt(item);
    // Only text and numbers edit in the grid's own text box; the other types take their typed editor.
    const overlay = editable && editor.kind === 'text' && !isCut(cell);
    const failed = isFailedRow(rowAt(item[1]));
    const themeOverride = failed ? { bgCell: 'rgba(229, 83, 75, 0.32)', borderColor: 'rgba(229, 83, 75, 0.9)' }
      : state === 'new' ? { bgCell: 'rgba(46, 160, 67, 0.18)' }
      : state === 'changed' ? { bgCell: 'rgba(210, 153, 34, 0.22)' }
      : state === 'deleted' ? { bgCell: 'rgba(229, 83, 75, 0.2)', textDark: '#a0a0a0' }
      : state === 'null' || state === 'default' ? { textDark: '#6b7280' } : undefined;
    return {
      kind: GridCellKind.Text,
      data: raw ?? '',
      displayData: state === 'deleted' ? `✕ ${text}` : text,
      allowOverlay: overlay,
      readonly: !overlay,
      contentAlign: columns[item[0]].numeric ? 'right' : 'left',
      themeOverride,
      // The grid's editor keeps the cell it opened on: its commit names the row by this.
      target,
    } as TargetedCell;
  // tick: a page arrived, draw again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cellAt, columns, tick, isFailedRow, rowAt]);

  /**
   * Puts a committed value into the edits after checking it; answers why it
   * was not kept, if it was not: no value from an editor goes without a word.
   */
  const commitValue = useCallback((t: EditTarget, value: string | null): string | null => {
    const info = colInfo.get(t.column);
    if (info) {
      const problem = checkValue(info, value);
      if (problem) return problem;
    }
    const problem = editProblem(edits, t);
    if (!problem) {
      setEdits((b) => withEdit(b, t, value));
      // A fitted column grows to show the value typed; a width the user set stays.
      if (value != null) {
        setFitted((f) => {
          const w = fitWidth(t.column, [value]);
          return f && w > (f[t.column] ?? 0) ? { ...f, [t.column]: w } : f;
        });
      }
    }
    return problem;
  }, [colInfo, edits]);

  /** Puts a value into a cell of the grid as it is now (a flip or Set NULL). */
  const setCell = useCallback((r: number, column: string, value: string | null): string | null => {
    const col = columns.findIndex((c) => c.name === column);
    if (col < 0) return 'This column is no longer shown.';
    return commitValue(cellAt([col, r]).target, value);
  }, [columns, cellAt, commitValue]);

  const onCellEdited = useCallback((_item: Item, v: EditableGridCell) => {
    if (v.kind !== GridCellKind.Text) return;
    // The row the editor opened on, carried by the cell it was given; never the cell at that place
    // now, which the key that closed the editor (Enter moves down) or a reload may have changed.
    const target = (v as TargetedCell).target;
    if (!target) {
      setMessage('The edited cell was not named, so the value was not kept.');
      return;
    }
    // An editor closed without a change (Enter on a NULL cell, say) is no edit.
    if (v.data === (target.from ?? '')) return;
    setMessage(commitValue(target, v.data));
  }, [commitValue]);

  const openViewer = useCallback(([col, r]: Item) => {
    const c = columns[col];
    if (!c) return;
    const at = rowAt(r);
    if (at.kind === 'insert') {
      const info = colInfo.get(c.name);
      const v = at.values[c.name];
      setViewer({ row: r, column: c.name, key: null, insertId: at.id, cell: v == null ? { kind: 'null' } : { kind: 'text', value: v }, editable: !!info?.editable, target: cellAt([col, r]).target });
      return;
    }
    if (!at.row) return;
    const pending = at.key ? edits.editedValue(at.key, c.name) : undefined;
    const cell: Cell | undefined = pending === undefined ? at.row[col] : pending === null ? { kind: 'null' } : { kind: 'text', value: pending };
    setViewer({ row: r, column: c.name, key: at.key, insertId: null, cell, editable: !!at.key && editableColumn(c.name) && !edits.isDeleted(at.key), target: cellAt([col, r]).target,
      locked: lockedReason(readOnly, !!at.key?.length, structure, object.kind === 'table') });
  }, [columns, rowAt, colInfo, edits, editableColumn, cellAt, readOnly, structure, object.kind]);

  // Keys typed between a cell's text box being asked for and its having the
  // focus reach the grid, which drops them while its editor opens (longer on a
  // busy machine, and on first use, when the editor is loaded): they are held
  // here and put into the box once it has the focus.
  const typeAhead = useRef<TypeAhead | null>(null);
  const expectBox = useCallback((opener: string | null = null) => {
    // A key typed on the cell may have come first: what it began is kept.
    if (typeAhead.current) return;
    const ahead: TypeAhead = { text: opener ?? '', commit: null, opener };
    typeAhead.current = ahead;
    window.setTimeout(() => {
      if (typeAhead.current !== ahead) return;
      typeAhead.current = null;
      if (ahead.text) setMessage(`The typed text "${ahead.text}" was not kept: the cell's editor did not open.`);
    }, 5000);
  }, []);
  const openBox = useRef<OpenBox | null>(null);
  const peekAhead = useCallback(() => (typeAhead.current ? { ...typeAhead.current } : null), []);
  const takeAhead = useCallback(() => {
    const ahead = typeAhead.current;
    typeAhead.current = null;
    return ahead;
  }, []);
  // One editor component for the tab's life: a new one while a box is open would open it afresh.
  const provideEditor = useMemo(() => {
    const editor = heldKeysBox({ peek: peekAhead, take: takeAhead, open: openBox });
    return (cell: GridCell) => (cell.kind === GridCellKind.Text ? { editor } : undefined);
  }, [peekAhead, takeAhead]) as ProvideEditorCallback<GridCell>;
  const holdKeys = (e: React.KeyboardEvent) => {
    const el = e.target as HTMLElement;
    // Keys of the box itself (its events pass here too), or of any other field.
    if (el.closest('.gdg-growing-entry') || el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return;
    // The box is open but the grid took the focus back (the end of a double click can): the key is the box's.
    const box = openBox.current;
    if (box && (printable(e) || ['Backspace', 'Enter', 'Tab', 'Escape'].includes(e.key))) {
      if (e.key === 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      box.key(e.key, e.shiftKey);
      return;
    }
    const ahead = typeAhead.current;
    if (!ahead) {
      // A key typed on a cell opens its text box with that key; the keys after it may come before the box.
      const cur = selection.current?.cell;
      if (cur && printable(e)) {
        const at = cellAt(cur);
        if (at.editable && at.editor.kind === 'text' && !isCut(at.cell)) expectBox(e.key);
      }
      return;
    }
    if (e.key === 'Escape') {
      typeAhead.current = null;
      return;
    }
    if (printable(e)) ahead.text += e.key;
    else if (e.key === 'Backspace') ahead.text = ahead.text.slice(0, -1);
    else if (e.key === 'Enter' || e.key === 'Tab') ahead.commit = e.key;
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const gridRef = useRef<DataEditorRef>(null);
  // When a column's width last changed by the mouse.
  const resizedAt = useRef(-Infinity);
  // Whether the grid's last input was the mouse, and the cell its last click landed on.
  const pointer = useRef(false);
  const clicked = useRef<Item | null>(null);
  // The cell of the grid's last click, kept across presses (a double click is two on one cell).
  const lastClick = useRef<Item | null>(null);
  // The browser's count of the presses of the last click (2 for the second of a double click).
  const presses = useRef(0);
  /** A double click or Enter on a cell: text and numbers are left to the grid's own box. */
  const activate = (item: Item) => {
    const c = columns[item[0]];
    if (!c) return;
    const at = cellAt(item);
    if (at.editable && at.editor.kind === 'text' && !isCut(at.cell)) return;
    if (at.editable && at.editor.kind === 'toggle') setMessage(setCell(item[1], c.name, toggledBool(at.raw)));
    else openViewer(item);
  };

  const current = selection.current?.cell;
  const selectedRows = (): number[] => {
    const rows = selection.rows.toArray();
    if (rows.length) return rows;
    const range = selection.current?.range;
    if (range) return Array.from({ length: range.height }, (_v, i) => range.y + i);
    return [];
  };

  const addRow = () => {
    setEdits((b) => b.addInsert());
    setMessage(null);
  };

  const toggleDelete = () => {
    const rows = selectedRows();
    if (!rows.length) {
      setMessage('Select the rows to delete first.');
      return;
    }
    let b = edits;
    let skipped = 0;
    for (const r of rows) {
      const at = rowAt(r);
      if (at.kind === 'insert') b = b.removeInsert(at.id);
      else if (at.key) b = b.isDeleted(at.key) ? b.undelete(at.key) : b.delete(at.key, at.row ? readValues(columns, at.row) : []);
      else skipped++;
    }
    setEdits(b);
    setSelection({ columns: CompactSelection.empty(), rows: CompactSelection.empty() });
    setMessage(skipped ? `${skipped} rows are not loaded or cannot be named by their key.` : null);
  };

  const setNull = () => {
    if (!current) return;
    const [col, r] = current;
    const c = columns[col];
    const at = rowAt(r);
    if (!c || !(at.kind === 'insert' ? colInfo.get(c.name)?.editable : at.key && editableColumn(c.name))) {
      setMessage('This cell cannot be edited.');
      return;
    }
    setMessage(setCell(r, c.name, null));
  };

  const previewSql = async () => {
    setFailure(null);
    try {
      setPreview(await invoke<string>('preview_changes', { sessionId, object, changes: edits.changes(), fullRow }));
    } catch (e) {
      setFailure(asReply(e));
    }
  };

  const save = async (confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (edits.isEmpty || saving) return;
    setSaving(true);
    setFailure(null);
    setFailedRow(null);
    setMessage(null);
    const changes = edits.changes();
    const changeRows = edits.changeRows();
    try {
      const a = await invoke<ApplyAnswer>('apply_changes', {
        sessionId, object, changes, fullRow, ...(confirmation ? { confirmation } : {}),
      });
      if (a.status === 'needs_confirmation') {
        setConfirmReq(a.request);
        return;
      }
      const v = a.value;
      setEdits(EditBuffer.empty());
      setPreview(null);
      setMessage(`Saved: ${v.inserted} inserted, ${v.updated} updated, ${v.deleted} deleted (${v.duration_ms} ms).`);
      setGeneration((g) => g + 1);
    } catch (e) {
      // The edits stay as they were, to be corrected and saved again.
      const reply = asReply(e);
      setFailure(reply);
      // Among many pending edits, the row whose statement was refused is marked and brought into view.
      const at = failedChangeIndex(reply, changes.length);
      const row = at == null ? null : changeRows[at];
      setFailedRow(row ?? null);
      const r = row ? placeOf(row) : null;
      if (r != null) {
        setSelection({ columns: CompactSelection.empty(), rows: CompactSelection.fromSingleSelection(r) });
        gridRef.current?.scrollTo(0, r);
      }
    } finally {
      setSaving(false);
    }
  };

  // Ctrl+S saves the edits of the visible table.
  useSaveKey(visible, save);

  const { ask, dialog: askDialog } = useAsk();
  const discard = async () => {
    if (edits.isEmpty) return;
    const request = {
      title: `Discard ${editSummary(edits).replace(/ not saved$/, '')}?`,
      reasons: ['The edits not saved are thrown away; the rows in the database stay as they are.'],
      require_typed_name: null, destructive: true, connection_name: '', environment: 'Local' as const,
    };
    if (!(await ask(request, 'Discard'))) return;
    setEdits(EditBuffer.empty());
    setFailure(null);
    setFailedRow(null);
  };

  const applyFilter = (f: GridFilter) => {
    setFilter(f);
    setDraft(f);
  };
  const setCond = (i: number, c: Partial<FilterCondition>) =>
    setDraft((d) => ({ ...d, conditions: d.conditions.map((x, j) => (j === i ? { ...x, ...c } : x)) }));

  const noKey = structure && object.kind === 'table' && !structure.row_identity.length;
  const status = countError ? `Rows not counted: ${countError}` : countLabel(count, isFiltered(filter));
  return (
    <div className="table-data">
      <div className="toolbar" role="toolbar" aria-label="Table data">
        <button data-testid="table-reload" aria-label="Reload" onClick={reload} title="Read the rows and the count again"><Icon name="refresh" /><span className="label-narrow-hide"> Reload</span></button>
        <button data-testid="table-add-row" disabled={!canEdit} onClick={addRow} title="Add a new row (saved with Save)" aria-label="Row"><Icon name="plus" /><span className="label-narrow-hide"> Row</span></button>
        <button data-testid="table-delete-rows" disabled={!canEdit} onClick={toggleDelete} title="Mark the selected rows for deletion, or unmark them">Delete rows</button>
        <button data-testid="table-set-null" disabled={!canEdit || !current} onClick={setNull} title="Set the selected cell to NULL">Set NULL</button>
        <button data-testid="table-view-cell" disabled={!current} onClick={() => current && openViewer(current)} title="Show the whole value of the selected cell">View cell</button>
        <span className="spacer" />
        {!edits.isEmpty && <span className="pending" data-testid="table-pending">{editSummary(edits)}</span>}
        <button data-testid="table-discard" disabled={edits.isEmpty} onClick={() => void discard()}>Discard</button>
        <button data-testid="table-preview" disabled={edits.isEmpty} onClick={() => void previewSql()}>Preview SQL</button>
        <button className="primary" data-testid="table-save" disabled={edits.isEmpty || saving} onClick={() => void save()} title="Save the edits (Ctrl+S)">
          {saving ? 'Saving…' : 'Save'}
        </button>
      </div>
      <form className="filter-bar" data-testid="filter-bar" onSubmit={(e) => { e.preventDefault(); applyFilter(draft); }}>
        <label className="free-filter">
          <span className="muted">WHERE</span>
          <input data-testid="filter-free" value={draft.filter} placeholder="a condition, such as qty > 10"
            onChange={(e) => setDraft({ ...draft, filter: e.target.value })} />
        </label>
        {draft.conditions.map((c, i) => (
          <span key={i} className="condition" data-testid="filter-condition">
            <select aria-label="Column" data-testid="condition-column" value={c.column} onChange={(e) => setCond(i, { column: e.target.value })}>
              {columns.map((col) => <option key={col.name} value={col.name}>{col.name}</option>)}
            </select>
            <select aria-label="Test" data-testid="condition-op" value={c.op} onChange={(e) => setCond(i, { op: e.target.value as FilterOp })}>
              {FILTER_OPS.map((o) => <option key={o.op} value={o.op}>{o.label}</option>)}
            </select>
            {takesValue(c.op) && <input aria-label="Value" data-testid="condition-value" value={c.value} onChange={(e) => setCond(i, { value: e.target.value })} />}
            <button type="button" aria-label="Remove the condition" onClick={() => setDraft((d) => ({ ...d, conditions: d.conditions.filter((_x, j) => j !== i) }))}>
              <Icon name="close" />
            </button>
          </span>
        ))}
        <button type="button" data-testid="filter-add" disabled={!columns.length}
          onClick={() => setDraft((d) => ({ ...d, conditions: [...d.conditions, { column: columns[0].name, op: 'eq', value: '' }] }))}>+ Condition</button>
        {draft.conditions.length > 1 && (
          <label className="check"><input type="checkbox" checked={draft.match_any} onChange={(e) => setDraft({ ...draft, match_any: e.target.checked })} /> any</label>
        )}
        <button type="submit" data-testid="filter-apply">Apply</button>
        <label className="inline sort-pick">
          <span className="muted">Sort</span>
          <select aria-label="Sort by" data-testid="sort-column" value={sort?.column ?? ''}
            onChange={(e) => setSort(e.target.value ? { column: e.target.value, descending: sort?.descending ?? false } : null)}>
            <option value="">unsorted</option>
            {columns.map((c) => <option key={c.name} value={c.name}>{c.name}</option>)}
          </select>
          <select aria-label="Sort direction" data-testid="sort-direction" disabled={!sort} value={sort?.descending ? 'desc' : 'asc'}
            onChange={(e) => sort && setSort({ ...sort, descending: e.target.value === 'desc' })}>
            <option value="asc">ascending</option><option value="desc">descending</option>
          </select>
        </label>
        <button type="button" data-testid="filter-clear" disabled={!isFiltered(filter) && !isFiltered(draft)} onClick={() => applyFilter(emptyFilter())}>Clear</button>
      </form>
      {noKey && (
        <div className="muted note-line" data-testid="table-no-key">
          {structure!.full_row_key.length ? (
            <label className="check">
              <input type="checkbox" data-testid="table-full-row" checked={fullRow} onChange={(e) => setFullRow(e.target.checked)} />
              This table has no primary or unique key. Edit anyway, naming each row by all its comparable columns.
            </label>
          ) : 'This table has no primary or unique key, so its rows cannot be edited safely.'}
        </div>
      )}
      {readOnly && <div className="muted note-line">This connection is read-only: the rows cannot be edited.</div>}
      {structError && <ErrorBox error={structError} />}
      {failure && <ErrorBox error={failure} />}
      <div className="grid-wrap" data-testid="table-grid"
        onMouseDownCapture={(e) => {
          pointer.current = true;
          presses.current = e.detail;
          clicked.current = null;
          typeAhead.current = null;
          // The grid takes the focus only on the next frame, late on a busy machine: the keys typed
          // at once after a click would go to what had it before (the tree the table was opened from).
          // Not for the text box, whose events pass here too but which lies outside.
          if (e.currentTarget.contains(e.target as Node)) gridRef.current?.focus();
        }}
        onKeyDownCapture={(e) => { pointer.current = false; holdKeys(e); }}
        // Both clicks must have landed on one cell (a click elsewhere, the text box's included, forgets it).
        // A double click on a column's edge is the grid's own: it fits the column through onColumnResize.
        onDoubleClick={() => { if (clicked.current) activate(clicked.current); }}
        data-widths={columns.map((c) => widthOf(c.name)).join(',')}
        data-failed-row={failedRow ? placeOf(failedRow) ?? 'not-held' : undefined}
        data-rows={total} data-held={win.current.heldRows} data-loading={loading > 0 ? 'yes' : 'no'} data-editable={canEdit ? 'yes' : 'no'}>
        {columns.length > 0 && (
          <DataEditor
            ref={gridRef}
            columns={gridColumns}
            rows={total}
            getCellContent={getCellContent}
            onVisibleRegionChanged={onVisible}
            onCellEdited={onCellEdited}
            provideEditor={provideEditor}
            onCellClicked={(cell, e) => {
              clicked.current = cell;
              const before = lastClick.current;
              lastClick.current = cell;
              // A double click as the browser counted the presses, when they were made: the grid's own
              // count times its handlers, which on a busy machine run long after the presses (a double
              // click then opened nothing), and takes two clicks on two cells for one.
              if (presses.current < 2 || !before || before[0] !== cell[0] || before[1] !== cell[1]) e.preventDefault();
            }}
            // A click only selects, also on the selected cell: with the grid's default (a second click
            // opens the box), click then Enter (meant to open it) closed the box at once and moved
            // down, so the text typed next went into the row below. Only a double click opens it;
            // the grid's second click is its way in, refused above for all but the second of a double click.
            cellActivationBehavior="second-click"
            onCellActivated={(cell) => {
              const at = cellAt(cell);
              // The grid opens its text box next.
              if (at.editable && at.editor.kind === 'text' && !isCut(at.cell)) expectBox();
              // The mouse's activation counts any two quick clicks as a double click, so it
              // could flip a boolean twice; the browser's own double click acts for the mouse.
              if (!pointer.current) activate(cell);
            }}
            onDelete={() => {
              // With whole rows selected, Delete marks them for deletion; otherwise it clears the cells.
              if (!selection.rows.length) return true;
              toggleDelete();
              return false;
            }}
            onHeaderClicked={(col, e) => {
              // A click on a column's edge, or the second of a double click there that fitted the
              // column (its edge has moved from under the pointer since), resizes; it does not sort.
              const nearEdge = e.localEventX <= EDGE_PX || e.localEventX >= e.bounds.width - EDGE_PX;
              if (nearEdge || performance.now() - resizedAt.current < 600) return;
              const c = columns[col];
              if (c) setSort((s) => nextSort(s, c.name));
            }}
            onColumnResize={(c, w) => { resizedAt.current = performance.now(); setWidth(String(c.id), w); }}
            minColumnWidth={48}
            gridSelection={selection}
            onGridSelectionChange={setSelection}
            rowMarkers="both"
            rowMarkerWidth={MARKER_WIDTH}
            rowHeight={24}
            headerHeight={28}
            width="100%"
            height="100%"
            theme={gridTheme(settings?.theme)}
            getCellsForSelection
          />
        )}
      </div>
      <div className="status-line" data-testid="table-status">
        <span data-testid="table-count">{status}</span>
        {message && <span className="info-line" data-testid="table-message" role="status">{message}</span>}
        {sort && <span>Sorted by {sort.column} {sort.descending ? 'descending' : 'ascending'}</span>}
        {loading > 0 && <span className="muted">Loading…</span>}
      </div>
      {preview != null && (
        <Modal label="The SQL of the edits" className="wide" testid="preview-dialog" onCancel={() => setPreview(null)}>
          <h2>SQL to be run</h2>
          <pre className="sql-preview" data-testid="preview-sql">{preview}</pre>
          <div className="buttons">
            <button onClick={() => void navigator.clipboard?.writeText(preview).catch(() => {})}>Copy</button>
            <button data-autofocus onClick={() => setPreview(null)}>Close</button>
            <button className="primary" data-testid="preview-save" onClick={() => { setPreview(null); void save(); }}>Save</button>
          </div>
        </Modal>
      )}
      {askDialog}
      <ConfirmAgain request={confirmReq} okLabel="Save" onClose={() => setConfirmReq(null)}
        onConfirmed={(c) => void save(c)} onRefused={() => setMessage('Nothing was saved.')} />
      {viewer && (
        <CellViewer sessionId={sessionId} object={object} viewer={viewer} info={colInfo.get(viewer.column) ?? null}
          onClose={() => setViewer(null)}
          onSet={(value) => {
            // The row the viewer opened on, whatever the grid holds at its place now.
            const problem = commitValue(viewer.target, value);
            if (!problem) setViewer(null);
            return problem;
          }} />
      )}
    </div>
  );
}

// ---------------------------------------------------------------- text box

/**
 * The grid's text box, taking the keys typed before it had the focus: they
 * replace the selected text as they would have, and an Enter or Tab among
 * them commits at once.
 */
function heldKeysBox({ peek, take, open }: BoxLink): ProvideEditorComponent<GridCell> {
  return function HeldKeysBox({ value, onChange, onFinishedEditing, isHighlighted, validatedSelection }) {
    const cell = value as TextCell;
    const host = useRef<HTMLDivElement>(null);
    // The box's text is kept here and committed from here, so that what is
    // committed is what the box shows.
    // Keys typed before the box was drawn are its first text: in place of the
    // value the box selects, or after the key that opened it.
    // The keys held so far are read as the box is first drawn; the holding
    // goes on until the box can take keys itself (its effects have run, the
    // entry's focus and selection among them), and what came since is typed then.
    const [ahead] = useState(peek);
    // A box the grid opened from the key typed on the cell starts with that key; one opened by a
    // double click (its old value selected) dropped it, so it is among the held keys.
    const held = ahead && ahead.opener != null && !isHighlighted ? ahead.text.slice(ahead.opener.length) : ahead?.text ?? '';
    const first = held ? (isHighlighted ? held : cell.data + held) : cell.data;
    const [text, setText] = useState(first);
    const current = useRef(first);
    const put = (data: string) => {
      current.current = data;
      // At once, caret at the end: the next key may come before the box is drawn again.
      const box = host.current?.querySelector('textarea');
      if (box && box.value !== data) {
        box.value = data;
        box.setSelectionRange(data.length, data.length);
      }
      setText(data);
      onChange({ ...cell, data });
    };
    const commit = (key: 'Enter' | 'Tab', back = false) =>
      onFinishedEditing({ ...cell, data: current.current }, key === 'Tab' ? [back ? -1 : 1, 0] : [0, 1]);
    useEffect(() => {
      const me: OpenBox = {
        key(key, shift) {
          const box = host.current?.querySelector('textarea');
          if (!box) return;
          box.focus();
          if (key === 'Enter' || key === 'Tab') {
            commit(key, shift);
            return;
          }
          const from = box.selectionStart ?? box.value.length;
          const to = box.selectionEnd ?? from;
          const v = box.value;
          const next = key === 'Backspace' ? (from === to ? v.slice(0, Math.max(0, from - 1)) + v.slice(to) : v.slice(0, from) + v.slice(to)) : v.slice(0, from) + key + v.slice(to);
          put(next);
        },
      };
      open.current = me;
      return () => { if (open.current === me) open.current = null; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);
    useEffect(() => {
      if (held) onChange({ ...cell, data: first });
      const rest = take();
      if (ahead?.commit) {
        commit(ahead.commit);
        return;
      }
      if (rest) {
        for (const ch of rest.text.slice(ahead?.text.length ?? 0)) open.current?.key(ch, false);
        if (rest.commit) open.current?.key(rest.commit, false);
      }
    // eslint-disable-next-line react-hooks/exhaustive-deps
    }, []);
    return (
      <div ref={host}>
        {/* No autofocus: the entry takes the focus, and selects, in its effect, just before the held keys
            are typed; a key reaching it before would be typed there and then selected over. */}
        <TextCellEntry highlight={isHighlighted && !held} disabled={cell.readonly === true} altNewline
          value={text} validatedSelection={validatedSelection} onChange={(e) => put(e.target.value)}
          onKeyDown={(e) => {
            if ((e.key === 'Enter' && !e.shiftKey) || e.key === 'Tab') {
              e.preventDefault();
              e.stopPropagation();
              commit(e.key === 'Tab' ? 'Tab' : 'Enter', e.shiftKey);
            }
          }} />
      </div>
    );
  };
}

// ---------------------------------------------------------------- cell viewer


function CellViewer({ sessionId, object, viewer, info, onClose, onSet }: {
  sessionId: string; object: ObjectRef; viewer: Viewer; info: TableStructure['columns'][number] | null;
  onClose(): void; onSet(value: string | null): string | null;
}) {
  const [cell, setCell] = useState<Cell | undefined>(viewer.cell);
  const [error, setError] = useState<ErrorReply | null>(null);
  const klass = info ? valueClass(info) : 'text';
  const editor = info ? cellEditor(info) : null;
  const [mode, setMode] = useState<'text' | 'json' | 'hex'>(klass === 'json' ? 'json' : viewer.cell?.kind === 'binary' ? 'hex' : 'text');
  const initial = cellValue(viewer.cell);
  const [text, setText] = useState(initial ?? '');
  const [isNull, setIsNull] = useState(viewer.cell?.kind === 'null');
  const [problem, setProblem] = useState<string | null>(null);
  const [savePath, setSavePath] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);

  // A value cut short in the page is read whole (up to the viewer's limit).
  useEffect(() => {
    if (!viewer.key || !isCut(viewer.cell)) return;
    invoke<Cell>('cell_value', { sessionId, object, key: viewer.key, column: viewer.column }).then((c) => {
      setCell(c);
      setText(cellValue(c) ?? '');
    }, (e) => setError(asReply(e)));
  }, [sessionId, object, viewer]);

  const saveToFile = async (path: string) => {
    if (!viewer.key) return;
    setError(null);
    try {
      const n = await invoke<number>('save_cell', { sessionId, object, key: viewer.key, column: viewer.column, path });
      setSaved(`Wrote ${n.toLocaleString('en-US')} bytes to ${path}.`);
      setSavePath(null);
    } catch (e) {
      setError(asReply(e));
    }
  };

  // The window asks with its file dialog; serve mode has none, so the path is typed.
  const chooseFile = async () => {
    if (!transport.window) {
      setSavePath('');
      return;
    }
    try {
      const ext = cell?.kind === 'binary' ? 'bin' : klass === 'json' ? 'json' : 'txt';
      const path = await shellOp<string | null>('dialog:save', { title: 'Save the value to a file', defaultPath: `${viewer.column}.${ext}` });
      if (path) await saveToFile(path);
    } catch (e) {
      setError(asReply(e));
    }
  };

  const editing = viewer.editable && klass !== 'binary' && !(cell && isCut(cell));
  const shown = cell?.kind === 'binary' ? (mode === 'hex' ? hexRows(cell.head_hex) : cellText(cell)) : mode === 'json' ? prettyJson(text) : text;
  const cut = cell && isCut(cell);
  return (
    <Modal label={`Value of ${viewer.column}`} className="wide" testid="cell-viewer" onCancel={onClose}>
      <form onSubmit={(e) => { e.preventDefault(); if (editing) setProblem(onSet(isNull ? null : mode === 'json' ? prettyJson(text) : text)); }}>
        <h2>{viewer.column} <span className="muted">{info?.data_type}</span></h2>
        <div className="result-tabs">
          {(['text', 'json', 'hex'] as const).filter((m) => m !== 'hex' || cell?.kind === 'binary').map((m) => (
            <button type="button" key={m} className={mode === m ? 'on' : ''} data-testid={`viewer-mode-${m}`} onClick={() => setMode(m)}>
              {m === 'text' ? 'Text' : m === 'json' ? 'JSON' : 'Hex'}
            </button>
          ))}
        </div>
        {cut && <p className="muted" data-testid="viewer-cut">The value is longer than what is shown; save it to a file for all of it.</p>}
        {!editing && viewer.locked && <p className="muted" data-testid="viewer-locked">{viewer.locked}</p>}
        {editing ? (
          <>
            {klass === 'bool' && !isNull ? (
              <select data-autofocus data-testid="viewer-bool" value={/^(true|t|1|yes)$/i.test(text) ? 'true' : 'false'} onChange={(e) => setText(e.target.value)}>
                <option value="true">true</option><option value="false">false</option>
              </select>
            ) : editor?.kind === 'enum' && !isNull ? (
              <select data-autofocus data-testid="viewer-enum" value={text} onChange={(e) => setText(e.target.value)}>
                {!editor.labels.includes(text) && <option value={text}>{text}</option>}
                {editor.labels.map((l) => <option key={l} value={l}>{l}</option>)}
              </select>
            ) : editor?.kind === 'temporal' && !isNull ? (
              <span className="temporal-edit">
                <input data-autofocus data-testid="viewer-input" className="wide-input" value={text} placeholder="2024-05-31 13:45:00" spellCheck={false}
                  onChange={(e) => setText(e.target.value)} />
                {editor.picker && (
                  <input type={editor.picker} step={editor.picker === 'date' ? undefined : 1} aria-label="Pick" data-testid="viewer-picker"
                    value={toPicker(editor.picker, text)}
                    onChange={(e) => e.target.value && setText(fromPicker(editor.picker!, e.target.value, editor.zoned ? zoneOf(text) ?? localZone() : undefined))} />
                )}
              </span>
            ) : (
              <textarea data-autofocus data-testid="viewer-text" className="viewer-text" disabled={isNull} value={isNull ? '' : mode === 'json' ? shown : text}
                onChange={(e) => setText(e.target.value)} rows={12} spellCheck={false} />
            )}
            <label className="check">
              <input type="checkbox" data-testid="viewer-null" checked={isNull} disabled={info?.nullable === false} onChange={(e) => setIsNull(e.target.checked)} /> NULL
            </label>
          </>
        ) : (
          <pre className="viewer-text" data-testid="viewer-value">{cell?.kind === 'null' ? 'NULL' : shown}</pre>
        )}
        {problem && <p className="error-text" data-testid="viewer-problem">{problem}</p>}
        {saved && <p className="info-line" data-testid="viewer-saved">{saved}</p>}
        {error && <ErrorBox error={error} />}
        {savePath != null && (
          <label className="field">
            <span>Full path of the file to write</span>
            <input data-testid="viewer-path" value={savePath} placeholder="/home/me/value.bin" onChange={(e) => setSavePath(e.target.value)} />
          </label>
        )}
        <div className="buttons">
          {viewer.key && (savePath == null
            ? <button type="button" data-testid="viewer-save-file" onClick={() => void chooseFile()}>Save to file…</button>
            : <button type="button" data-testid="viewer-write" disabled={savePath.trim() === ''} onClick={() => void saveToFile(savePath)}>Write the file</button>)}
          <button type="button" onClick={() => void navigator.clipboard?.writeText(shown).catch(() => {})}>Copy</button>
          <button type="button" onClick={onClose}>Close</button>
          {editing && <button type="submit" className="primary" data-testid="viewer-set">Set value</button>}
        </div>
      </form>
    </Modal>
  );
}

// ---------------------------------------------------------------- structure

function StructureTab({ sessionId, object, structure, error, onReload, onSchemaChange, readOnly, tableActions }: Props & {
  structure: TableStructure | null; error: ErrorReply | null; onReload(): void;
}) {
  const [triggers, setTriggers] = useState<string[] | null>(null);
  useEffect(() => {
    invoke<{ kind: string; name: string }[]>('list_children', { sessionId, parent: object }).then(
      (list) => setTriggers(list.filter((n) => n.kind === 'trigger').map((n) => n.name)),
      () => setTriggers(null),
    );
  }, [sessionId, object, structure]);
  if (error) return <div className="structure"><ErrorBox error={error} /></div>;
  if (!structure) return <div className="structure muted">Loading…</div>;
  const isTable = object.kind === 'table';
  const change = (s: SchemaSeed) => onSchemaChange(s);
  const can = isTable && !readOnly;
  const checks = structure.constraints.filter((c) => c.kind === 'check');
  const keys = structure.constraints.filter((c) => c.kind !== 'check');
  return (
    <div className="structure" data-testid="structure">
      <div className="toolbar" role="toolbar" aria-label="Structure">
        <button onClick={onReload} data-testid="structure-reload" aria-label="Reload" title="Read the structure again"><Icon name="refresh" /></button>
        {can && (
          <>
            {/* "Add" is said once by the icon; each button keeps the whole name for readers. */}
            <button data-testid="add-column" aria-label="Add column" title="Add a column" onClick={() => change({ op: 'add_column' })}><Icon name="plus" /> Column</button>
            <button data-testid="add-index" aria-label="Add index" title="Add an index" onClick={() => change({ op: 'create_index' })}><Icon name="plus" /> Index</button>
            <button data-testid="add-foreign-key" aria-label="Add foreign key" title="Add a foreign key" onClick={() => change({ op: 'add_foreign_key' })}><Icon name="plus" /> Foreign key</button>
            <button data-testid="add-unique" aria-label="Add unique" title="Add a unique constraint" onClick={() => change({ op: 'add_unique' })}><Icon name="plus" /> Unique</button>
            <button data-testid="add-check" aria-label="Add check" title="Add a check constraint" onClick={() => change({ op: 'add_check' })}><Icon name="plus" /> Check</button>
            <span className="spacer" />
            <button data-testid="rename-table" onClick={() => change({ op: 'rename_table' })}>Rename</button>
            {tableActions?.duplicate.available !== false && <button data-testid="duplicate-table" onClick={() => change({ op: 'duplicate_table' })}>Duplicate</button>}
            {tableActions?.truncate.available !== false && <button data-testid="truncate-table" onClick={() => change({ op: 'truncate_table' })}>Truncate</button>}
            {tableActions?.empty.available !== false && <button data-testid="empty-table" onClick={() => change({ op: 'empty_table' })}>Empty</button>}
            <button className="danger" data-testid="drop-table" onClick={() => change({ op: 'drop_table' })}>Drop</button>
          </>
        )}
      </div>
      <div className="structure-body">
        <p className="muted">
          {structure.row_estimate != null && `≈${structure.row_estimate.toLocaleString('en-US')} rows`}
          {structure.size && ` · ${(structure.size.total_bytes / 1024).toFixed(0)} kB in total`}
          {structure.comment && ` · ${structure.comment}`}
        </p>
        <h3>Columns</h3>
        <table className="struct-table" data-testid="structure-columns">
          <thead><tr><th>Name</th><th>Type</th><th>Null</th><th>Default</th><th>Key</th><th>Comment</th>{can && <th />}</tr></thead>
          <tbody>
            {structure.columns.map((c) => (
              <tr key={c.name} data-testid="structure-column" data-name={c.name}>
                <td>{c.name}</td>
                <td>{c.data_type}</td>
                <td>{c.nullable ? 'yes' : 'no'}</td>
                <td className="default" title={c.default ?? undefined}>{c.default ?? ''}</td>
                <td className="key" data-testid="structure-key">{[c.primary_key && 'PK', c.identity && 'identity', c.generated && 'generated'].filter(Boolean).join(', ')}</td>
                <td>{c.comment ?? ''}</td>
                {can && (
                  <td className="row-actions">
                    <button onClick={() => change({ op: 'rename_column', column: c.name })}>Rename</button>
                    <button onClick={() => change({ op: 'alter_column', column: c.name, dataType: c.data_type, nullable: c.nullable, default: c.default })}>Alter</button>
                    <button className="danger" onClick={() => change({ op: 'drop_column', column: c.name })}>Drop</button>
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </table>
        <h3>Keys and constraints</h3>
        <List empty="None" items={keys.map((k) => ({ id: k.name, text: `${k.name} · ${k.kind.replace('_', ' ')} · ${k.definition}`,
          drop: can ? () => change({ op: 'drop_constraint', name: k.name, kind: k.kind, keyColumns: keyColumnsOf(k, structure) }) : undefined }))} testid="structure-constraint" />
        <h3>Indexes</h3>
        <List empty="None" items={structure.indexes.map((i) => {
          // The index of a key constraint goes with the constraint: the server refuses to drop it alone.
          const owner = constraintOfIndex(i.name, keys);
          return { id: i.name, text: `${i.name}${i.unique ? ' · unique' : ''}${i.primary ? ' · primary' : ''}${owner ? ` · of the constraint ${owner}` : ''} · ${i.definition}`,
            drop: can && !i.primary && !owner ? () => change({ op: 'drop_index', name: i.name }) : undefined };
        })} testid="structure-index" />
        <h3>Foreign keys</h3>
        <List empty="None" items={structure.foreign_keys.map((f) => ({
          id: f.name,
          text: `${f.name} · (${f.columns.join(', ')}) → ${f.target.name}(${f.target_columns.join(', ')})${f.on_delete ? ` on delete ${f.on_delete}` : ''}${f.on_update ? ` on update ${f.on_update}` : ''}`,
          drop: can ? () => change({ op: 'drop_constraint', name: f.name, kind: 'foreign_key' }) : undefined,
        }))} testid="structure-fk" />
        <h3>Checks</h3>
        <List empty="None" items={checks.map((k) => ({ id: k.name, text: `${k.name} · ${k.definition}`, drop: can ? () => change({ op: 'drop_constraint', name: k.name, kind: 'check' }) : undefined }))} testid="structure-check" />
        <h3>Triggers</h3>
        <List empty={triggers == null ? 'Not listed for this engine' : 'None'} items={(triggers ?? []).map((t) => ({ id: t, text: t }))} testid="structure-trigger" />
      </div>
    </div>
  );
}

// The columns of a primary or unique key: those of the index the server made for it, else the
// columns marked as the primary key.
function keyColumnsOf(k: TableStructure['constraints'][number], structure: TableStructure): string[] | undefined {
  if (k.kind !== 'primary_key' && k.kind !== 'unique') return undefined;
  const index = structure.indexes.find((i) => i.name === k.name);
  if (index?.columns.length) return index.columns;
  return k.kind === 'primary_key' ? structure.columns.filter((c) => c.primary_key).map((c) => c.name) : undefined;
}

function List({ items, empty, testid }: { items: { id: string; text: string; drop?: () => void }[]; empty: string; testid: string }) {
  if (!items.length) return <p className="muted">{empty}</p>;
  return (
    <ul className="struct-list">
      {items.map((i) => (
        <li key={i.id} data-testid={testid}>
          <code>{i.text}</code>
          {i.drop && <button className="danger" onClick={i.drop}>Drop</button>}
        </li>
      ))}
    </ul>
  );
}

// ---------------------------------------------------------------- definition

function DdlTab({ sessionId, object, reloadToken }: { sessionId: string; object: ObjectRef; reloadToken: number }) {
  const [ddl, setDdl] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    invoke<string>('table_ddl', { sessionId, object }).then((t) => { setDdl(t); setError(null); }, (e) => setError(asReply(e)));
  }, [sessionId, object, reloadToken]);
  useEffect(() => {
    if (ddl == null || !host.current) return;
    const view = new EditorView({
      parent: host.current,
      state: EditorState.create({ doc: ddl, extensions: [lineNumbers(), sql(), EditorState.readOnly.of(true), EditorView.editable.of(false), EditorView.theme({}, { dark: true })] }),
    });
    return () => view.destroy();
  }, [ddl]);
  return (
    <div className="ddl" data-testid="ddl">
      <div className="toolbar" role="toolbar" aria-label="Definition">
        <button data-testid="ddl-copy" disabled={ddl == null} onClick={() => void navigator.clipboard.writeText(ddl ?? '').then(() => setCopied('Copied.'), () => setCopied('The clipboard is not available here.'))}>
          <Icon name="copy" /> Copy
        </button>
        {copied && <span className="muted">{copied}</span>}
      </div>
      {error && <ErrorBox error={error} />}
      <div className="ddl-text" data-testid="ddl-text" ref={host} />
    </div>
  );
}
