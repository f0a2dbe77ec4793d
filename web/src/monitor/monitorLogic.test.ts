import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, isLongRunning } from './monitorLogic';

describe('formatDuration', () => {
  it.each([
    [null, '—'],
    [-1, '—'],
    [0, '0 ms'],
    [999.6, '1000 ms'],
    [1000, '1.0 s'],
    [59_949, '59.9 s'],
    [60_000, '1 m 00 s'],
    [245_000, '4 m 05 s'],
    [3_600_000, '1 h 00 m'],
    [7_380_000, '2 h 03 m'],
  ])('%s → %s', (ms, text) => expect(formatDuration(ms as number | null)).toBe(text));
});

describe('formatBytes', () => {
  it.each([
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 kB'],
    [1536 * 1024, '1.5 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
  ])('%s → %s', (n, text) => expect(formatBytes(n as number | null)).toBe(text));
});

describe('isLongRunning', () => {
  it.each([
    [{ active: true, duration_ms: 5000 }, 5, true],
    [{ active: true, duration_ms: 4999 }, 5, false],
    [{ active: false, duration_ms: 60_000 }, 5, false],
    [{ active: true, duration_ms: null }, 5, false],
  ])('%o over %ss → %s', (p, secs, want) => expect(isLongRunning(p, secs)).toBe(want));
});
