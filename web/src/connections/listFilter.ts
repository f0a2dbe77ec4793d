// Which saved connections the sidebar's filter keeps.
import type { ConnectionSummary, Folder } from '../api/api';

/** The list grows a filter box from this many connections on. */
export const FILTER_FROM = 8;

/**
 * Whether a connection matches the typed filter: every word of it, without regard to case, is found in
 * the name, the engine's name, the host, the database or file, the environment or the folder's name.
 */
export function connectionMatches(c: ConnectionSummary, filter: string, engineName: string, folders: Folder[]): boolean {
  const words = filter.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const folder = folders.find((f) => f.id === c.folder_id)?.name ?? '';
  const text = [c.name, engineName, c.config.engine, c.config.host, c.config.database, c.environment, folder]
    .join('\n').toLocaleLowerCase();
  return words.every((w) => text.includes(w));
}
