// Formatting and filtering for the monitor screen, kept apart from React so it can be tested.
import type { ConfirmationRequest } from '../api/api';

export const REFRESH_CHOICES: { label: string; ms: number }[] = [
  { label: 'Off', ms: 0 },
  { label: '2 s', ms: 2000 },
  { label: '5 s', ms: 5000 },
  { label: '10 s', ms: 10000 },
];

/** Compact duration: "850 ms", "12.3 s", "4 m 05 s", "2 h 03 m"; a dash when unknown. */
export function formatDuration(ms: number | null | undefined): string {
  if (ms == null || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.floor(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const sec = whole % 60;
  if (h > 0) return `${h} h ${String(m).padStart(2, '0')} m`;
  return `${m} m ${String(sec).padStart(2, '0')} s`;
}

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];

/** Sizes in powers of 1024 with one decimal above bytes. */
export function formatBytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n) || n < 0) return '—';
  let v = n;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${UNITS[i]}`;
}

/** A process counts as long-running once it is active and has run at least the threshold. */
export function isLongRunning(p: { active: boolean; duration_ms: number | null }, thresholdSecs: number): boolean {
  return p.active && p.duration_ms != null && p.duration_ms >= thresholdSecs * 1000;
}

/** The program names each of its connections "Zorvantis", or "Zorvantis (catalog)" and the like by purpose. */
const OWN_APPLICATION = /^Zorvantis(?: \(([a-z]+)\))?$/;

const OWN_ROLES: Record<string, string> = {
  '': 'editor',
  catalog: 'catalog',
  edit: 'table edit',
  export: 'export',
};

/**
 * What the program uses a session of its own for ("editor", "catalog", ...), or null when the session is
 * somebody else's. Another instance of the program reports the same names, so it is marked too: ending it
 * is as disruptive to whoever runs it. A row the back end names as one of the program's open sessions is
 * its own whatever name the connection has since given itself.
 */
export function ownSessionRole(p: { application?: string | null; session_id?: string | null }): string | null {
  const m = p.application != null ? OWN_APPLICATION.exec(p.application) : null;
  if (!m) return p.session_id ? 'session' : null;
  return OWN_ROLES[m[1] ?? ''] ?? m[1];
}

/** What the monitor says of an own session that belongs to no tab of this window. */
export const ANOTHER_WINDOW = 'another window';

/**
 * Which tab an own session belongs to: the tab's title as the tab strip shows it, `ANOTHER_WINDOW` for a
 * session of the program that this window does not hold, null when the back end could not tell.
 */
export function ownSessionTab(p: { session_id?: string | null }, titles: ReadonlyMap<string, string>): string | null {
  if (!p.session_id) return null;
  return titles.get(p.session_id) ?? ANOTHER_WINDOW;
}

/** The badge of an own session: "this app · editor", and its tab where known. */
export function ownSessionBadge(role: string, tab: string | null): string {
  return `this app · ${role}${tab ? ` · ${tab}` : ''}`;
}

function tabPhrase(tab: string): string {
  return tab === ANOTHER_WINDOW ? 'a tab in another window' : `the tab “${tab}”`;
}

/**
 * The first question about one of the program's own sessions, cancel or terminate, with a line naming the
 * tab it belongs to after the target; unchanged when the tab is not known.
 */
export function withOwnTab(first: ConfirmationRequest, p: { application?: string | null; session_id?: string | null }, tab: string | null): ConfirmationRequest {
  const role = ownSessionRole(p);
  if (role == null || tab == null) return first;
  return {
    ...first,
    reasons: [...first.reasons.slice(0, 1), `It is the ${role} connection of ${tabPhrase(tab)}.`, ...first.reasons.slice(1)],
  };
}

/**
 * The second question before ending one of the program's own sessions: the first question's target, and
 * what the program loses with it; `tab` names where the session belongs when known. Cancelling a statement
 * needs no second question.
 */
export function ownSessionRequest(first: ConfirmationRequest, p: { pid: number; application?: string | null; session_id?: string | null },
  tab: string | null = null): ConfirmationRequest | null {
  const role = ownSessionRole(p);
  if (role == null) return null;
  const where = tab == null ? '' : tab === ANOTHER_WINDOW ? ' in another window' : ` of the tab “${tab}”`;
  return {
    ...first,
    // A name typed for the first question is not asked for again.
    require_typed_name: null,
    title: `Terminate the program's own ${role} session${where}?`,
    reasons: [
      `pid ${p.pid} is one of Zorvantis's own sessions${tab == null ? '' : `: the ${role} connection of ${tabPhrase(tab)}`} (application ${p.application ?? 'unnamed'}).`,
      ...first.reasons.slice(0, 1),
      `Ending it stops whatever the program is doing on its ${role} connection.`,
    ],
  };
}
