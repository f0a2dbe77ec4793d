// Bringing saved connections over from other database tools: what the three
// commands exchange, and the choices the import screen makes from them.
import { ConnConfig, ConnectionSummary, Environment } from '../api/api';
import { ErrorReply } from '../api/invoke';

export type SourceApp = 'tableplus' | 'dbeaver' | 'sequel_ace' | 'sequel_pro' | 'datagrip' | 'navicat' | 'beekeeper';
export const SOURCE_APPS: SourceApp[] = ['tableplus', 'dbeaver', 'sequel_ace', 'sequel_pro', 'datagrip', 'navicat', 'beekeeper'];
export const APP_NAMES: Record<SourceApp, string> = {
  tableplus: 'TablePlus', dbeaver: 'DBeaver', sequel_ace: 'Sequel Ace', sequel_pro: 'Sequel Pro',
  datagrip: 'DataGrip', navicat: 'Navicat', beekeeper: 'Beekeeper Studio',
};
/** What to choose for each tool when no file was found for it. */
export const APP_FILES: Record<SourceApp, string> = {
  tableplus: 'Connections.plist, its folder, or a protected export',
  dbeaver: 'data-sources.json, its project folder, or a project export (zip)',
  sequel_ace: 'Favorites.plist or its folder',
  sequel_pro: 'Favorites.plist or its folder',
  datagrip: 'dataSources.xml, its project folder, or a settings archive (zip)',
  navicat: 'a connection export (.ncx)',
  beekeeper: 'app.db or its folder',
};

export interface ConnectionSource { app: SourceApp; path: string; label: string }
export interface ImportSecrets { password: string | null; ssh: (string | null)[] }
export interface ConnectionImport {
  name: string;
  folder: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  secrets?: ImportSecrets;
}
export interface ImportCandidate { connection: ConnectionImport; problem: string | null; duplicate_of: string | null }
export interface SourceContents { app: SourceApp; connections: ImportCandidate[]; skipped: string[] }
export interface ImportReport { imported: number; with_password: number; skipped: string[] }

/** At most this many connections go in one import call. */
export const MAX_IMPORT = 5000;

/** The codes with which a protected export asks for its password. */
export function passwordAsked(e: ErrorReply): 'required' | 'wrong' | null {
  if (e.code === 'password_required') return 'required';
  if (e.code === 'wrong_password') return 'wrong';
  return null;
}

/**
 * Which candidates start ticked: those that can be imported and are not
 * saved already. A candidate with a problem would only be skipped, so it
 * cannot be ticked at all.
 */
export function initialPicks(candidates: ImportCandidate[]): boolean[] {
  return candidates.map((c) => c.problem == null && c.duplicate_of == null);
}

export const canPick = (c: ImportCandidate) => c.problem == null;

/** The ticked candidates' connections, sent back exactly as they were read (secrets included). */
export function chosen(candidates: ImportCandidate[], picks: boolean[]): ConnectionImport[] {
  return candidates.filter((c, i) => picks[i] && canPick(c)).map((c) => c.connection);
}

/** "Tick all" sets every candidate that can be imported; duplicates included only when asked. */
export function pickAll(candidates: ImportCandidate[], on: boolean, withDuplicates: boolean): boolean[] {
  return candidates.map((c) => on && canPick(c) && (withDuplicates || c.duplicate_of == null));
}

/** Where a candidate points, as the list shows it. */
export function addressOf(c: ConnConfig, fileBased: boolean): string {
  if (fileBased || (!c.host && c.database)) return c.database;
  const hostPort = c.port ? `${c.host}:${c.port}` : c.host;
  const at = c.username ? `${c.username}@` : '';
  return `${at}${hostPort}${c.database ? `/${c.database}` : ''}`;
}

/**
 * What the list says of the ticked connections that come without a password
 * (file databases need none): they ask for it on their first connect. DBeaver
 * keeps passwords apart from its connection list, so its users are told why.
 */
export function passwordNote(app: SourceApp, picked: ConnectionImport[], fileBased: (engine: string) => boolean): string | null {
  const without = picked.filter((c) => !fileBased(c.config.engine) && !c.secrets?.password).length;
  if (without === 0) return null;
  const who = without === picked.length
    ? (without === 1 ? 'This connection comes' : 'These connections come')
    : `${without.toLocaleString('en-US')} of the ticked connections ${without === 1 ? 'comes' : 'come'}`;
  const why = app === 'dbeaver' ? ' (DBeaver keeps passwords apart from its connection list)' : '';
  return `${who} without a password${why}: it is asked for on the first connect.`;
}

/** The saved connection a duplicate repeats, by name (the id when it is gone from the list). */
export function duplicateName(id: string, saved: ConnectionSummary[]): string {
  return saved.find((s) => s.id === id)?.name ?? id;
}

const plural = (n: number, one: string, many: string) => `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;

export function reportText(r: ImportReport): string {
  if (r.imported === 0) return r.skipped.length ? 'No connection was imported.' : 'Nothing was imported.';
  const withPw = r.with_password ? `, ${plural(r.with_password, 'with its password', 'with their passwords')}` : '';
  return `Imported ${plural(r.imported, 'connection', 'connections')}${withPw}.`;
}

export function importLabel(n: number): string {
  return n === 0 ? 'Import' : `Import ${plural(n, 'connection', 'connections')}`;
}

/** A path the import can read: the commands take absolute paths only. */
export function pathProblem(path: string): string | null {
  const p = path.trim();
  if (!p) return 'Enter the path of the file or folder.';
  if (!p.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(p) && !p.startsWith('\\\\')) return 'Enter an absolute path, such as /home/me/connections.json.';
  return null;
}
