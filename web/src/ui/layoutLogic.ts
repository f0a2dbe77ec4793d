// The saved workspace layout (open tabs, their text and tables, panel sizes) as
// read back from the store, and where a tab's text came from.

// ---------------------------------------------------------------- tab text

/** Where a tab's text was last loaded from or saved to, with the text then. */
export type TabDoc =
  | { kind: 'script'; id: string; name: string; base: string }
  | { kind: 'file'; path: string; base: string };

export const isUnsaved = (doc: TabDoc | null, text: string) => (doc ? doc.base !== text : false);
export const docName = (doc: TabDoc) => (doc.kind === 'script' ? doc.name : doc.path.slice(doc.path.lastIndexOf('/') + 1) || doc.path);

// ---------------------------------------------------------------- saved layout

/** A table or view opened in a tab of its own beside the editor. */
export interface SavedTable { kind: 'table' | 'view' | 'materialized_view'; database: string; schema: string | null; name: string }
export interface SavedTab { connection_id: string; text: string; doc: TabDoc | null; tables?: SavedTable[] }
export interface UiState {
  tabs: SavedTab[];
  active: number;
  sizes: Record<string, number>;
  sidebar_open: boolean | null;
  /**
   * The texts of each connection's closed tabs, newest first: the next tabs of
   * the connection start with them, one each. Stored before as one text per
   * connection, which reads as a list of one.
   */
  drafts: Record<string, string[]>;
}

/** How many closed tabs' texts a connection keeps; past that the oldest goes. */
export const MAX_KEPT_DRAFTS = 10;

export const emptyUiState = (): UiState => ({ tabs: [], active: 0, sizes: {}, sidebar_open: null, drafts: {} });

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : null);

const TABLE_KINDS = ['table', 'view', 'materialized_view'];
function readTables(v: unknown): SavedTable[] {
  if (!Array.isArray(v)) return [];
  const out: SavedTable[] = [];
  for (const t of v) {
    if (isObj(t) && TABLE_KINDS.includes(t.kind as string) && str(t.database) != null && str(t.name) && (t.schema === null || str(t.schema) != null)) {
      out.push({ kind: t.kind as SavedTable['kind'], database: t.database as string, schema: (t.schema as string | null) ?? null, name: t.name as string });
    }
  }
  return out;
}

function readDoc(v: unknown): TabDoc | null {
  if (!isObj(v) || typeof v.base !== 'string') return null;
  if (v.kind === 'script' && str(v.id) && typeof v.name === 'string') return { kind: 'script', id: v.id as string, name: v.name, base: v.base };
  if (v.kind === 'file' && str(v.path)) return { kind: 'file', path: v.path as string, base: v.base };
  return null;
}

/** The stored layout as far as it can be read: anything malformed falls back to the empty state. */
export function readUiState(raw: unknown): UiState {
  const s = emptyUiState();
  if (!isObj(raw)) return s;
  if (Array.isArray(raw.tabs)) {
    for (const t of raw.tabs) {
      if (isObj(t) && str(t.connection_id)) {
        const tables = readTables(t.tables);
        s.tabs.push({ connection_id: t.connection_id as string, text: str(t.text) ?? '', doc: readDoc(t.doc), ...(tables.length ? { tables } : {}) });
      }
    }
  }
  if (typeof raw.active === 'number' && Number.isInteger(raw.active) && raw.active >= 0 && raw.active < s.tabs.length) s.active = raw.active;
  if (isObj(raw.sizes)) {
    for (const [k, v] of Object.entries(raw.sizes)) if (typeof v === 'number' && Number.isFinite(v) && v > 0) s.sizes[k] = v;
  }
  if (typeof raw.sidebar_open === 'boolean') s.sidebar_open = raw.sidebar_open;
  if (isObj(raw.drafts)) {
    for (const [k, v] of Object.entries(raw.drafts)) {
      const texts = (typeof v === 'string' ? [v] : Array.isArray(v) ? v : []).filter((t): t is string => typeof t === 'string' && t.trim() !== '');
      if (texts.length) s.drafts[k] = texts.slice(0, MAX_KEPT_DRAFTS);
    }
  }
  return s;
}

/**
 * Where a tab of the last run goes as it opens again: after the others of the
 * last run, so that a tab the user opened meanwhile stays last, where a new tab goes.
 */
export function placeRestoredTab<T>(tabs: T[], tab: T, isRestored: (t: T) => boolean): T[] {
  let at = 0;
  tabs.forEach((t, i) => { if (isRestored(t)) at = i + 1; });
  return [...tabs.slice(0, at), tab, ...tabs.slice(at)];
}

// ---------------------------------------------------------------- closed tabs' texts

/** The list with a closed tab's text first; blank text keeps nothing, the same text is kept once. */
export function keepDraft(list: string[], text: string): string[] {
  if (text.trim() === '') return list;
  return [text, ...list.filter((t) => t !== text)].slice(0, MAX_KEPT_DRAFTS);
}

/**
 * The text a new tab of the connection starts with: the newest kept text that
 * no open tab of the connection already shows (a layout of the earlier form
 * kept an open tab's text as the draft too). The rest stays for the next tabs.
 */
export function takeDraft(list: string[], openTexts: string[]): { text: string | null; rest: string[] } {
  const i = list.findIndex((t) => !openTexts.includes(t));
  if (i < 0) return { text: null, rest: list };
  return { text: list[i], rest: [...list.slice(0, i), ...list.slice(i + 1)] };
}

/** A tab's text is kept elsewhere when it is what was last saved to its script or file. */
export const savedText = (doc: TabDoc | null, text: string) => doc != null && doc.base === text;

/**
 * Whether closing a tab would put text the user typed at risk: not blank, and
 * neither the text the last run sent (`ranDoc`), nor saved, nor the closed
 * tab's text the tab opened with (`keptText`), unchanged.
 */
export const unkeptText = (text: string, was: { ranDoc: string | null; keptText: string | null; doc: TabDoc | null }) =>
  text.trim() !== '' && text !== was.ranDoc && text !== was.keptText && !savedText(was.doc, text);

export type CloseQuestion = 'draft' | 'running' | 'tx';

/**
 * The next question before a tab closes, given those answered already: text
 * neither run nor saved, then a running statement, then an open transaction.
 * A session already closed has no statement or transaction left to ask about.
 */
export function closeQuestion(s: { unkept: boolean; running: boolean; tx: string } | undefined, sessionClosed: boolean,
  answered: CloseQuestion[]): CloseQuestion | null {
  if (!s) return null;
  const asks: [CloseQuestion, boolean][] = [
    ['draft', s.unkept],
    ['running', !sessionClosed && s.running],
    ['tx', !sessionClosed && s.tx !== 'auto'],
  ];
  return asks.find(([q, needed]) => needed && !answered.includes(q))?.[0] ?? null;
}

/** A name for a script saved from a closing tab: its first line, comment marks taken off, shortened. */
export function scriptNameFor(text: string): string {
  const words = (line: string) => line.replace(/\/\*+|\*+\//g, ' ').replace(/^\s*(--+|#|\*+)/, '').replace(/\s+/g, ' ').trim();
  const first = text.split('\n').map(words).find((l) => l !== '') ?? '';
  if (first === '') return 'Untitled';
  return first.length > 60 ? `${first.slice(0, 59)}…` : first;
}
