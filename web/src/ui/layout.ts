// The workspace layout (open tabs and their text, panel sizes, each connection's
// last editor text), kept by the back end with get_ui_state/set_ui_state so that
// it outlives a restart of the program. Changes are written after a short pause.
import { invoke, transport } from '../api/invoke';
import { emptyUiState, readUiState, UiState } from './layoutLogic';

const KEY = 'workspace';
const WRITE_DELAY_MS = 400;

let state: UiState = emptyUiState();
let timer: number | undefined;
let onWriteError: ((e: unknown) => void) | null = null;

/** Reads the stored layout once at start; a failure starts from the empty layout and is reported. */
export async function loadLayout(): Promise<UiState> {
  state = readUiState(await invoke<unknown>('get_ui_state', { key: KEY }));
  return state;
}

export const layout = (): UiState => state;

/** Reports a failed write to the screen. */
export function onLayoutWriteError(f: (e: unknown) => void) {
  onWriteError = f;
}

export function updateLayout(change: (s: UiState) => void) {
  change(state);
  window.clearTimeout(timer);
  timer = window.setTimeout(() => void flushLayout(), WRITE_DELAY_MS);
}

export async function flushLayout() {
  window.clearTimeout(timer);
  timer = undefined;
  try {
    await invoke('set_ui_state', { key: KEY, value: state });
  } catch (e) {
    onWriteError?.(e);
  }
}

/**
 * The write as the page goes away (a reload, a closed tab): sent so that it
 * outlives the page, which an ordinary request need not. Browsers cap such a
 * request's body; a larger layout goes as an ordinary request, on a best effort.
 */
export function flushLayoutOnLeave() {
  window.clearTimeout(timer);
  timer = undefined;
  const body = JSON.stringify({ key: KEY, value: state });
  void fetch(transport.commandUrl('set_ui_state'), { method: 'POST', headers: transport.headers(), body, keepalive: body.length < 60_000 })
    .catch(() => undefined);
}
