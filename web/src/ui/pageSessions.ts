// The sessions this page opened, remembered in the browser tab's session
// storage: a reload (or a crash of the page) leaves them open in the back
// end, so the next page of the same tab closes them before it opens its own.
// Other tabs keep theirs: each tab has its own session storage.
import { invoke, transport } from '../api/invoke';

const KEY = 'zv-page-sessions';

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
const storage = (): Store | null => {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
};

export function rememberSessions(ids: string[], store: Store | null = storage()): void {
  try {
    store?.setItem(KEY, JSON.stringify(ids));
  } catch {
    // storage full or refused: a reload then leaves these sessions to the back end's idle limits
  }
}

/** The ids the previous page of this tab left, read once (the entry is removed). */
export function takeLeftSessions(store: Store | null = storage()): string[] {
  let text: string | null = null;
  try {
    text = store?.getItem(KEY) ?? null;
    store?.removeItem(KEY);
  } catch {
    return [];
  }
  if (!text) return [];
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : [];
  } catch {
    return [];
  }
}

/** Closes what the previous page left; a session already gone is no matter. */
export async function closeSessions(ids: string[]): Promise<void> {
  await Promise.all(ids.map((sessionId) => invoke('disconnect', { sessionId }).catch(() => undefined)));
}

/** As the page goes away: each session's disconnect sent so that it outlives the page. */
export function closeOnLeave(ids: string[]): void {
  for (const sessionId of ids) {
    void fetch(transport.commandUrl('disconnect'), {
      method: 'POST', headers: transport.headers(), body: JSON.stringify({ sessionId }), keepalive: true,
    }).catch(() => undefined);
  }
}
