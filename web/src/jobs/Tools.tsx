import { useState } from 'react';
import { ConnectionSummary, EngineInfo, SessionOpened } from '../api/api';
import { BackupDialog } from './Backup';
import { DataCompareDialog, SchemaDiffDialog } from './Compare';
import { ExportDialog, ImportDialog } from './Transfer';

type Tool = 'export' | 'import' | 'backup' | 'restore' | 'compare' | 'schema-diff';

const TOOLS: { id: Tool; label: string; title: string; needsSession: boolean }[] = [
  { id: 'export', label: 'Export…', title: 'Write a query, a table, documents or keys to a file', needsSession: true },
  { id: 'import', label: 'Import…', title: 'Read a CSV or JSON file into a table', needsSession: true },
  { id: 'backup', label: 'Back up…', title: 'Back up the database with its engine\'s own tool', needsSession: true },
  { id: 'restore', label: 'Restore…', title: 'Restore a backup into the database', needsSession: true },
  { id: 'compare', label: 'Compare data…', title: 'Compare the rows of two tables and sync the target', needsSession: false },
  { id: 'schema-diff', label: 'Schema diff…', title: 'Compare the tables of two schemas', needsSession: false },
];

/** The title bar's menu of long jobs: those on the visible tab's session, and those between saved connections. */
export function ToolsMenu({ session, sessions, connections, engines }: {
  /** The visible tab's session, which the session tools work on. */
  session: SessionOpened | null;
  /** Every open session, whose databases and tables the compare screens suggest. */
  sessions: SessionOpened[];
  connections: ConnectionSummary[];
  engines: EngineInfo[];
}) {
  const [open, setOpen] = useState(false);
  // A dialog closed while its job runs stays mounted as the job's strip, so several can be open at once.
  const [tools, setTools] = useState<{ key: number; id: Tool; session: SessionOpened | null }[]>([]);
  const [next, setNext] = useState(0);
  const openTool = (id: Tool) => {
    setTools((ts) => [...ts, { key: next, id, session }]);
    setNext((n) => n + 1);
  };
  return (
    <>
      <span className="tools">
        <button className="settings-button" data-testid="open-tools" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>Tools</button>
        {open && (
          <>
            <div className="menu-back" onMouseDown={() => setOpen(false)} />
            <div className="context-menu tools-menu" role="menu" data-testid="tools-menu" onKeyDown={(e) => { if (e.key === 'Escape') setOpen(false); }}>
              {TOOLS.map((t) => (
                <button key={t.id} role="menuitem" data-testid={`tool-${t.id}`} title={t.needsSession && !session ? 'Open a connection first' : t.title}
                  disabled={t.needsSession && !session} onClick={() => { setOpen(false); openTool(t.id); }}>{t.label}</button>
              ))}
            </div>
          </>
        )}
      </span>
      {tools.map((tool) => {
        const onClose = () => setTools((ts) => ts.filter((t) => t.key !== tool.key));
        const k = tool.key;
        if (tool.id === 'export') return tool.session && <ExportDialog key={k} opened={tool.session} onClose={onClose} />;
        if (tool.id === 'import') return tool.session && <ImportDialog key={k} opened={tool.session} onClose={onClose} />;
        if (tool.id === 'compare') return <DataCompareDialog key={k} connections={connections} engines={engines} sessions={sessions} active={session} onClose={onClose} />;
        if (tool.id === 'schema-diff') return <SchemaDiffDialog key={k} connections={connections} engines={engines} sessions={sessions} active={session} onClose={onClose} />;
        return tool.session && <BackupDialog key={k} opened={tool.session} mode={tool.id} onClose={onClose} />;
      })}
    </>
  );
}
