import { useCallback, useEffect, useState } from 'react';
import { ConnectionList, ConnectionSummary, EngineInfo, SessionOpened } from './api';
import { ConnectionEditor, ConnectionSidebar } from './Connections';
import { CommandError, invoke, listen } from './invoke';
import { SessionView } from './Session';

interface Tab {
  opened: SessionOpened;
  closedNotice: string | null;
}

function describe(e: unknown): string {
  if (e instanceof CommandError) return [e.reply.message, e.reply.hint, e.reply.action].filter(Boolean).join(' ');
  return String(e);
}

export function App() {
  const [list, setList] = useState<ConnectionList>({ connections: [], folders: [] });
  const [engines, setEngines] = useState<EngineInfo[]>([]);
  const [tabs, setTabs] = useState<Tab[]>([]);
  const [active, setActive] = useState<string | null>(null);
  const [editing, setEditing] = useState<ConnectionSummary | null | undefined>(undefined);
  const [busy, setBusy] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);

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
  }, [refresh]);

  useEffect(() => listen('session-closed', (payload) => {
    const p = payload as { session_id?: string; reason?: string };
    setTabs((ts) => ts.map((t) => (t.opened.session_id === p.session_id
      ? { ...t, closedNotice: p.reason === 'idle' ? 'The session was closed after being idle. Connect again to continue.' : 'The session was closed. Connect again to continue.' }
      : t)));
  }), []);

  const connect = async (c: ConnectionSummary) => {
    setBusy(c.id);
    setBanner(null);
    try {
      const opened = await invoke<SessionOpened>('connect', { connectionId: c.id });
      setTabs((ts) => [...ts, { opened, closedNotice: null }]);
      setActive(opened.session_id);
      if (opened.insecure) setBanner(opened.insecure);
      void refresh();
    } catch (e) {
      setBanner(describe(e));
    } finally {
      setBusy(null);
    }
  };

  const close = async (t: Tab) => {
    if (!t.closedNotice) {
      try {
        await invoke('disconnect', { sessionId: t.opened.session_id });
      } catch (e) {
        setBanner(describe(e));
      }
    }
    setTabs((ts) => {
      const rest = ts.filter((x) => x !== t);
      if (active === t.opened.session_id) setActive(rest.length ? rest[rest.length - 1].opened.session_id : null);
      return rest;
    });
  };

  return (
    <div className="app">
      <header className="titlebar">
        <span className="brand">Zorvantis</span>
        <div className="tabs" role="tablist">
          {tabs.map((t) => (
            <div key={t.opened.session_id} role="tab" aria-selected={active === t.opened.session_id}
              className={`tab${active === t.opened.session_id ? ' on' : ''}${t.closedNotice ? ' closed' : ''}`} data-testid="session-tab">
              <button className="tab-name" onClick={() => setActive(t.opened.session_id)}>{t.opened.connection.name}</button>
              <button className="tab-close" title="Disconnect" data-testid="disconnect" onClick={() => void close(t)}>×</button>
            </div>
          ))}
        </div>
      </header>
      {banner && (
        <div className="banner" role="alert" data-testid="banner">
          <span>{banner}</span>
          <button onClick={() => setBanner(null)}>×</button>
        </div>
      )}
      <div className="body">
        <ConnectionSidebar list={list} engines={engines} busy={busy} onConnect={connect} onEdit={(c) => setEditing(c)}
          onChanged={() => void refresh()} onError={(e) => setBanner(describe(e))} />
        <main className="main">
          {tabs.map((t) => (
            <div key={t.opened.session_id} className="tab-page" hidden={active !== t.opened.session_id}>
              <SessionView opened={t.opened} closedNotice={t.closedNotice} />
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
    </div>
  );
}
