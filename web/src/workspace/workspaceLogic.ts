// Pure helpers of the workspace screens: the settings form, key bindings,
// snippet matching and the history query.
import type { Settings } from '../ui/settings';

export type FieldKind =
  | { type: 'bool' }
  | { type: 'number'; min: number; max: number }
  | { type: 'text' }
  | { type: 'choice'; options: string[]; labels?: Record<string, string> }
  | { type: 'lines' }
  | { type: 'map' }
  /** The keymap: a map of editor actions to keys, edited one labelled action a row. */
  | { type: 'keys' };

export interface SettingsField {
  key: keyof Settings; label: string; group: string; kind: FieldKind;
  /** Shown, not edited here: another screen sets it (the note says which), and a save keeps the stored value. */
  readOnly?: string;
}

const U32 = 4_294_967_295;
const bool = { type: 'bool' } as const;
const text = { type: 'text' } as const;
const num = (min: number, max: number) => ({ type: 'number', min, max }) as const;

/** Every member of the settings record, in the order the screen shows them. */
export const SETTINGS_FIELDS: SettingsField[] = [
  { key: 'theme', label: 'Theme', group: 'Appearance', kind: { type: 'choice', options: ['dark', 'light', 'system'] } },
  { key: 'language', label: 'Language', group: 'Appearance', kind: { type: 'choice', options: ['en'], labels: { en: 'English' } } },
  { key: 'editor_font_family', label: 'Editor font', group: 'Editor', kind: text },
  { key: 'editor_font_size', label: 'Editor font size (px)', group: 'Editor', kind: num(9, 28) },
  { key: 'editor_line_height', label: 'Editor line height (%)', group: 'Editor', kind: num(100, 250) },
  { key: 'editor_ligatures', label: 'Font ligatures', group: 'Editor', kind: bool },
  { key: 'editor_vim', label: 'Vim keys', group: 'Editor', kind: bool },
  { key: 'keymap', label: 'Key bindings (such as Ctrl+Alt+R; empty keeps the usual key)', group: 'Editor', kind: { type: 'keys' } },
  { key: 'row_limit', label: 'Rows of the first page of a result', group: 'Queries', kind: num(1, 100_000) },
  { key: 'page_size', label: 'Rows fetched per page while scrolling', group: 'Queries', kind: num(10, 5000) },
  { key: 'timeout_secs', label: 'Statement time-out (s, 0 = none)', group: 'Queries', kind: num(0, 86_400) },
  { key: 'manual_commit', label: 'Manual commit', group: 'Queries', kind: bool },
  { key: 'confirm_destructive', label: 'Confirm destructive statements', group: 'Safety', kind: bool },
  { key: 'confirm_production_writes', label: 'Confirm writes on production connections', group: 'Safety', kind: bool },
  { key: 'mask_columns', label: 'Mask sensitive columns', group: 'Safety', kind: bool },
  { key: 'mask_patterns', label: 'Masked column patterns (one a line)', group: 'Safety', kind: { type: 'lines' } },
  { key: 'keep_history', label: 'Keep query history', group: 'History', kind: bool },
  { key: 'history_max_entries', label: 'Most entries kept', group: 'History', kind: num(0, U32) },
  { key: 'history_max_days', label: 'Days kept (0 = no limit)', group: 'History', kind: num(0, 3650) },
  { key: 'history_redact_literals', label: 'Redact literals in history', group: 'History', kind: bool },
  { key: 'autosave_scripts', label: 'Save scripts automatically', group: 'Scripts and files', kind: bool },
  { key: 'scripts_folder', label: 'Scripts folder', group: 'Scripts and files', kind: text },
  { key: 'sync_folder', label: 'Sync folder', group: 'Scripts and files', kind: text, readOnly: 'Set on the Sync screen, together with the passphrase.' },
  { key: 'backup_tools', label: 'Backup tools (name = absolute path, one a line)', group: 'Scripts and files', kind: { type: 'map' } },
  { key: 'ai_enabled', label: 'AI assistant', group: 'AI', kind: bool },
  // Filled from the ai_providers answer when the screen opens (aiProviderField).
  { key: 'ai_provider', label: 'Provider', group: 'AI', kind: { type: 'choice', options: [] } },
  { key: 'ai_model', label: 'Model', group: 'AI', kind: text },
  { key: 'ai_endpoint', label: 'Endpoint', group: 'AI', kind: text },
  { key: 'check_updates_on_launch', label: 'Check for updates at launch', group: 'Updates', kind: bool },
  { key: 'auto_install_updates', label: 'Install updates automatically', group: 'Updates', kind: bool },
];

/** The text a form field edits for a value of the record. */
export function fieldText(kind: FieldKind, value: unknown): string {
  switch (kind.type) {
    case 'lines':
      return (value as string[] | undefined ?? []).join('\n');
    case 'map':
    case 'keys':
      return Object.entries(value as Record<string, string> | undefined ?? {}).map(([k, v]) => `${k} = ${v}`).join('\n');
    default:
      return value == null ? '' : String(value);
  }
}

/** Reads a form field back into the record's value; an error text when it cannot be read. */
export function parseField(kind: FieldKind, input: string): { value: unknown } | { error: string } {
  switch (kind.type) {
    case 'number': {
      const t = input.trim();
      if (!/^\d+$/.test(t)) return { error: `Enter a whole number from ${kind.min} to ${kind.max}.` };
      const n = Number(t);
      if (n > U32) return { error: `Enter a whole number from ${kind.min} to ${kind.max}.` };
      return { value: n };
    }
    case 'lines':
      return { value: input.split('\n').map((l) => l.trim()).filter((l) => l !== '') };
    case 'map':
    case 'keys': {
      const out: Record<string, string> = {};
      for (const [i, raw] of input.split('\n').entries()) {
        const line = raw.trim();
        if (line === '') continue;
        const eq = line.indexOf('=');
        if (eq <= 0) return { error: `Line ${i + 1}: write name = value.` };
        out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
      }
      return { value: out };
    }
    case 'bool':
      return { value: input === 'true' };
    default:
      return { value: input };
  }
}

// ---------------------------------------------------------------- key bindings

/** The editor actions a user can bind in the keymap setting, with what they do. */
export const KEY_ACTIONS = {
  run_statement: 'Run the statement at the caret',
  run_script: 'Run the whole script',
  save: 'Save the script or file',
  format: 'Format the SQL',
} as const;
export type KeyAction = keyof typeof KEY_ACTIONS;

/** The keys bound to one action in the keymap field's text ("" when none). */
export function bindingIn(text: string, action: KeyAction): string {
  const r = parseField({ type: 'map' }, text);
  return 'value' in r ? ((r.value as Record<string, string>)[action] ?? '') : '';
}

/** The keymap field's text with one action bound to `keys` (removed when blank); other lines stay as they were. */
export function withBinding(text: string, action: KeyAction, keys: string): string {
  const lines = text.split('\n').filter((l) => l.trim() !== '' && l.slice(0, Math.max(0, l.indexOf('='))).trim() !== action);
  if (keys.trim() !== '') lines.push(`${action} = ${keys.trim()}`);
  return lines.join('\n');
}

/** The keymap setting's bindings of known actions, as editor key names ("Ctrl-Alt-r" or "Mod-s"). */
export function userBindings(map: Record<string, string> | undefined): { action: KeyAction; key: string }[] {
  const out: { action: KeyAction; key: string }[] = [];
  for (const [action, key] of Object.entries(map ?? {})) {
    if (!(action in KEY_ACTIONS) || key.trim() === '') continue;
    // Written either way: "Ctrl+Alt+R" as in the menus, or CodeMirror's "Ctrl-Alt-r".
    const parts = key.trim().split(/[+-](?=.)/).map((p) => p.trim()).filter((p) => p !== '');
    const last = parts.pop()!;
    out.push({ action: action as KeyAction, key: [...parts, last.length === 1 ? last.toLowerCase() : last].join('-') });
  }
  return out;
}

// ---------------------------------------------------------------- snippets

export interface Snippet { id: string; name: string; prefix: string; body: string; updated_at: number }

/** The word before the caret: letters, digits, underscores and dashes. */
export function wordBefore(doc: string, caret: number): { from: number; word: string } {
  let from = caret;
  while (from > 0 && /[\w-]/.test(doc[from - 1])) from--;
  return { from, word: doc.slice(from, caret) };
}

/** Snippets whose prefix starts with the typed word (case-insensitive), exact matches first. */
export function snippetMatches(word: string, snippets: Snippet[]): Snippet[] {
  if (word === '') return [];
  const w = word.toLowerCase();
  return snippets
    .filter((s) => s.prefix !== '' && s.prefix.toLowerCase().startsWith(w))
    .sort((a, b) => Number(b.prefix.toLowerCase() === w) - Number(a.prefix.toLowerCase() === w) || a.prefix.localeCompare(b.prefix));
}

// ---------------------------------------------------------------- history

export type HistoryStatus = 'ok' | 'error' | 'cancelled';
export interface HistoryEntry {
  id: number;
  connection_id: string | null;
  connection_name: string;
  database: string;
  sql: string;
  executed_at: number;
  duration_ms: number;
  status: HistoryStatus;
  rows: number | null;
  error: string | null;
}

/** The query of a history search; empty filters are left out. */
export function historyQuery(search: string, status: HistoryStatus | '', connectionId: string | null, beforeId: number | null, limit = 100) {
  return {
    search: search.trim() === '' ? null : search.trim(),
    connection_id: connectionId,
    status: status === '' ? null : status,
    from_ms: null,
    to_ms: null,
    before_id: beforeId,
    limit,
  };
}

/** One row of the ai_providers answer. */
export interface AiProviderRow {
  provider: string; name: string; base_url: string; default_model: string | null; key_required: boolean; key_url: string;
}

/** The settings fields with the provider choice made of the providers the back end lists, by their display names. */
export function withAiProviders(fields: SettingsField[], rows: AiProviderRow[]): SettingsField[] {
  return fields.map((f) => (f.key === 'ai_provider'
    ? { ...f, kind: { type: 'choice' as const, options: rows.map((r) => r.provider), labels: Object.fromEntries(rows.map((r) => [r.provider, r.name])) } }
    : f));
}

/** A key page address that may be linked: https only, so that no script or other scheme can hide behind the link. */
export const keyPageLink = (url: string): string | null => (/^https:\/\/[^\s]+$/.test(url) ? url : null);

/**
 * Why Load models cannot list what the screen shows, or null when it can: the command asks the
 * provider and endpoint as saved, with the key stored for that provider, so a choice or a key
 * typed on screen must be saved first. `shown` and `saved` hold the provider and endpoint texts.
 */
export function unsavedModelSource(
  shown: { ai_provider: string; ai_endpoint: string }, saved: { ai_provider: string; ai_endpoint: string },
  typedKey: string, name: (provider: string) => string,
): string | null {
  const provider = shown.ai_provider !== saved.ai_provider;
  const endpoint = shown.ai_endpoint.trim() !== saved.ai_endpoint.trim();
  if (provider || endpoint) {
    const what = provider && endpoint ? 'provider and endpoint' : provider ? 'provider' : 'endpoint';
    return `Load models asks the saved provider (${name(saved.ai_provider)}) at its saved endpoint. Save the settings first to list the models of the ${what} chosen here.`;
  }
  if (typedKey.trim()) return `Load models uses the stored ${name(shown.ai_provider)} key. Save the key typed here first (Save key).`;
  return null;
}
