// The settings the back end keeps, as every screen reads them, and the page's
// theme they choose.
import { createContext, useContext } from 'react';

export type Theme = 'dark' | 'light' | 'system';
export interface Settings {
  theme: Theme;
  language: string;
  row_limit: number;
  timeout_secs: number;
  confirm_destructive: boolean;
  confirm_production_writes: boolean;
  keep_history: boolean;
  editor_font_size: number;
  editor_font_family: string;
  editor_line_height: number;
  editor_ligatures: boolean;
  editor_vim: boolean;
  keymap: Record<string, string>;
  page_size: number;
  manual_commit: boolean;
  mask_columns: boolean;
  mask_patterns: string[];
  history_max_entries: number;
  history_max_days: number;
  history_redact_literals: boolean;
  autosave_scripts: boolean;
  ai_enabled: boolean;
  ai_provider: string;
  ai_model: string;
  ai_endpoint: string;
  check_updates_on_launch: boolean;
  auto_install_updates: boolean;
  sync_folder: string;
  scripts_folder: string;
  backup_tools: Record<string, string>;
}

export const SettingsContext = createContext<Settings | null>(null);
export const useSettings = () => useContext(SettingsContext);

/** Whether the page is drawn light: the theme, or for "system" the desktop's preference. */
export function isLight(theme: Theme | undefined, prefersLight: boolean): boolean {
  return theme === 'light' || (theme === 'system' && prefersLight);
}
