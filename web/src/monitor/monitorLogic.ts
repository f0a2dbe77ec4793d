// Formatting and filtering for the monitor screen, kept apart from React so it can be tested.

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
