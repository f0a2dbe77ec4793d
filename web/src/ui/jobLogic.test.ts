import { describe, expect, it } from 'vitest';
import { bytesText, durationText, newJobId, progressFraction, progressText, TransferProgress } from './jobLogic';

describe('progress', () => {
  const p = (x: Partial<TransferProgress>): TransferProgress => ({ job_id: 'j', rows: 0, bytes: 0, total_bytes: null, detail: null, ...x });
  it.each([
    [null, false, null],
    [p({ bytes: 10 }), false, null],
    [p({ bytes: 10, total_bytes: 0 }), false, null],
    [p({ bytes: 25, total_bytes: 100 }), false, 0.25],
    // A file that grew past its first size does not overflow the bar.
    [p({ bytes: 150, total_bytes: 100 }), false, 1],
    // A finished job's bar is full, whatever its last event said.
    [p({ bytes: 10 }), true, 1],
    [null, true, 1],
  ])('%j done=%s', (x, done, f) => expect(progressFraction(x, done)).toBe(f));

  it.each([
    [null, 'Starting…'],
    [p({}), 'Working…'],
    [p({ rows: 1200, bytes: 2048 }), '1,200 rows · 2.0 KiB'],
    [p({ bytes: 5 * 1024 * 1024, total_bytes: 10 * 1024 * 1024, detail: 'dumping table public.a' }), '5.0 MiB of 10 MiB · dumping table public.a'],
  ])('%j', (x, text) => expect(progressText(x)).toBe(text));

  it.each([[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [15 * 1024, '15 KiB'], [3 * 1024 ** 3, '3.0 GiB']])('%d bytes', (n, t) => expect(bytesText(n)).toBe(t));
  it.each([[850, '850 ms'], [12_400, '12.4 s'], [185_000, '3 min 05 s'], [3_720_000, '1 h 02 min']])('%d ms', (n, t) => expect(durationText(n)).toBe(t));

  it('job ids are the prefix and random hex', () => {
    expect(newJobId('export', () => new Uint8Array([0, 15, 255]))).toBe('export-000fff');
    expect(newJobId('x')).toMatch(/^x-[0-9a-f]{24}$/);
  });
});
