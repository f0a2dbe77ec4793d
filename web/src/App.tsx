import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ConnectionList, ConnectionSummary, EngineInfo, SessionOpened, TxState } from './api/api';
import { ConnectionEditor, ConnectionSidebar, EngineMark } from './connections/Connections';
import { ClientImportDialog } from './connections/ClientImport';
import { CommandError, invoke, listen } from './api/invoke';
import { SessionHandle, SessionStatus, SessionView } from './session/Session';
import { sentences } from './session/sessionLogic';
import { isConnectionLost } from './ui/errorLogic';
import { Icon, Modal, Splitter, storedSize, storeSize } from './ui/ui';
import { flushLayoutOnLeave, layout, loadLayout, onLayoutWriteError, updateLayout } from './ui/layout';
import { SettingsDialog } from './workspace/Workspace';
import { SyncDialog } from './jobs/Sync';
import { ToolsMenu } from './jobs/Tools';
import { SyncStatus, syncLine } from './jobs/syncLogic';
import { closeOnLeave, closeSessions, rememberSessions, takeLeftSessions } from './ui/pageSessions';
import {
  CloseQuestion, closeQuestion, keepDraft, placeRestoredTab, SavedTable, savedText, scriptNameFor, TabDoc, takeDraft,
} from './ui/layoutLogic';
import { saveNewScript } from './workspace/Workspace';
import { isLight, Settings, SettingsContext } from './ui/settings';
import { prefersLight } from './ui/ResultGrid';
import { scrollToShow, tabTitle } from './ui/tabStripLogic';
import { TabTitles } from './ui/tabTitles';

interface Tab {
  opened: SessionOpened;
  closedNotice: string | null;
  /** 1 for the first open tab of a connection, 2 for the second, ... */
  number: number;
  initialText: string;
  initialDoc: TabDoc | null;
  initialTables: SavedTable[];
  unsaved: boolean;
  /** Said in the tab as it opens: its text is a closed tab's. */
  initialMessage?: string;
  /** The text it starts with is a closed tab's, kept again if it closes unchanged. */
  fromDraft?: boolean;
  /** What connecting warned about (TLS, a folder others can write): shown above the tab while it is in front, until dismissed. */
  warning?: string | null;
}

function describe(e: unknown): string {
  if (e instanceof CommandError) return sentences(e.reply.message, e.reply.hint && `Hint: ${e.reply.hint}`, e.reply.action);
  return String(e);
}

// Each tab's text is kept with it in the workspace layout, so that a restart
// opens it again; a closed tab's text is kept with its connection, and the next
// tab of the connection starts with it.
const setDrafts = (connectionId: string, texts: string[]) => updateLayout((l) => {
  if (texts.length) l.drafts[connectionId] = texts;
  else delete l.drafts[connectionId];
});

/** The page follows the settings: theme and the editor's font. */
function applyLook(s: Settings) {
  const root = document.documentElement;
  root.dataset.theme = isLight(s.theme, prefersLight()) ? 'light' : 'dark';
  root.style.setProperty('--editor-font', `'${s.editor_font_family.replace(/'/g, '')}', var(--mono)`);
  root.style.setProperty('--editor-size', `${s.editor_font_size}px`);
  root.style.setProperty('--editor-line-height', String(s.editor_line_height / 100));
  root.dataset.ligatures = s.editor_ligatures ? 'on' : 'off';
}

function CloseTransaction({ tab, failed, onAnswer }: { tab: Tab; failed: boolean; onAnswer(a: 'commit' | 'rollback' | 'cancel'): void }) {
  return (
    <Modal label="Close the tab" testid="close-tx-dialog" onCancel={() => onAnswer('cancel')}>
      <h2>{failed ? 'Roll back or cancel?' : 'Commit, roll back or cancel?'}</h2>
      <p>
        {tab.opened.connection.name} has {failed ? 'a failed transaction: it can only be rolled back' : 'an open transaction'}.
        Closing the tab ends the session; changes that are not committed are lost.
      </p>
      <div className="buttons">
        <button data-autofocus data-testid="close-cancel" onClick={() => onAnswer('cancel')}>Cancel</button>
        <button data-testid="close-rollback" className={failed ? 'primary' : ''} onClick={() => onAnswer('rollback')}>Roll back and close</button>
        {!failed && <button className="primary" data-testid="close-commit" onClick={() => onAnswer('commit')}>Commit and close</button>}
      </div>
    </Modal>
  );
}

/** Closing a tab whose editor holds text not run or saved: save it as a script, close (it is kept for the next tab), or stay. */
function CloseDraft({ label, connection, text, onAnswer }: {
  label: string; connection: string; text: string; onAnswer(a: 'close' | 'cancel' | { save: string }): Promise<string | null> | void;
}) {
  const [name, setName] = useState(() => scriptNameFor(text));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    setError((await onAnswer({ save: name.trim() })) ?? null);
    setSaving(false);
  };
  return (
    <Modal label="Close the tab" testid="close-draft-dialog" onCancel={() => void onAnswer('cancel')}>
      <h2>Save the text first?</h2>
      <p>
        The editor of {label} holds text that was not run or saved. Closing the tab keeps it for the next tab
        of {connection}; saved as a script, it is kept among the saved scripts.
      </p>
      <form className="list-filters" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <input data-testid="close-draft-name" aria-label="Script name" placeholder="Name for the script" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className="primary" data-testid="close-draft-save" disabled={saving || name.trim() === ''}>Save as script</button>
      </form>
      {error && <p className="error-text" role="alert" data-testid="close-draft-error">{error}</p>}
      <div className="buttons">
        <button data-autofocus data-testid="close-draft-cancel" onClick={() => void onAnswer('cancel')}>Cancel</button>
        <button data-testid="close-draft-close" onClick={() => void onAnswer('close')}>Close</button>
      </div>
    </Modal>
  );
}

/** Closing a tab while its statement runs: closing ends the session, which cancels the statement on the server. */
function CloseRunning({ onAnswer }: { onAnswer(close: boolean): void }) {
  return (
    <Modal label="Close the tab" testid="close-running-dialog" onCancel={() => onAnswer(false)}>
      <h2>Close the tab?</h2>
      <p data-testid="close-running-text">A statement is running: closing cancels it. Close anyway?</p>
      <div className="buttons">
        <button data-autofocus data-testid="close-running-cancel" onClick={() => onAnswer(false)}>Cancel</button>
        <button className="danger" data-testid="close-running-close" onClick={() => onAnswer(true)}>Close anyway</button>
      </div>
    </Modal>
  );
}

/**
 * The session tabs. The strip scrolls to keep the active tab in view, and once
 * the tabs no longer fit, a menu lists every tab with its close button. A tab
 * shows its connection as saved now, so that a new name, environment or
 * read-only flag shows at once.
 */
function TabStrip({ tabs, active, connections, engines, onSelect, onClose }: {
  tabs: Tab[]; active: string | null; connections: ConnectionSummary[]; engines: EngineInfo[];
  onSelect(sessionId: string): void; onClose(t: Tab): void;
}) {
  const strip = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);

  const fit = useCallback(() => {
    const el = strip.current;
    if (!el) return;
    setOverflow(el.scrollWidth > el.clientWidth + 1);
    const on = el.querySelector<HTMLElement>('[role=tab][aria-selected=true]');
    if (!on) return;
    const box = el.getBoundingClientRect();
    const tab = on.getBoundingClientRect();
    el.scrollLeft = scrollToShow(el.scrollLeft, el.clientWidth, tab.left - box.left + el.scrollLeft, tab.width);
  }, []);
  useLayoutEffect(fit, [fit, tabs, active, connections]);
  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => fit());
    watch.observe(el);
    return () => watch.disconnect();
  }, [fit]);
  useEffect(() => {
    if (!tabs.length) setMenuOpen(false);
  }, [tabs.length]);
  // The menu takes the focus, on the active tab, so that the keyboard can use it.
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (menuOpen) (menu.current?.querySelector<HTMLElement>('[aria-current=true]') ?? menu.current?.querySelector<HTMLElement>('button'))?.focus();
  }, [menuOpen]);

  const engineOf = (e: string) => engines.find((x) => x.engine === e);
  const countOf = (id: string) => tabs.filter((t) => t.opened.connection.id === id).length;
  const shown = tabs.map((t) => {
    const c = connections.find((x) => x.id === t.opened.connection.id) ?? t.opened.connection;
    return {
      t, c,
      label: tabTitle(c.name, t.number, countOf(c.id)),
      readOnly: c.config.read_only || t.opened.server.read_only,
      on: active === t.opened.session_id,
    };
  });
  return (
    <>
      <div className="tabs" role="tablist" ref={strip} data-testid="tab-strip">
        {shown.map(({ t, c, label, readOnly, on }) => (
          <div key={t.opened.session_id} role="tab" aria-selected={on}
            className={`tab env-tab-${c.environment}${on ? ' on' : ''}${t.closedNotice ? ' closed' : ''}`} data-testid="session-tab"
            title={`${c.name} · ${c.environment}${readOnly ? ' · read-only' : ''}`}>
            <button className="tab-name" onClick={() => onSelect(t.opened.session_id)}>
              <EngineMark engine={engineOf(c.config.engine)} fallback={c.config.engine} />
              <span data-testid="tab-label">{label}</span>
              {t.unsaved && <span className="unsaved" data-testid="tab-unsaved" aria-label="unsaved changes">●</span>}
              {c.environment === 'Production' && <span className="badge prod">PROD</span>}
              {readOnly && <span className="badge read-only">RO</span>}
            </button>
            <button className="tab-close" title="Close the tab and its session" aria-label="Close" data-testid="disconnect" onClick={() => onClose(t)}>
              <Icon name="close" />
            </button>
          </div>
        ))}
      </div>
      {(overflow || menuOpen) && (
        <span className="tab-list">
          <button className="tab-list-button" data-testid="tab-list" aria-haspopup="menu" aria-expanded={menuOpen}
            title="All open tabs" aria-label="All open tabs" onClick={() => setMenuOpen((o) => !o)}>
            {tabs.length} <Icon name="down" />
          </button>
          {menuOpen && (
            <>
              <div className="menu-back" onMouseDown={() => setMenuOpen(false)} />
              <div ref={menu} className="context-menu tab-menu" role="menu" data-testid="tab-menu" onKeyDown={(e) => { if (e.key === 'Escape') setMenuOpen(false); }}>
                {shown.map(({ t, c, label, readOnly, on }) => (
                  <div key={t.opened.session_id} className={`tab-menu-item${on ? ' on' : ''}${t.closedNotice ? ' closed' : ''}`} data-testid="tab-menu-item" data-label={label}>
                    <button role="menuitem" className="tab-name" data-testid="tab-menu-select" aria-current={on}
                      onClick={() => { setMenuOpen(false); onSelect(t.opened.session_id); }}>
                      <EngineMark engine={engineOf(c.config.engine)} fallback={c.config.engine} />
                      <span>{label}</span>
                      {t.unsaved && <span className="unsaved" aria-label="unsaved changes">●</span>}
                      {c.environment === 'Production' && <span className="badge prod">PROD</span>}
                      {readOnly && <span className="badge read-only">RO</span>}
                    </button>
                    <button className="tab-close" title="Close the tab and its session" aria-label={`Close ${label}`} data-testid="tab-menu-close" onClick={() => onClose(t)}>
                      <Icon name="close" />
                    </button>
                  </div>
                ))}
              </div>
            </>
          )}
        </span>
      )}
    </>
  );
}

export function App() {
  const [list, setList] = useState<ConnectionList>({ connections: [], folders: [] });
  const [engines, setEngines] = useState<EngineInfo[]>([]);
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [active, setActive] = useState<string | null>(null);
  // Set once the user opens or picks a tab: the last run's tabs, still opening
  // again, then join the strip without taking the front from it.
  const userChose = useRef(false);
  const [editing, setEditing] = useState<ConnectionSummary | null | undefined>(undefined);
  const [busy, setBusy] = useState<string | null>(null);
  // A notice above the tabs; a refused connect's names its connection and goes when another tab comes to the front.
  const [notice, setNotice] = useState<{ text: string; connection?: ConnectionSummary } | null>(null);
  const setBanner = useCallback((text: string | null) => setNotice(text == null ? null : { text }), []);
  // The question asked before a tab closes, with those answered already.
  const [closing, setClosing] = useState<{ tab: Tab; ask: CloseQuestion; answered: CloseQuestion[] } | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(() => window.innerWidth >= 1000);
  const [sidebarWidth, setSidebarWidth] = useState(260);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [importing, setImporting] = useState(false);
  const [syncOpen, setSyncOpen] = useState(false);
  const [syncState, setSyncState] = useState<SyncStatus | null>(null);
  const [restored, setRestored] = useState(false);
  const status = useRef(new Map<string, SessionStatus>());
  const handles = useRef(new Map<string, SessionHandle>());
  // The tab's text now: the editor reports it only after a pause in typing.
  const textNow = (t: Tab) => handles.current.get(t.opened.session_id)?.text() ?? tabText.current.get(t.opened.session_id)?.text ?? t.initialText;
  // The last text and document of each open tab, by session, for the saved layout.
  const tabText = useRef(new Map<string, { text: string; doc: TabDoc | null; tables?: SavedTable[] }>());

  const refresh = useCallback(async () => {
    try {
      setList(await invoke<ConnectionList>('list_connections'));
    } catch (e) {
      setBanner(describe(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    invoke<EngineInfo[]>('list_engines').then(setEngines, (e) => setBanner(describe(e)));
    invoke<Settings>('get_settings').then((s) => { setSettings(s); applyLook(s); }, (e) => setBanner(describe(e)));
    onLayoutWriteError((e) => setBanner(`The layout could not be saved. ${describe(e)}`));
  }, [refresh]);

  // Read before any effect writes this page's own list over it.
  const leftSessions = useRef<string[] | null>(null);
  if (leftSessions.current == null) leftSessions.current = takeLeftSessions();

  // The layout of the last run: sizes, then its tabs opened again with their text.
  useEffect(() => {
    let live = true;
    (async () => {
      // What this tab's previous page left open is closed before its tabs open again.
      await closeSessions(leftSessions.current ?? []);
      if (!live) return;
      let saved;
      try {
        saved = await loadLayout();
      } catch (e) {
        setBanner(`The saved layout could not be read. ${describe(e)}`);
        setRestored(true);
        return;
      }
      if (!live) return;
      if (saved.sidebar_open != null) setSidebarOpen(saved.sidebar_open);
      setSidebarWidth(storedSize('sidebar', 260));
      const want = saved.tabs.slice();
      const activeAt = saved.active;
      setRestored(true);
      const failed: string[] = [];
      const reopened = new Set<string>();
      let activeId: string | null = null;
      for (const [i, t] of want.entries()) {
        try {
          const opened = await invoke<SessionOpened>('connect', { connectionId: t.connection_id });
          if (!live) return;
          tabText.current.set(opened.session_id, { text: t.text, doc: t.doc, tables: t.tables });
          reopened.add(opened.session_id);
          setTabs((ts) => {
            const same = ts.filter((x) => x.opened.connection.id === t.connection_id);
            const number = same.length ? Math.max(...same.map((x) => x.number)) + 1 : 1;
            const tab = { opened, closedNotice: null, number, initialText: t.text, initialDoc: t.doc, initialTables: t.tables ?? [], unsaved: false, warning: opened.insecure ?? null };
            return placeRestoredTab(ts, tab, (x) => reopened.has(x.opened.session_id));
          });
          if (i === activeAt || activeId == null) activeId = opened.session_id;
        } catch (e) {
          failed.push(describe(e));
        }
      }
      if (activeId) setActive((cur) => (userChose.current && cur ? cur : activeId));
      if (failed.length) setBanner(`Some tabs of the last run could not be opened again. ${failed.join(' ')}`);
    })();
    return () => { live = false; };
  }, []);

  // The page's sessions are remembered for the next page of this tab, and closed as the page goes.
  const sessionIds = useRef<string[]>([]);
  useEffect(() => {
    sessionIds.current = tabs.map((t) => t.opened.session_id);
    rememberSessions(sessionIds.current);
  }, [tabs]);
  useEffect(() => {
    const leave = (e: PageTransitionEvent) => { if (!e.persisted) closeOnLeave(sessionIds.current); };
    window.addEventListener('pagehide', leave);
    return () => window.removeEventListener('pagehide', leave);
  }, []);

  // The open tabs go into the saved layout as they change.
  useEffect(() => {
    if (!restored) return;
    updateLayout((l) => {
      l.tabs = tabs.map((t) => {
        const kept = tabText.current.get(t.opened.session_id) ?? { text: t.initialText, doc: t.initialDoc, tables: t.initialTables };
        return { connection_id: t.opened.connection.id, text: kept.text, doc: kept.doc, ...(kept.tables?.length ? { tables: kept.tables } : {}) };
      });
      l.active = Math.max(0, tabs.findIndex((t) => t.opened.session_id === active));
    });
  }, [tabs, active, restored]);

  useEffect(() => {
    const bye = () => flushLayoutOnLeave();
    window.addEventListener('pagehide', bye);
    return () => window.removeEventListener('pagehide', bye);
  }, []);

  const noteText = (t: Tab, text: string) => {
    // A closing editor reports its last text after the tab has gone: drop() kept it already.
    if (dropped.current.has(t.opened.session_id)) return;
    const cur = tabText.current.get(t.opened.session_id);
    tabText.current.set(t.opened.session_id, { ...cur, text, doc: cur?.doc ?? t.initialDoc });
    updateLayout((l) => {
      const i = tabs.findIndex((x) => x.opened.session_id === t.opened.session_id);
      if (i >= 0 && l.tabs[i]) l.tabs[i] = { ...l.tabs[i], text };
    });
  };

  const noteTables = (t: Tab, tables: SavedTable[]) => {
    const cur = tabText.current.get(t.opened.session_id);
    tabText.current.set(t.opened.session_id, { text: cur?.text ?? t.initialText, doc: cur?.doc ?? t.initialDoc, tables });
    updateLayout((l) => {
      const i = tabs.findIndex((x) => x.opened.session_id === t.opened.session_id);
      if (i >= 0 && l.tabs[i]) {
        const { tables: _old, ...rest } = l.tabs[i];
        l.tabs[i] = tables.length ? { ...rest, tables } : rest;
      }
    });
  };

  const noteDoc = (t: Tab, doc: TabDoc | null, unsaved: boolean) => {
    const cur = tabText.current.get(t.opened.session_id);
    tabText.current.set(t.opened.session_id, { ...cur, text: cur?.text ?? t.initialText, doc });
    setTabs((ts) => (ts.some((x) => x.opened.session_id === t.opened.session_id && x.unsaved !== unsaved)
      ? ts.map((x) => (x.opened.session_id === t.opened.session_id ? { ...x, unsaved } : x))
      : ts));
    updateLayout((l) => {
      const i = tabs.findIndex((x) => x.opened.session_id === t.opened.session_id);
      if (i >= 0 && l.tabs[i]) l.tabs[i] = { ...l.tabs[i], doc };
    });
  };

  // A sync run that brought other installations' connections in shows them at once.
  useEffect(() => {
    invoke<SyncStatus>('sync_status').then(setSyncState, () => setSyncState(null));
    return listen('sync-status', (payload) => {
      const s = payload as SyncStatus;
      setSyncState(s);
      if (s.changed) void refresh();
    });
  }, [refresh]);

  useEffect(() => listen('session-closed', (payload) => {
    const p = payload as { session_id?: string; reason?: string };
    setTabs((ts) => ts.map((t) => (t.opened.session_id === p.session_id
      ? { ...t, closedNotice: p.reason === 'idle' ? 'The session was closed after being idle.' : 'The session was closed.' }
      : t)));
  }), []);

  useEffect(() => {
    if (restored) updateLayout((l) => { l.sidebar_open = sidebarOpen; });
  }, [sidebarOpen, restored]);

  const connect = async (c: ConnectionSummary) => {
    setBusy(c.id);
    setBanner(null);
    try {
      const opened = await invoke<SessionOpened>('connect', { connectionId: c.id });
      // A closed tab's text goes to the new tab, once.
      const open = tabs.filter((t) => t.opened.connection.id === c.id).map(textNow);
      const draft = takeDraft(layout().drafts[c.id] ?? [], open);
      if (draft.text != null) setDrafts(c.id, draft.rest);
      const initialMessage = draft.text == null ? undefined
        : `The editor holds the text of a closed tab of ${c.name}.${draft.rest.length ? ` ${draft.rest.length} more ${draft.rest.length === 1 ? 'is' : 'are'} kept for the next tabs.` : ''}`;
      setTabs((ts) => {
        const same = ts.filter((t) => t.opened.connection.id === c.id);
        const number = same.length ? Math.max(...same.map((t) => t.number)) + 1 : 1;
        return [...ts, { opened, closedNotice: null, number, initialText: draft.text ?? '', initialDoc: null, initialTables: [], unsaved: false, initialMessage, fromDraft: draft.text != null, warning: opened.insecure ?? null }];
      });
      userChose.current = true;
      setActive(opened.session_id);
      void refresh();
    } catch (e) {
      setNotice({ text: describe(e), connection: c });
    } finally {
      setBusy(null);
    }
  };
  useEffect(() => { setNotice((n) => (n?.connection ? null : n)); }, [active]);

  /** `keep`: the tab's text, unless saved, is kept for the connection's next tab. */
  const dropped = useRef(new Set<string>());
  const drop = (t: Tab, keep: boolean) => {
    const text = textNow(t);
    const doc = tabText.current.get(t.opened.session_id)?.doc ?? t.initialDoc;
    if (keep && !savedText(doc, text)) setDrafts(t.opened.connection.id, keepDraft(layout().drafts[t.opened.connection.id] ?? [], text));
    dropped.current.add(t.opened.session_id);
    status.current.delete(t.opened.session_id);
    tabText.current.delete(t.opened.session_id);
    setTabs((ts) => {
      const rest = ts.filter((x) => x.opened.session_id !== t.opened.session_id);
      setActive((a) => (a === t.opened.session_id ? (rest.length ? rest[rest.length - 1].opened.session_id : null) : a));
      return rest;
    });
  };

  const disconnect = async (t: Tab, keep = true) => {
    if (!t.closedNotice) {
      try {
        await invoke('disconnect', { sessionId: t.opened.session_id });
      } catch (e) {
        setBanner(describe(e));
      }
    }
    drop(t, keep);
  };

  // Each question that applies is asked in turn; the tab closes once all are answered.
  const close = (t: Tab, answered: CloseQuestion[] = []) => {
    const s = status.current.get(t.opened.session_id);
    const ask = closeQuestion(s && { ...s, unkept: handles.current.get(t.opened.session_id)?.unkept() ?? false }, !!t.closedNotice, answered);
    if (ask) setClosing({ tab: t, ask, answered });
    else void disconnect(t);
  };

  const answerDraft = async (a: 'close' | 'cancel' | { save: string }): Promise<string | null> => {
    const { tab: t, answered } = closing!;
    if (typeof a === 'object') {
      const text = textNow(t);
      try {
        const s = await saveNewScript(a.save, text, t.opened.connection.id);
        // Saved, the text is kept in the script: the connection need not keep it too.
        tabText.current.set(t.opened.session_id, { ...tabText.current.get(t.opened.session_id), text, doc: { kind: 'script', id: s.id, name: s.name, base: text } });
      } catch (e) {
        return describe(e);
      }
    }
    setClosing(null);
    if (a !== 'cancel') close(t, [...answered, 'draft']);
    return null;
  };

  const answerRunning = async (yes: boolean) => {
    const { tab: t, answered } = closing!;
    setClosing(null);
    if (!yes) return;
    // Cancelled first, so that a transaction's commit or rollback asked next is not queued behind it.
    await invoke('cancel_query', { sessionId: t.opened.session_id }).catch(() => undefined);
    close(t, [...answered, 'running']);
  };

  const answerClose = async (a: 'commit' | 'rollback' | 'cancel') => {
    const t = closing!.tab;
    setClosing(null);
    if (a === 'cancel') return;
    const tx = status.current.get(t.opened.session_id)?.tx;
    // A failed transaction can only be rolled back.
    const action = a === 'commit' && tx !== 'failed' ? 'commit' : 'rollback';
    try {
      await invoke<TxState>('transaction', { sessionId: t.opened.session_id, action });
    } catch (e) {
      // With the connection gone there is nothing left to keep: the server ended the transaction.
      if (!(e instanceof CommandError && isConnectionLost(e.reply))) {
        setBanner(`${describe(e)} The tab stays open.`);
        return;
      }
      setBanner('The connection was already lost, so the server rolled the transaction back.');
    }
    void disconnect(t);
  };

  // A reload or a closed page would lose unsaved grid edits and end open transactions: the browser asks first.
  useEffect(() => {
    const onLeave = (e: BeforeUnloadEvent) => {
      if (![...status.current.values()].some((s) => s.edits || s.tx !== 'auto')) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, []);

  const onStatus = useMemo(() => new Map<string, (s: SessionStatus) => void>(), []);
  const statusFor = (id: string) => {
    if (!onStatus.has(id)) onStatus.set(id, (s) => { status.current.set(id, s); });
    return onStatus.get(id)!;
  };

  // Each tab's title as the strip shows it, for screens that name a tab (the monitor's own sessions).
  const titles = useMemo(() => new Map(tabs.map((t) => {
    const c = list.connections.find((x) => x.id === t.opened.connection.id) ?? t.opened.connection;
    return [t.opened.session_id, tabTitle(c.name, t.number, tabs.filter((x) => x.opened.connection.id === c.id).length)] as const;
  })), [tabs, list.connections]);
  // The tab in front, whose connect warning (if any) shows above the tabs.
  const frontTab = tabs.find((t) => t.opened.session_id === active && !t.closedNotice);

  const onDeleted = (id: string) => {
    for (const t of tabs.filter((x) => x.opened.connection.id === id)) void disconnect(t, false);
    setDrafts(id, []);
  };

  return (
    <SettingsContext.Provider value={settings}>
    <TabTitles.Provider value={titles}>
    <div className="app">
      <header className="titlebar">
        <button className="sidebar-toggle" title={sidebarOpen ? 'Hide the connection list' : 'Show the connection list'}
          aria-label="Connections" aria-expanded={sidebarOpen} data-testid="toggle-sidebar" onClick={() => setSidebarOpen((o) => !o)}>
          <Icon name="menu" />
        </button>
        <span className="brand">Zorvantis</span>
        <TabStrip tabs={tabs} active={active} connections={list.connections} engines={engines}
          onSelect={(id) => { userChose.current = true; setActive(id); }} onClose={close} />
        <button className="settings-button" data-testid="open-sync" onClick={() => setSyncOpen(true)}
          data-sync={!syncState?.folder ? 'off' : syncState.error ? 'failed' : 'on'}
          title={syncState?.error ? `The last sync failed: ${syncState.error}` : syncState?.folder ? `Connections sync through ${syncState.folder}. ${syncLine(syncState)}` : 'Sync the saved connections through a shared folder'}>
          {syncState?.folder && <span className="sync-dot" aria-hidden="true" />}Sync
        </button>
        <ToolsMenu session={tabs.find((t) => t.opened.session_id === active && !t.closedNotice)?.opened ?? null}
          sessions={tabs.filter((t) => !t.closedNotice).map((t) => t.opened)} connections={list.connections} engines={engines} />
        <button className="settings-button" data-testid="open-settings" disabled={!settings} onClick={() => setSettingsOpen(true)} title="Settings">Settings</button>
      </header>
      {notice && (
        <div className="banner" role="alert" data-testid="banner" data-connection={notice.connection?.id}>
          <span>{notice.connection ? `${notice.connection.name}: ${notice.text}` : notice.text}</span>
          <span className="banner-actions">
            {notice.connection && (
              <button className="banner-edit" data-testid="banner-edit-connection" onClick={() => { const c = notice.connection!; setNotice(null); setEditing(c); }}>
                Edit connection
              </button>
            )}
            <button onClick={() => setNotice(null)} aria-label="Dismiss"><Icon name="close" /></button>
          </span>
        </div>
      )}
      {frontTab?.warning && (
        <div className="banner" role="alert" data-testid="tab-warning" data-session={frontTab.opened.session_id}>
          <span>{`${titles.get(frontTab.opened.session_id) ?? frontTab.opened.connection.name}: ${frontTab.warning}`}</span>
          <span className="banner-actions">
            <button onClick={() => setTabs((ts) => ts.map((t) => (t === frontTab ? { ...t, warning: null } : t)))} aria-label="Dismiss"><Icon name="close" /></button>
          </span>
        </div>
      )}
      <div className="body">
        {sidebarOpen && (
          <>
            <div className="sidebar-pane" style={{ width: sidebarWidth }}>
              <ConnectionSidebar list={list} engines={engines} busy={busy} onConnect={connect} onEdit={(c) => setEditing(c)}
                onChanged={() => void refresh()} onDeleted={onDeleted} onError={(e) => setBanner(describe(e))}
                onImport={() => setImporting(true)} />
            </div>
            <Splitter direction="row" onDrag={(d) => setSidebarWidth((w) => { const n = Math.max(160, Math.min(520, w + d)); storeSize('sidebar', n); return n; })} />
          </>
        )}
        <main className="main">
          {tabs.map((t) => (
            <div key={t.opened.session_id} className="tab-page" hidden={active !== t.opened.session_id}>
              <SessionView opened={t.opened} closedNotice={t.closedNotice} visible={active === t.opened.session_id}
                initialText={t.initialText} initialDoc={t.initialDoc} onTextChange={(text) => noteText(t, text)}
                initialTables={t.initialTables} onTablesChange={(tables) => noteTables(t, tables)}
                onDocChange={(doc, unsaved) => noteDoc(t, doc, unsaved)}
                onStatus={statusFor(t.opened.session_id)} initialMessage={t.initialMessage ?? null} initialTextKept={!!t.fromDraft}
                onHandle={(h) => { if (h) handles.current.set(t.opened.session_id, h); else handles.current.delete(t.opened.session_id); }}
                onReopened={() => setTabs((ts) => ts.map((x) => (x.opened.session_id === t.opened.session_id ? { ...x, closedNotice: null } : x)))} />
            </div>
          ))}
          {tabs.length === 0 && (
            <div className="welcome">
              <h1>Zorvantis</h1>
              <p>Choose a saved connection, or make a new one.</p>
              <button className="primary" onClick={() => setEditing(null)}>New connection</button>
            </div>
          )}
        </main>
      </div>
      {editing !== undefined && (
        <ConnectionEditor editing={editing} engines={engines} list={list} onClose={(saved) => {
          setEditing(undefined);
          if (saved) void refresh();
        }} />
      )}
      {importing && (
        <ClientImportDialog engines={engines} saved={list.connections} onClose={() => setImporting(false)} onImported={() => void refresh()} />
      )}
      {closing?.ask === 'draft' && (
        <CloseDraft label={titles.get(closing.tab.opened.session_id) ?? closing.tab.opened.connection.name} connection={closing.tab.opened.connection.name}
          text={textNow(closing.tab)} onAnswer={answerDraft} />
      )}
      {closing?.ask === 'running' && <CloseRunning onAnswer={(yes) => void answerRunning(yes)} />}
      {closing?.ask === 'tx' && (
        <CloseTransaction tab={closing.tab} failed={status.current.get(closing.tab.opened.session_id)?.tx === 'failed'} onAnswer={(a) => void answerClose(a)} />
      )}
      {syncOpen && <SyncDialog onClose={() => setSyncOpen(false)} onSettings={setSettings} />}
      {settingsOpen && settings && (
        <SettingsDialog initial={settings} onSaved={(saved) => { setSettings(saved); applyLook(saved); }} onClose={(saved) => {
          setSettingsOpen(false);
          if (saved) { setSettings(saved); applyLook(saved); }
        }} />
      )}
    </div>
    </TabTitles.Provider>
    </SettingsContext.Provider>
  );
}
