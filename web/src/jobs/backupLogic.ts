// The backup and restore screen's records, and the choices it makes before a
// tool runs: which options each family of engines takes, the names it checks,
// and the words for tools, plans and results.
import { ConfirmationRequest } from '../api/api';
import { bytesText, countText, durationText } from '../ui/jobLogic';

export type BackupFamily = 'postgres' | 'mysql' | 'mongodb' | 'sqlite';
export type BackupFormat = 'custom' | 'plain' | 'directory' | 'tar' | 'archive' | 'file';
export type BackupScope = 'all' | 'schema_only' | 'data_only';
export type BackupToolName = 'pg_dump' | 'pg_restore' | 'psql' | 'mysqldump' | 'mysql' | 'mongodump' | 'mongorestore';

export interface BackupToolInfo { tool: BackupToolName; path: string | null; version: string | null; custom: boolean; error: string | null }
export interface BackupPlan { family: BackupFamily; formats: BackupFormat[]; tools: BackupToolInfo[]; warnings: string[] }
export interface BackupResult {
  path: string;
  format: BackupFormat;
  objects: number;
  bytes: number;
  duration_ms: number;
  tool: string | null;
  warnings: string[];
}
export type RestoreAnswer = { status: 'done'; value: BackupResult } | { status: 'needs_confirmation'; request: ConfirmationRequest };

export const FORMAT_LABELS: Record<BackupFormat, string> = {
  custom: 'Custom archive (pg_restore)',
  plain: 'Plain SQL script',
  directory: 'Directory (one file per table)',
  tar: 'Tar archive',
  archive: 'mongodump archive',
  file: 'Database file copy',
};
export const SCOPE_LABELS: Record<BackupScope, string> = { all: 'Structure and data', schema_only: 'Structure only', data_only: 'Data only' };

/** The name a backup file gets by default, by format (a directory backup is a folder). */
export function suggestedName(database: string, format: BackupFormat, now = new Date()): string {
  const stamp = `${now.getFullYear()}${String(now.getMonth() + 1).padStart(2, '0')}${String(now.getDate()).padStart(2, '0')}`;
  const base = `${(database || 'main').replace(/[^A-Za-z0-9._-]+/g, '_')}-${stamp}`;
  const ext: Record<BackupFormat, string> = { custom: '.dump', plain: '.sql', directory: '', tar: '.tar', archive: '.archive', file: '.db' };
  return base + ext[format];
}

export interface BackupForm {
  format: BackupFormat;
  content: BackupScope;
  database: string;
  schemas: string;
  tables: string;
  no_owner: boolean;
  clean: boolean;
  single_transaction: boolean;
  routines: boolean;
  triggers: boolean;
  events: boolean;
  compress: boolean;
}
export const defaultBackupForm = (plan: BackupPlan, database: string): BackupForm => ({
  format: plan.formats[0] ?? 'custom',
  content: 'all',
  database: plan.family === 'sqlite' ? '' : database,
  schemas: '',
  tables: '',
  no_owner: false,
  clean: false,
  single_transaction: true,
  routines: true,
  triggers: true,
  events: false,
  compress: true,
});

type BackupKey = Exclude<keyof BackupForm, 'format' | 'database'>;
/** The options each family's tool reads; the screen shows only these. */
export const BACKUP_OPTIONS: Record<BackupFamily, BackupKey[]> = {
  postgres: ['content', 'schemas', 'tables', 'no_owner', 'clean'],
  mysql: ['content', 'tables', 'single_transaction', 'routines', 'triggers', 'events', 'clean'],
  mongodb: ['tables', 'compress'],
  sqlite: [],
};

/** A list typed as names split by commas or lines; blanks around each name and empty entries dropped. */
export function nameList(text: string): string[] {
  return text.split(/[,\n]/).map((s) => s.trim()).filter((s) => s !== '');
}

const utf8Bytes = (s: string) => new TextEncoder().encode(s).length;

/** The back end's check of a name handed to a tool, in its words: a name that starts with "-" would read as an option. */
export function toolNameProblem(name: string, label: string): string | null {
  // eslint-disable-next-line no-control-regex
  const bad = name.trim() === '' || name.startsWith('-') || utf8Bytes(name) > 512 || /[\u0000-\u001f\u007f-\u009f]/.test(name);
  return bad ? `${label} \`${name}\` is not valid.` : null;
}

export const MAX_BACKUP_NAMES = 1000;

/** What keeps the backup from starting, or null. */
export function backupProblem(family: BackupFamily, f: BackupForm): string | null {
  if (!(family === 'sqlite' && f.database === '')) {
    const p = toolNameProblem(f.database, 'The database');
    if (p) return p;
  }
  const shown = BACKUP_OPTIONS[family];
  const schemas = shown.includes('schemas') ? nameList(f.schemas) : [];
  const tables = shown.includes('tables') ? nameList(f.tables) : [];
  if (schemas.length + tables.length > MAX_BACKUP_NAMES) return `Choose at most ${MAX_BACKUP_NAMES} schemas and tables.`;
  for (const s of schemas) { const p = toolNameProblem(s, 'The schema'); if (p) return p; }
  for (const t of tables) { const p = toolNameProblem(t, 'The table'); if (p) return p; }
  if (family === 'mongodb' && tables.length > 1) return 'mongodump backs up one collection or the whole database.';
  return null;
}

/** The `options` argument of the backup: the family's options from the form, the record's defaults for the rest. */
export function backupOptionsArg(family: BackupFamily, f: BackupForm): Record<string, unknown> {
  const shown = BACKUP_OPTIONS[family];
  const out: Record<string, unknown> = { format: f.format, database: f.database };
  for (const k of shown) out[k] = k === 'schemas' || k === 'tables' ? nameList(f[k]) : f[k];
  // A clean only means something in a plain script.
  if (family === 'postgres' && f.format !== 'plain') delete out.clean;
  return out;
}

export interface RestoreForm { format: BackupFormat | null; content: BackupScope; database: string; clean: boolean; no_owner: boolean; single_transaction: boolean }
export const defaultRestoreForm = (family: BackupFamily, database: string): RestoreForm => ({
  format: null, content: 'all', database: family === 'sqlite' ? '' : database, clean: false, no_owner: false, single_transaction: false,
});
type RestoreKey = Exclude<keyof RestoreForm, 'format' | 'database'>;
export const RESTORE_OPTIONS: Record<BackupFamily, RestoreKey[]> = {
  postgres: ['content', 'clean', 'no_owner', 'single_transaction'],
  mysql: [],
  mongodb: ['clean'],
  sqlite: [],
};

export function restoreOptionsArg(family: BackupFamily, f: RestoreForm): Record<string, unknown> {
  const out: Record<string, unknown> = { format: f.format, database: f.database };
  for (const k of RESTORE_OPTIONS[family]) out[k] = f[k];
  return out;
}

export function restoreProblem(family: BackupFamily, f: RestoreForm): string | null {
  if (family === 'sqlite' && f.database === '') return null;
  return toolNameProblem(f.database, 'The database');
}

/** One line per tool: where it is and which version, or why it cannot be used. */
export function toolLine(t: BackupToolInfo): string {
  if (t.path) return `${t.version ? `${t.version} · ` : ''}${t.path}${t.custom ? ' (chosen in Settings)' : ''}`;
  return t.error ?? `${t.tool} was not found.`;
}

/** The tool the job needs for this family and format; null for SQLite, which copies its own file. */
export function toolFor(family: BackupFamily, mode: 'backup' | 'restore', format: BackupFormat | null): BackupToolName | null {
  switch (family) {
    case 'postgres': return mode === 'backup' ? 'pg_dump' : format === 'plain' ? 'psql' : 'pg_restore';
    case 'mysql': return mode === 'backup' ? 'mysqldump' : 'mysql';
    case 'mongodb': return mode === 'backup' ? 'mongodump' : 'mongorestore';
    default: return null;
  }
}

/** Why the job cannot run with the tools found, or null. A restore whose format is read from the file needs either PostgreSQL tool. */
export function missingTool(plan: BackupPlan, mode: 'backup' | 'restore', format: BackupFormat | null): string | null {
  if (plan.family === 'postgres' && mode === 'restore' && format == null) {
    const found = plan.tools.filter((t) => (t.tool === 'pg_restore' || t.tool === 'psql') && t.path);
    return found.length ? null : 'Neither pg_restore nor psql was found.';
  }
  const need = toolFor(plan.family, mode, format);
  if (!need) return null;
  const t = plan.tools.find((x) => x.tool === need);
  return t?.path ? null : (t?.error ?? `${need} was not found.`);
}

export function resultText(mode: 'backup' | 'restore', r: BackupResult): string {
  const what = mode === 'backup' ? `Backed up to ${r.path}` : `Restored ${r.path}`;
  const parts = mode === 'restore' && !r.bytes ? [] : [bytesText(r.bytes)];
  if (r.objects) parts.push(countText(r.objects, 'object'));
  parts.push(durationText(r.duration_ms));
  return `${what}: ${parts.join(', ')}${r.tool ? `, with ${r.tool}` : ''}.`;
}
