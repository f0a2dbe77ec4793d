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
  const [tool, setTool] = useState<{ id: Tool; session: SessionOpened | null } | null>(null);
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
                  disabled={t.needsSession && !session} onClick={() => { setOpen(false); setTool({ id: t.id, session }); }}>{t.label}</button>
              ))}
            </div>
          </>
        )}
      </span>
      {tool?.id === 'export' && tool.session && <ExportDialog opened={tool.session} onClose={() => setTool(null)} />}
      {tool?.id === 'import' && tool.session && <ImportDialog opened={tool.session} onClose={() => setTool(null)} />}
      {tool?.id === 'compare' && <DataCompareDialog connections={connections} engines={engines} sessions={sessions} active={session} onClose={() => setTool(null)} />}
      {tool?.id === 'schema-diff' && <SchemaDiffDialog connections={connections} engines={engines} sessions={sessions} active={session} onClose={() => setTool(null)} />}
      {(tool?.id === 'backup' || tool?.id === 'restore') && tool.session && <BackupDialog opened={tool.session} mode={tool.id} onClose={() => setTool(null)} />}
    </>
  );
}
