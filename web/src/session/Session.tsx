import { CSSProperties, RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import {
  ConfirmationRequest, FetchMoreAnswer, ObjectRef, RunSqlAnswer, SessionOpened, TxState,
} from '../api/api';
import { CommandError, ErrorReply, invoke, invokeText } from '../api/invoke';
import { pageThrough } from './pagingLogic';
import { ResultGrid } from '../ui/ResultGrid';
import { splitStatements, Span } from './splitter';
import { MonitorDialog } from '../monitor/Monitor';
import {
  cancelInForce, completionSchema, engineTools, EngineTool, outcomeStatement, RanText, reasonStatements, ResultState, resultSummary, runTransactions, scriptRollbackNote, shortVersion, ShownOutcome, shownOutcome,
} from './sessionLogic';
import { RowStore } from '../ui/rowStore';

/** A fetch_more answer with its rows packed. */
type PackedPage = Omit<FetchMoreAnswer, 'rows'> & { rows: RowStore };
const readPage = (text: string): PackedPage => RowStore.fromAnswer<FetchMoreAnswer>(text);
import { CompletionSchema, RunMode, SqlEditor, SqlEditorHandle } from './SqlEditor';
import { AssistantPanel } from './AssistantPanel';
import { PlanView, QueryPlan } from './PlanView';
import {
  errorRange, lineColumn, outcomeLabel, positionStyle, statementTarget, statusLine,
} from './sqlScript';
import { Summary } from './Summary';
import { Confirm, ConfirmAgain } from '../ui/Confirm';
import { ErrorBox } from '../ui/ErrorBox';
import { isConnectionLost, TX_STILL_OPEN } from '../ui/errorLogic';
import { docName, isUnsaved, SavedTable, TabDoc, unkeptText } from '../ui/layoutLogic';
import { useSettings } from '../ui/settings';
import { Icon, Splitter, storedSize, storeSize, useSaveKey } from '../ui/ui';
import {
  ConflictDialog, FileDialog, HistoryDialog, replyOf, SavedScript, saveNewScript, ScriptsDialog, SnippetsDialog,
} from '../workspace/Workspace';
import { Snippet } from '../workspace/workspaceLogic';
import { saveNotice } from '../jobs/transferLogic';
import { Explorer, TABLE_KINDS, useSchemaModels } from '../explorer/Explorer';
import { TableView } from '../table/TableView';
import { SchemaChangeDialog } from '../schema/SchemaChange';
import { SchemaChange, SchemaSeed } from '../schema/schemaLogic';
import { KeyBrowser } from '../keys/KeyBrowser';
import { DocumentBrowser } from '../documents/Documents';
import { UsersDialog } from '../users/Users';
import { ExportDialog } from '../jobs/Transfer';

const DEFAULT_PAGE = 100;
const FETCH_ALL_PAGE = 5000;

const asReply = (e: unknown): ErrorReply => (e instanceof CommandError ? e.reply : toReply(String(e)));
const toReply = (message: string): ErrorReply => ({ kind: 'internal', code: null, message, detail: null, hint: null, action: null, position: null });

/** True when the back end has no handler for a command yet. */
const notBuilt = (e: unknown) => e instanceof CommandError && e.reply.kind === 'unsupported' && /not available in this build/.test(e.reply.message);

// Whether the back end serves its statement analysis; until it does, the editor's own splitter gives the bounds.
let analysisServed: boolean | null = null;
async function statementSpans(sql: string, flavor: string): Promise<Span[]> {
  if (analysisServed !== false) {
    try {
      const list = await invoke<{ from: number; to: number }[]>('analyze_sql', { sql, flavor });
      analysisServed = true;
      return list.map((s) => ({ from: s.from, to: s.to }));
    } catch (e) {
      if (notBuilt(e)) analysisServed = false;
    }
  }
  return splitStatements(sql, flavor);
}

/** `edits`: a table tab of the session holds grid edits not saved. */
export interface SessionStatus { tx: TxState; running: boolean; edits: boolean }

/**
 * What the page asks of a tab as it closes, read from the editor itself: the
 * editor reports its text only after a pause in typing.
 */
export interface SessionHandle {
  text(): string;
  /** The text was neither run nor saved (nor is it a closed tab's text the tab opened with, unchanged). */
  unkept(): boolean;
}

interface Props {
  opened: SessionOpened;
  closedNotice: string | null;
  visible: boolean;
  initialText: string;
  initialDoc: TabDoc | null;
  onTextChange(text: string): void;
  /** The tables open in tabs of their own at the last run, opened again. */
  initialTables: SavedTable[];
  onTablesChange(tables: SavedTable[]): void;
  /** Where the text was loaded from or saved to, and whether it changed since. */
  onDocChange(doc: TabDoc | null, unsaved: boolean): void;
  onStatus(s: SessionStatus): void;
  onReopened(o: SessionOpened): void;
  /** Said under the editor as the tab opens (where its text came from). */
  initialMessage?: string | null;
  /** The initial text is kept elsewhere (a closed tab's, kept again if this one closes with it unchanged). */
  initialTextKept?: boolean;
  /** Given the tab's handle once it is drawn, and null as it goes. */
  onHandle?(h: SessionHandle | null): void;
}

type WsDialog = null | 'monitor' | 'users' | 'history' | 'scripts' | 'snippets' | 'open-file' | 'save-file' | 'conflict';

/** A tab of the work area beside the query editor: one table or view, or the key browser. */
type WorkView = { id: string; kind: 'table'; object: ObjectRef } | { id: string; kind: 'keys' } | { id: string; kind: 'documents'; object: ObjectRef | null };
const sameObject = (a: ObjectRef, b: ObjectRef) =>
  a.kind === b.kind && a.database === b.database && (a.schema ?? null) === (b.schema ?? null) && a.name === b.name && (a.parent ?? null) === (b.parent ?? null);
const viewLabel = (v: WorkView) => (v.kind === 'keys' ? 'Keys' : v.object ? v.object.name : 'Documents');

const DOCUMENT_KIND_WORDS = { table: 'collection' };
// Document stores whose own word for what holds the items is "table".
const TABLE_NAMED_STORES = new Set(['dynamodb']);

const TOOL_ICONS: Record<EngineTool['id'], string> = { monitor: 'monitor', users: 'users', keys: 'key', documents: 'document' };

/** A toolbar button whose label gives way to its icon where the query view is narrow; the name stays for readers and tests. */
function ToolButton({ testid, icon, label, title, onClick, disabled, pressed }: {
  testid: string; icon: string; label: string; title: string; onClick(): void; disabled?: boolean; pressed?: boolean;
}) {
  return (
    <button data-testid={testid} aria-label={label} aria-pressed={pressed} disabled={disabled} onClick={onClick} title={title}>
      <Icon name={icon} /><span className="label-narrow-hide"> {label}</span>
    </button>
  );
}
/**
 * True while the bar's buttons with their labels would not fit on one row (an engine with several tools
 * in a wide window too): they are shown by their icons then. The width the labels need is measured
 * while they show.
 */
function useCompactBar(bar: RefObject<HTMLDivElement>): boolean {
  const [compact, setCompact] = useState(false);
  const needed = useRef(0);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => {
      if (el.clientWidth === 0) return;
      if (!el.classList.contains('compact')) {
        const style = getComputedStyle(el);
        const kids = Array.from(el.children) as HTMLElement[];
        // The document's name takes what is left, down to nothing: it needs no room of its own.
        const widths = kids.filter((k) => !k.classList.contains('doc-name')).reduce((w, k) => w + k.offsetWidth, 0);
        needed.current = widths + (parseFloat(style.columnGap) || 0) * Math.max(0, kids.length - 1)
          + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      }
      setCompact(el.clientWidth < needed.current);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, [bar]);
  return compact;
}

// A graph's documents are the nodes of a label and the relationships of a type.
const GRAPH_KIND_WORDS = { table: 'label', view: 'relationship type' };

export function SessionView({
  opened: openedIn, closedNotice, visible, initialText, initialDoc, initialTables, onTextChange, onTablesChange, onDocChange, onStatus, onReopened, initialMessage = null, initialTextKept = false, onHandle,
}: Props) {
  const settings = useSettings();
  const pageSize = settings?.page_size ?? DEFAULT_PAGE;
  const [doc, setDoc] = useState<TabDoc | null>(initialDoc);
  const [text, setText] = useState(initialText);
  const [dialog, setDialog] = useState<WsDialog>(null);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [opened, setOpened] = useState(openedIn);
  const sessionId = opened.session_id;
  const flavor = opened.flavor;
  const editor = useRef<SqlEditorHandle>(null);
  const [running, setRunning] = useState(false);
  const [results, setResults] = useState<ResultState | null>(null);
  const [active, setActive] = useState<number | 'summary'>(0);
  const [fetching, setFetching] = useState<null | 'page' | 'all'>(null);
  const stopFetch = useRef(false);
  // Counts runs and reconnects: a page that arrives for an earlier result is not shown.
  const runGeneration = useRef(0);
  const paging = useRef<Promise<void> | null>(null);
  const [tx, setTx] = useState<TxState>('auto');
  // Whether the last run's state is the server's word or follows the statements' words.
  const [txFrom, setTxFrom] = useState<'server' | 'statements'>('server');
  // The state a run starts from, read when its answer comes.
  const txBefore = useRef<TxState>('auto');
  txBefore.current = tx;
  const [failure, setFailure] = useState<ErrorReply | null>(null);
  const [assistant, setAssistant] = useState(false);
  const [lost, setLost] = useState<ErrorReply | null>(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [message, setMessage] = useState<string | null>(initialMessage);
  // The editor's whole text when the last run was sent: what ran of it is in the history.
  const [ranDoc, setRanDoc] = useState<string | null>(null);
  const [keptText] = useState(initialTextKept ? initialText : null);
  const latest = useRef({ text, ranDoc, keptText, doc });
  latest.current = { text, ranDoc, keptText, doc };
  const [confirmReq, setConfirmReq] = useState<{ request: ConfirmationRequest; ran: RanText } | null>(null);
  const [schema, setSchema] = useState<CompletionSchema | null>(null);
  const [refreshToken, setRefreshToken] = useState(0);
  const wsBar = useRef<HTMLDivElement>(null);
  const wsCompact = useCompactBar(wsBar);
  const [explorerWidth, setExplorerWidth] = useState(() => storedSize('explorer', 240));
  const [editorHeight, setEditorHeight] = useState(() => storedSize('editor', 220));
  const models = useSchemaModels(sessionId);
  const [closingView, setClosingView] = useState<string | null>(null);
  const [views, setViews] = useState<WorkView[]>(() => [
    ...(openedIn.keys ? [{ id: 'keys', kind: 'keys' } as WorkView] : []),
    ...initialTables.map((object, i): WorkView => ({ id: `r${i}`, kind: 'table', object })),
  ]);
  // The open tables go into the saved layout as they change.
  const tablesChanged = useRef(onTablesChange);
  tablesChanged.current = onTablesChange;
  const firstViews = useRef(true);
  useEffect(() => {
    if (firstViews.current) {
      firstViews.current = false;
      return;
    }
    tablesChanged.current(views.flatMap((v) => (v.kind === 'table' && TABLE_KINDS.has(v.object.kind)
      ? [{ kind: v.object.kind as SavedTable['kind'], database: v.object.database, schema: v.object.schema ?? null, name: v.object.name }] : [])));
  }, [views]);
  const [view, setView] = useState<string>(() => (openedIn.keys ? 'keys' : 'query'));
  const [dirtyViews, setDirtyViews] = useState<Record<string, boolean>>({});
  const [schemaEdit, setSchemaEdit] = useState<{ table: ObjectRef; seed: SchemaSeed } | null>(null);
  const [tableReload, setTableReload] = useState(0);
  // The last schema change's outcome, shown over every tab of the work area.
  const [workNote, setWorkNote] = useState<string | null>(null);
  // The statement whose result is being exported.
  const [exporting, setExporting] = useState<string | null>(null);
  const closed = closedNotice != null;
  const readOnly = opened.connection.config.read_only || opened.server.read_only;

  const edits = Object.values(dirtyViews).some(Boolean);
  useEffect(() => { onStatus({ tx, running, edits }); }, [tx, running, edits, onStatus]);

  const handleTo = useRef(onHandle);
  handleTo.current = onHandle;
  useEffect(() => {
    const now = () => editor.current?.text() ?? latest.current.text;
    handleTo.current?.({ text: now, unkept: () => unkeptText(now(), latest.current) });
    return () => handleTo.current?.(null);
  }, []);

  // Completion: the current database's tables and columns, read again with every refresh of the tree.
  useEffect(() => {
    let live = true;
    const db = opened.server.database ?? '';
    models.get(db, null).catch(() => models.get('', null)).then(
      (m) => live && setSchema(completionSchema(m, flavor)),
      () => live && setSchema(null),
    );
    return () => { live = false; };
  }, [models, flavor, opened.server.database, refreshToken]);

  // Key counts the key browser read after the tree was loaded: the explorer shows these until it reloads.
  const [keyCounts, setKeyCounts] = useState<Record<string, number>>({});
  const refresh = () => {
    models.clear();
    setKeyCounts({});
    setRefreshToken((t) => t + 1);
  };

  // On a document engine the explorer's tables are collections: they open in the document browser.
  const hasDocuments = openedIn.documents != null;
  const openTable = useCallback((object: ObjectRef) => {
    const kind = hasDocuments ? 'documents' : 'table';
    setViews((vs) => {
      const found = vs.find((v) => v.kind === kind && v.object && sameObject(v.object, object));
      if (found) {
        setView(found.id);
        return vs;
      }
      const id = `t${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
      setView(id);
      return [...vs, { id, kind, object }];
    });
  }, [hasDocuments]);
  const openDocuments = () => {
    setViews((vs) => (vs.some((v) => v.id === 'documents') ? vs : [...vs, { id: 'documents', kind: 'documents', object: null }]));
    setView('documents');
  };
  const openKeys = () => {
    setViews((vs) => (vs.some((v) => v.kind === 'keys') ? vs : [...vs, { id: 'keys', kind: 'keys' }]));
    setView('keys');
  };
  const closeView = (id: string, asked = false) => {
    if (dirtyViews[id] && !asked) {
      setClosingView(id);
      return;
    }
    setViews((vs) => vs.filter((v) => v.id !== id));
    setDirtyViews((d) => { const n = { ...d }; delete n[id]; return n; });
    setView((cur) => (cur === id ? 'query' : cur));
  };
  const closingOne = views.find((v) => v.id === closingView);
  const closingLabel = closingOne ? viewLabel(closingOne) : 'The table';
  const markDirty = useCallback((id: string, dirty: boolean) => {
    setDirtyViews((d) => (!!d[id] === dirty ? d : { ...d, [id]: dirty }));
  }, []);
  const schemaApplied = (msg: string, change: SchemaChange) => {
    setSchemaEdit(null);
    setMessage(msg);
    setWorkNote(msg);
    refresh();
    setTableReload((t) => t + 1);
    const t = change.table;
    if (change.op === 'drop_table') {
      setViews((vs) => vs.filter((v) => !(v.kind === 'table' && sameObject(v.object, t))));
      setView((cur) => (views.some((v) => v.id === cur && v.kind === 'table' && sameObject(v.object, t)) ? 'query' : cur));
    } else if (change.op === 'rename_table') {
      setViews((vs) => vs.map((v) => (v.kind === 'table' && sameObject(v.object, t) ? { ...v, object: { ...v.object, name: change.new_name } } : v)));
    } else if (change.op === 'create_table' || change.op === 'duplicate_table') {
      openTable({ kind: 'table', database: t.database, schema: t.schema, name: change.op === 'create_table' ? t.name : change.new_name });
    }
  };

  const noteError = useCallback((e: ErrorReply) => {
    if (isConnectionLost(e)) setLost(e);
    else setFailure(e);
  }, []);

  // True from the moment a run is sent until its answer is in: key presses meanwhile send nothing.
  const inFlight = useRef(false);
  // The run in flight, for its cancel: a cancel is kept in force until this run has answered.
  const runToken = useRef<object | null>(null);
  const exec = useCallback(async (ran: RanText, confirmation?: { acknowledged: boolean; typed_name: string | null }) => {
    if (inFlight.current) return;
    inFlight.current = true;
    const token = {};
    runToken.current = token;
    setRunning(true);
    setFailure(null);
    setMessage(null);
    // A newer statement closes the result being paged: stop paging and let the
    // request in flight land before the statement is sent.
    stopFetch.current = true;
    if (paging.current) await paging.current;
    runGeneration.current += 1;
    editor.current?.markError(null);
    editor.current?.flash({ from: ran.offset, to: ran.offset + ran.sql.length });
    // Counted as run from the moment it is sent: closing the tab meanwhile asks about the run, not the text.
    const ranBefore = latest.current.ranDoc;
    setRanDoc(ran.doc);
    try {
      const answer = await invoke<RunSqlAnswer>('run_sql', { sessionId, sql: ran.sql, ...(confirmation ? { confirmation } : {}) });
      if (answer.status === 'needs_confirmation') {
        setRanDoc(ranBefore);
        setConfirmReq({ request: answer.request, ran });
        return;
      }
      const v = answer.value;
      setTx(v.tx);
      setTxFrom(v.tx_from ?? 'server');
      const statements = splitStatements(ran.sql, flavor);
      const txs = runTransactions(v.outcomes.map((o) => ({ text: outcomeStatement(ran, o), failed: !!o.error })), flavor,
        txBefore.current !== 'auto', v.tx !== 'auto', v.rolled_back_from ?? null);
      const firstError = v.outcomes.findIndex((o) => o.error);
      const rolledBackNote = firstError >= 0 && v.rolled_back ? scriptRollbackNote(v.rolled_back_from ?? null, v.outcomes[firstError].index) : null;
      setResults({ outcomes: v.outcomes.map(shownOutcome), skipped: v.skipped, duration: v.duration_ms, ran, statements, stale: false, ...txs, rolledBackNote });
      const lastResult = v.outcomes.map((o) => !!o.result?.columns.length).lastIndexOf(true);
      const many = v.outcomes.length + v.skipped > 1;
      setActive(firstError >= 0 ? firstError : lastResult >= 0 ? lastResult : many ? 'summary' : 0);
      if (firstError >= 0) {
        const o = v.outcomes[firstError];
        if (isConnectionLost(o.error!)) setLost(o.error!);
        else if (o.error!.kind !== 'cancelled') {
          editor.current?.markError(errorRange(ran.sql, ran.offset, o.from, o.to, o.error!.position, positionStyle(flavor)));
        }
      }
    } catch (e) {
      noteError(asReply(e));
    } finally {
      inFlight.current = false;
      if (runToken.current === token) runToken.current = null;
      setRunning(false);
    }
  }, [sessionId, flavor, noteError]);

  // Set from the key press until the run starts: the bounds are looked up first, and a
  // second key press in between must not send anything.
  const starting = useRef(false);
  const run = useCallback(async (mode: RunMode) => {
    const ed = editor.current;
    if (!ed || inFlight.current || closed || confirmReq || starting.current) return;
    starting.current = true;
    try {
      await start(ed, mode);
    } finally {
      starting.current = false;
    }
  // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [closed, confirmReq, flavor, exec]);

  const start = async (ed: SqlEditorHandle, mode: RunMode) => {
    ed.closeCompletion();
    const doc = ed.text();
    if (mode === 'script') {
      if (doc.trim() === '') return;
      void exec({ sql: doc, offset: 0, doc, mode });
      return;
    }
    const sel = ed.selection();
    const hasSelection = sel.to > sel.from && doc.slice(sel.from, sel.to).trim() !== '';
    const spans = hasSelection ? [] : await statementSpans(doc, flavor);
    const target = statementTarget(doc, spans, sel.from, sel.to, flavor);
    if (!target) {
      setMessage('There is no statement at the caret. Put the caret on a statement, select what to run, or run the whole script with Ctrl+Shift+Enter.');
      return;
    }
    void exec({ ...target, doc, mode });
  };

  // The plan of the statement at the caret (or the selection), shown below the editor.
  const [plan, setPlan] = useState<QueryPlan | null>(null);
  const explain = async () => {
    const ed = editor.current;
    if (!ed || inFlight.current || closed) return;
    const doc = ed.text();
    const sel = ed.selection();
    const hasSelection = sel.to > sel.from && doc.slice(sel.from, sel.to).trim() !== '';
    const target = statementTarget(doc, hasSelection ? [] : await statementSpans(doc, flavor), sel.from, sel.to, flavor);
    if (!target) return setMessage('There is no statement at the caret to explain.');
    setFailure(null);
    setPlan(null);
    try {
      setPlan(await invoke<QueryPlan>('explain', { sessionId, sql: target.sql, analyze: false }));
    } catch (e) {
      noteError(asReply(e));
    }
  };

  // The run whose cancel is being kept in force: a second press adds nothing.
  const cancelling = useRef<object | null>(null);
  const cancel = useCallback(async () => {
    const token = runToken.current;
    if (!token || cancelling.current === token) return;
    cancelling.current = token;
    try {
      // The run and its cancel are separate requests: the cancel may come first.
      await cancelInForce(async () => (await invoke<boolean>('cancel_query', { sessionId })) === true,
        () => runToken.current === token, (ms) => new Promise((done) => setTimeout(done, ms)));
    } catch (e) {
      noteError(asReply(e));
    } finally {
      if (cancelling.current === token) cancelling.current = null;
    }
  }, [sessionId, noteError]);

  // Escape cancels a running statement wherever the focus is in this tab. The listener stays in
  // while the tab is shown and reads the run when the key comes: one added once the run had been
  // drawn would miss a press that came between Cancel being enabled and the listener going in.
  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && inFlight.current && !document.querySelector('.modal-back')) void cancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [visible, cancel]);

  const txAction = async (action: 'begin' | 'commit' | 'rollback') => {
    setFailure(null);
    try {
      const next = await invoke<TxState>('transaction', { sessionId, action });
      setTx(next);
      // The results on screen ran inside the transaction just ended: a rollback undid them.
      if (next === 'auto') {
        setResults((r) => (r && r.openFrom != null ? {
          ...r, openFrom: null, undone: action === 'rollback' ? r.undone.map((u, i) => u || i >= r.openFrom!) : r.undone,
        } : r));
      }
    } catch (e) {
      const reply = asReply(e);
      noteError(reply);
      // A refused Commit or Rollback ends the transaction unless the server still holds it.
      if (action !== 'begin') setTx(reply.action === TX_STILL_OPEN ? 'open' : 'auto');
    }
  };

  const reconnect = async () => {
    setReconnecting(true);
    try {
      const o = await invoke<SessionOpened>('reconnect', { sessionId, connectionId: opened.connection.id });
      runGeneration.current += 1;
      setOpened(o);
      setLost(null);
      setFailure(null);
      setTx('auto');
      setResults((r) => r && { ...r, stale: true });
      onReopened(o);
      setMessage('Reconnected. Any open transaction of the old connection was lost.');
    } catch (e) {
      setLost(asReply(e));
    } finally {
      setReconnecting(false);
    }
  };

  const showPage = useCallback((index: number, page: PackedPage) => {
    setResults((r) => {
      if (!r) return r;
      const outcomes = r.outcomes.map((o, i) =>
        i === index && o.result ? { ...o, can_fetch_more: page.has_more, result: {
          ...o.result, rows: o.result.rows.concat(page.rows), has_more: page.has_more, paged_ms: (o.result.paged_ms ?? 0) + page.duration_ms,
        } } : o);
      return { ...r, outcomes };
    });
  }, []);

  // Paging in progress is tracked so that a new run waits for its request in
  // flight: a fetch_more that reached the session after the new statement
  // would take the new result's rows.
  const track = useCallback((work: Promise<void>) => {
    const settled = work.catch(() => undefined);
    paging.current = settled;
    void settled.then(() => { if (paging.current === settled) paging.current = null; });
    return work;
  }, []);

  const fetchMore = useCallback(async (index: number) => {
    setFetching('page');
    const generation = runGeneration.current;
    try {
      await track((async () => {
        const page = readPage(await invokeText('fetch_more', { sessionId, limit: pageSize }));
        if (runGeneration.current === generation) showPage(index, page);
      })());
    } catch (e) {
      if (runGeneration.current === generation) {
        noteError(asReply(e));
        setResults((r) => r && { ...r, outcomes: r.outcomes.map((o, i) => (i === index ? { ...o, can_fetch_more: false } : o)) });
      }
    } finally {
      setFetching(null);
    }
  }, [sessionId, showPage, track, noteError, pageSize]);

  const fetchAll = async (index: number) => {
    setFetching('all');
    stopFetch.current = false;
    const generation = runGeneration.current;
    try {
      await track(pageThrough({
        request: () => invokeText('fetch_more', { sessionId, limit: FETCH_ALL_PAGE }),
        read: readPage,
        current: () => runGeneration.current === generation,
        stopped: () => stopFetch.current,
        apply: (page) => showPage(index, page),
      }));
    } catch (e) {
      noteError(asReply(e));
    } finally {
      setFetching(null);
    }
  };

  const onEditorChange = useCallback((text: string) => {
    setText(text);
    onTextChange(text);
    setResults((r) => {
      if (!r || r.stale) return r;
      // A result no longer belongs to the editor once the text that ran has changed.
      return text.slice(r.ran.offset, r.ran.offset + r.ran.sql.length) === r.ran.sql ? r : { ...r, stale: true };
    });
  }, [onTextChange]);

  // ---- workspace: scripts, files, snippets, format

  const unsaved = isUnsaved(doc, text);
  const docChanged = useRef(onDocChange);
  docChanged.current = onDocChange;
  useEffect(() => { docChanged.current(doc, unsaved); }, [doc, unsaved]);

  useEffect(() => {
    invoke<Snippet[]>('list_snippets').then(setSnippets, (e) => noteError(asReply(e)));
  }, [noteError]);

  /** Puts new text in the editor, known as `next`'s text. */
  const load = (t: string, next: TabDoc | null) => {
    editor.current?.setText(t);
    setText(t);
    onTextChange(t);
    setDoc(next);
    editor.current?.focus();
  };

  const save = async (force = false) => {
    const t = editor.current?.text() ?? text;
    setFailure(null);
    if (!doc) {
      setDialog('scripts');
      return;
    }
    let notice: string | null = null;
    try {
      if (doc.kind === 'script') {
        await invoke('update_script_sql', force ? { id: doc.id, sql: t } : { id: doc.id, sql: t, base: doc.base });
      } else {
        notice = saveNotice(await invoke<unknown>('write_sql_file', { path: doc.path, contents: t }));
      }
      setDoc({ ...doc, base: t });
      setText(t);
      setMessage(`Saved ${doc.kind === 'script' ? 'the script' : ''} "${docName(doc)}".${notice ? ` ${notice}` : ''}`);
    } catch (e) {
      const r = replyOf(e);
      if (r.code === 'script_conflict') setDialog('conflict');
      else noteError(r);
    }
  };

  const answerConflict = async (a: 'overwrite' | 'copy' | 'reload' | 'cancel') => {
    setDialog(null);
    if (!doc || doc.kind !== 'script' || a === 'cancel') return;
    try {
      if (a === 'overwrite') await save(true);
      else if (a === 'copy') {
        const s = await saveNewScript(`${doc.name} (copy)`, editor.current?.text() ?? text, opened.connection.id);
        setDoc({ kind: 'script', id: s.id, name: s.name, base: s.sql });
        setMessage(`Saved as the new script "${s.name}".`);
      } else {
        const s = (await invoke<SavedScript[]>('list_scripts')).find((x) => x.id === doc.id);
        if (s) load(s.sql, { kind: 'script', id: s.id, name: s.name, base: s.sql });
        else setMessage('The script no longer exists.');
      }
    } catch (e) {
      noteError(asReply(e));
    }
  };

  const format = async () => {
    const ed = editor.current;
    if (!ed) return;
    const sel = ed.selection();
    const whole = sel.to <= sel.from;
    const src = whole ? ed.text() : ed.text().slice(sel.from, sel.to);
    try {
      const out = await invoke<string>('format_sql', { sql: src, flavor });
      if (whole) ed.setText(out);
      else ed.replaceSelection(out);
    } catch (e) {
      noteError(asReply(e));
    }
  };

  // Ctrl+S saves the visible tab's text wherever the focus is in it; a table tab saves its own edits.
  useSaveKey(visible && view === 'query', save);

  const outcome = results && active !== 'summary' ? results.outcomes[active] : undefined;
  const errorAt = (o: ShownOutcome) => {
    if (!results || o.error?.position == null) return null;
    const r = errorRange(results.ran.sql, results.ran.offset, o.from, o.to, o.error.position, positionStyle(flavor));
    return lineColumn(results.ran.doc, r.from);
  };
  const envClass = `env-frame-${opened.connection.environment}`;
  return (
    <div className={`session ${envClass}`}>
      <div className="explorer-pane" style={{ width: explorerWidth }}>
        <Explorer sessionId={sessionId} closed={closed || !!lost} models={models} refreshToken={refreshToken} onRefresh={refresh}
          onInsert={(s) => { setView('query'); editor.current?.append(s); }} onMessage={setMessage}
          onOpenTable={openTable} onSchemaChange={(table, seed) => setSchemaEdit({ table, seed })}
          kindWords={(opened.documents as { language?: string } | undefined)?.language === 'Cypher' ? GRAPH_KIND_WORDS
            : opened.documents != null && !TABLE_NAMED_STORES.has(opened.server.engine) ? DOCUMENT_KIND_WORDS : undefined} keyspace={opened.keys != null} keyCounts={keyCounts} />
      </div>
      <Splitter direction="row" onDrag={(d) => setExplorerWidth((w) => { const n = Math.max(140, Math.min(600, w + d)); storeSize('explorer', n); return n; })} />
      <div className="work">
        {(closedNotice || lost) && (
          <div className="notice lost" data-testid="session-lost" role="alert">
            <span>
              {lost ? 'The connection to the server was lost.' : closedNotice}
              {lost && <span className="muted"> {lost.message}</span>}
            </span>
            <button className="primary" data-testid="reconnect" disabled={reconnecting} onClick={() => void reconnect()}>
              {reconnecting ? 'Reconnecting…' : 'Reconnect'}
            </button>
          </div>
        )}
        {views.length > 0 && (
          <div className="view-tabs" role="tablist" aria-label="Work area">
            <button role="tab" aria-selected={view === 'query'} className={view === 'query' ? 'on' : ''} data-testid="view-query" onClick={() => setView('query')}>Query</button>
            {views.map((v) => (
              <span key={v.id} className={`view-tab${view === v.id ? ' on' : ''}`}>
                <button role="tab" aria-selected={view === v.id} data-testid="view-tab" data-name={viewLabel(v)} onClick={() => setView(v.id)}>
                  {viewLabel(v)}{dirtyViews[v.id] && <span className="unsaved" aria-label="unsaved changes"> ●</span>}
                </button>
                <button className="tab-close" aria-label={`Close ${viewLabel(v)}`} data-testid="view-close" onClick={() => closeView(v.id)}><Icon name="close" /></button>
              </span>
            ))}
            {workNote && <span className="info-line work-note" data-testid="work-note" role="status">{workNote}</span>}
          </div>
        )}
        {views.map((v) => (
          <div key={v.id} className="object-view" hidden={view !== v.id}>
            {v.kind === 'table' ? (
              <TableView sessionId={sessionId} object={v.object} flavor={flavor} readOnly={readOnly} visible={visible && view === v.id}
                tableActions={opened.table_actions} reloadToken={tableReload} onDirty={(d) => markDirty(v.id, d)}
                widthKey={JSON.stringify([opened.connection.id, v.object.database, v.object.schema ?? null, v.object.name])}
                onSchemaChange={(seed) => setSchemaEdit({ table: v.object, seed })} />
            ) : v.kind === 'documents' ? (
              <DocumentBrowser sessionId={sessionId} object={v.object} profile={opened.documents} database={opened.server.database ?? ''}
                readOnly={readOnly} engine={opened.server.engine} visible={visible && view === v.id}
                onToEditor={(t) => { setView('query'); editor.current?.append(t); }} />
            ) : (
              <KeyBrowser sessionId={sessionId} keyspace={opened.keys ?? null} visible={visible && view === v.id}
                onCount={(database, n) => setKeyCounts((c) => (c[String(database)] === n ? c : { ...c, [String(database)]: n }))} />
            )}
          </div>
        ))}
        <div className="query-view" hidden={view !== 'query'} style={{ '--editor-height': `${editorHeight}px` } as CSSProperties}>
        <div className="toolbar" role="toolbar">
          <button className="primary" data-testid="run" disabled={running || closed} onClick={() => void run('statement')}
            title="Run the selection, or the statement at the caret (Ctrl+Enter)"><Icon name="play" filled /> Run</button>
          <button data-testid="run-script" disabled={running || closed} onClick={() => void run('script')} aria-label="Run script"
            title="Run every statement in the editor (Ctrl+Shift+Enter)"><Icon name="play-all" filled /><span className="label-narrow-hide"> Run script</span></button>
          <button data-testid="cancel" disabled={!running || closed} onClick={() => void cancel()} title="Cancel the running statement (Escape)">
            <Icon name="stop" filled /> Cancel
          </button>
          {opened.capabilities.explain && (
            <button data-testid="explain" disabled={running || closed} onClick={() => void explain()} aria-label="Explain"
              title="Show the server's plan of the statement at the caret"><Icon name="plan" /><span className="label-narrow-hide"> Explain</span></button>
          )}
          <span className={`tx tx-${tx}`} data-testid="tx-state"
            title={txFrom === 'statements' ? 'Followed from the statements run: the server does not report its transaction after each one.'
              : 'As the server reports it after each statement.'}>{tx === 'auto' ? 'Auto-commit' : tx === 'open' ? 'Transaction open' : 'Transaction failed'}</span>
          {opened.capabilities.transactions !== false && (
            <span className="tx-buttons">
              <button disabled={closed || tx !== 'auto'} data-testid="begin" onClick={() => void txAction('begin')}>Begin</button>
              <button disabled={closed || tx !== 'open'} data-testid="commit" onClick={() => void txAction('commit')}>Commit</button>
              <button disabled={closed || tx === 'auto'} data-testid="rollback" onClick={() => void txAction('rollback')}>Rollback</button>
            </span>
          )}
          {readOnly && <span className="badge read-only" data-testid="read-only">Read-only</span>}
          <span className="server" data-testid="server-version" title={opened.server.version}>{shortVersion(opened.server.version)}</span>
        </div>
        <div className={`toolbar ws-bar${wsCompact ? ' compact' : ''}`} ref={wsBar} role="toolbar" aria-label="Workspace">
          <ToolButton testid="open-history" icon="history" label="History" onClick={() => setDialog('history')} title="Statements run before" />
          <ToolButton testid="open-scripts" icon="script" label="Scripts" onClick={() => setDialog('scripts')} title="Saved scripts" />
          <ToolButton testid="open-snippets" icon="snippet" label="Snippets" onClick={() => setDialog('snippets')} title="Snippets inserted by their prefix" />
          <ToolButton testid="open-file" icon="open" label="Open file" onClick={() => setDialog('open-file')} title="Open a SQL file" />
          <ToolButton testid="save" icon="save" label="Save" onClick={() => void save()} title="Save the script or file (Ctrl+S)" />
          <ToolButton testid="save-file" icon="save-as" label="Save as file" onClick={() => setDialog('save-file')} title="Save the text as a SQL file" />
          <ToolButton testid="format" icon="format" label="Format" onClick={() => void format()} title="Format the selection, or the whole text" />
          <ToolButton testid="open-assistant" icon="assistant" label="Assistant" pressed={assistant} onClick={() => setAssistant((a) => !a)} title="Ask the AI assistant about this database" />
          {engineTools(opened).map((tool) => {
            const why = closed ? 'The session is closed.' : lost ? 'The connection was lost: reconnect first.' : null;
            const open = { monitor: () => setDialog('monitor'), users: () => setDialog('users'), keys: openKeys, documents: openDocuments }[tool.id];
            return (
              <ToolButton key={tool.id} testid={`open-${tool.id}`} icon={TOOL_ICONS[tool.id]} label={tool.label} disabled={!!why} onClick={open} title={why ?? tool.title} />
            );
          })}
          {doc && (
            <span className="doc-name" data-testid="doc-name" data-unsaved={unsaved ? 'yes' : 'no'} title={doc.kind === 'file' ? doc.path : `Saved script ${doc.name}`}>
              {docName(doc)}{unsaved && <span className="unsaved" aria-label="unsaved changes"> ●</span>}
            </span>
          )}
        </div>
        <div className="editor-area">
        <div className="editor-pane">
          <SqlEditor ref={editor} flavor={flavor} initial={initialText} schema={schema} onRun={(m) => void run(m)}
            onEscape={() => { if (!running) return false; void cancel(); return true; }} onChange={onEditorChange} snippets={snippets}
            keys={settings?.keymap} onAction={(a) => {
              if (a === 'run_statement') void run('statement');
              else if (a === 'run_script') void run('script');
              else if (a === 'save') void save();
              else void format();
            }} />
        </div>
        {assistant && (
          <AssistantPanel sessionId={sessionId} editorText={() => editor.current?.text() ?? ''} lastError={failure?.message ?? null}
            onInsert={(text) => editor.current?.append(text)} onClose={() => setAssistant(false)} />
        )}
        </div>
        <Splitter direction="column" testid="editor-splitter"
          onDrag={(d) => setEditorHeight((h) => { const n = Math.max(80, Math.min(window.innerHeight - 160, h + d)); storeSize('editor', n); return n; })} />
        <div className={`results${results?.stale ? ' stale' : ''}${results && active !== 'summary' && results.undone[active] ? ' rolled-back' : ''}`} data-testid="results">
          {plan && <PlanView plan={plan} onClose={() => setPlan(null)} />}
          {message && <div className="info-line" data-testid="run-message" role="status">{message}</div>}
          {failure && <ErrorBox error={failure} />}
          {running && <div className="muted">Running… <span className="key">Esc</span> cancels.</div>}
          {results && (
            <>
              {results.stale && <div className="muted stale-note" data-testid="stale">These results are from an earlier run: the editor or the connection has changed since.</div>}
              {(active === 'summary' ? results.undone.some(Boolean) : results.undone[active]) && (
                <div className="notice rolled-back" data-testid="rolled-back" role="status">
                  {active === 'summary'
                    ? 'Rolled back: the statements struck through ran in a transaction that was rolled back, so none of their changes were kept.'
                    : 'Rolled back: the transaction this statement ran in was rolled back, so none of its changes were kept.'}
                </div>
              )}
              <div className="result-tabs" role="tablist">
                {results.outcomes.length + results.skipped > 1 && (
                  <button className={active === 'summary' ? 'on' : ''} onClick={() => setActive('summary')} data-testid="summary-tab">Summary</button>
                )}
                {results.outcomes.map((o, i) => (
                  <button key={i} className={`${i === active ? 'on' : ''}${o.error ? (o.error.kind === 'cancelled' ? ' cancelled' : ' failed') : ''}${results.undone[i] ? ' rolled-back' : ''}`}
                    onClick={() => setActive(i)} data-testid="result-tab">
                    {o.error
                      ? `${o.index + 1} · ${o.error.kind === 'cancelled' ? 'Cancelled' : 'Error'}`
                      : outcomeLabel(o.index, o.result?.command, o.result && o.result.columns.length ? o.result.rows.length : null, o.result?.affected ?? null, opened.server.engine)}
                  </button>
                ))}
                <span className="muted">{results.duration} ms{results.skipped ? ` · ${results.skipped} not run` : ''}</span>
              </div>
              {active === 'summary' && <Summary results={results} />}
              {outcome?.error && <ErrorBox error={outcome.error} at={errorAt(outcome)} />}
              {outcome?.error && results.rolledBackNote && (
                <div className="info-line" data-testid="script-rolled-back" role="status">{results.rolledBackNote}</div>
              )}
              {outcome?.result && outcome.result.columns.length > 0 && (
                <>
                  <ResultGrid key={`${active}-${results.duration}-${results.ran.offset}`} columns={outcome.result.columns} rows={outcome.result.rows}
                    hasMore={outcome.can_fetch_more && outcome.result.has_more} loading={fetching != null}
                    onNeedMore={() => void fetchMore(active as number)} onCopied={setMessage}
                    onExport={closed || lost ? undefined : () => setExporting(outcomeStatement(results.ran, outcome))}
                    footer={(
                      <div className="status-line" data-testid="status-line">
                        <span data-testid="row-status">{statusLine(outcome.result.rows.length, outcome.can_fetch_more && outcome.result.has_more, outcome.result.duration_ms, outcome.result.paged_ms)}</span>
                        {outcome.can_fetch_more && outcome.result.has_more && (
                          fetching === 'all'
                            ? <button data-testid="stop-fetch" onClick={() => { stopFetch.current = true; }}>Stop fetching</button>
                            : <button data-testid="fetch-all" disabled={fetching != null || closed} onClick={() => void fetchAll(active as number)}>Fetch all</button>
                        )}
                        {fetching === 'all' && <span className="muted">Fetching…</span>}
                      </div>
                    )} />
                </>
              )}
              {outcome?.result && outcome.result.columns.length === 0 && (
                <div className="muted" data-testid="result-summary">
                  {resultSummary(outcome.result, opened.server.engine)}{results.undone[active as number] ? ' · rolled back' : ''}
                </div>
              )}
              {outcome?.result?.notices.map((n, i) => <div key={i} className="notice-line">{n}</div>)}
            </>
          )}
        </div>
        </div>
      </div>
      {exporting != null && <ExportDialog opened={opened} initialSql={exporting} onClose={() => setExporting(null)} />}
      {dialog === 'monitor' && (
        <MonitorDialog sessionId={sessionId} database={opened.server.database ?? ''} onClose={() => setDialog(null)} />
      )}
      {dialog === 'users' && (
        <UsersDialog sessionId={sessionId} model={opened.users ?? null} database={opened.server.database ?? ''} onClose={() => setDialog(null)} />
      )}
      {schemaEdit && (
        <SchemaChangeDialog sessionId={sessionId} table={schemaEdit.table} seed={schemaEdit.seed} tableActions={opened.table_actions}
          onClose={() => setSchemaEdit(null)} onApplied={schemaApplied} />
      )}
      {dialog === 'history' && (
        <HistoryDialog connectionId={opened.connection.id} onClose={() => setDialog(null)}
          onOpen={(sql) => { setDialog(null); editor.current?.append(sql); }} />
      )}
      {dialog === 'scripts' && (
        <ScriptsDialog connectionId={opened.connection.id} text={editor.current?.text() ?? text} onClose={() => setDialog(null)}
          onOpen={(sc) => { setDialog(null); load(sc.sql, { kind: 'script', id: sc.id, name: sc.name, base: sc.sql }); }}
          onSaved={(sc) => { setDialog(null); setDoc({ kind: 'script', id: sc.id, name: sc.name, base: sc.sql }); setText(sc.sql); setMessage(`Saved the script "${sc.name}".`); }}
          onDeleted={(id) => { if (doc?.kind === 'script' && doc.id === id) setDoc(null); }} />
      )}
      {dialog === 'snippets' && (
        <SnippetsDialog onChanged={setSnippets} onClose={() => setDialog(null)}
          onInsert={(body) => { setDialog(null); editor.current?.replaceSelection(body); }} />
      )}
      {(dialog === 'open-file' || dialog === 'save-file') && (
        <FileDialog mode={dialog === 'open-file' ? 'open' : 'save'} initialPath={doc?.kind === 'file' ? doc.path : ''}
          text={editor.current?.text() ?? text} onClose={() => setDialog(null)}
          onDone={(path, t, notice) => {
            setDialog(null);
            if (dialog === 'open-file') load(t, { kind: 'file', path, base: t });
            else { setDoc({ kind: 'file', path, base: t }); setText(t); setMessage(`Saved ${path}.${notice ? ` ${notice}` : ''}`); }
          }} />
      )}
      {dialog === 'conflict' && doc && <ConflictDialog doc={doc} onAnswer={(a) => void answerConflict(a)} />}
      {confirmReq && (
        <ConfirmAgain request={confirmReq.request} statements={(r) => reasonStatements(r, confirmReq.ran, flavor)} onClose={() => setConfirmReq(null)}
          onConfirmed={(c) => void exec(confirmReq.ran, c)} onRefused={() => setMessage('Nothing was run.')} />
      )}
      {closingView && (
        <Confirm okLabel="Close and lose them" onAnswer={(_, ok) => {
          const id = closingView;
          setClosingView(null);
          if (ok) closeView(id, true);
        }} request={{
          title: 'Close the table?',
          reasons: [`${closingLabel} has edits that are not saved. Closing it loses them.`],
          require_typed_name: null, destructive: true, connection_name: opened.connection.name, environment: opened.connection.environment,
        }} />
      )}
    </div>
  );
}
