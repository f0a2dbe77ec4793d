// The progress of a long job (an export, an import, a backup) as the job bar
// shows it: how far, in what words, and the job's id.

export function countText(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

/** One "transfer-progress" event. */
export interface TransferProgress { job_id: string; rows: number; bytes: number; total_bytes: number | null; detail: string | null }

/** A job id of the page's own: random, so that two windows never share one. */
export function newJobId(prefix: string, random: () => Uint8Array = () => crypto.getRandomValues(new Uint8Array(12))): string {
  return `${prefix}-${Array.from(random(), (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

/** How far the job is, from 0 to 1, when its total is known; null otherwise (the bar then only shows that it moves). */
export function progressFraction(p: TransferProgress | null, done = false): number | null {
  if (done) return 1;
  if (!p || p.total_bytes == null || p.total_bytes <= 0) return null;
  return Math.max(0, Math.min(1, p.bytes / p.total_bytes));
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

/** "850 ms", "12.4 s", "3 min 05 s", "1 h 02 min". */
export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const whole = Math.floor(s);
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
  return `${Math.floor(whole / 3600)} h ${String(Math.floor((whole % 3600) / 60)).padStart(2, '0')} min`;
}

/** The line beside the bar: rows and bytes so far, of the total where known, and the job's own words. */
export function progressText(p: TransferProgress | null, unit: 'rows' | 'objects' = 'rows'): string {
  if (!p) return 'Starting…';
  const parts: string[] = [];
  if (p.rows) parts.push(countText(p.rows, unit === 'rows' ? 'row' : 'object'));
  if (p.bytes) parts.push(p.total_bytes ? `${bytesText(p.bytes)} of ${bytesText(p.total_bytes)}` : bytesText(p.bytes));
  if (p.detail) parts.push(p.detail);
  return parts.length ? parts.join(' · ') : 'Working…';
}
