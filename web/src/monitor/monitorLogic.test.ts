import { describe, expect, it } from 'vitest';
import type { ConfirmationRequest } from '../api/api';
import { formatBytes, formatDuration, isLongRunning, ownSessionRequest, ownSessionRole } from './monitorLogic';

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

describe('own sessions', () => {
  it.each([
    ['Zorvantis', 'editor'],
    ['Zorvantis (catalog)', 'catalog'],
    ['Zorvantis (edit)', 'table edit'],
    ['Zorvantis (export)', 'export'],
    ['reporting-job', null],
    ['Zorvantis-like', null],
    ['psql Zorvantis', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('%s → %s', (application, role) => expect(ownSessionRole({ application })).toBe(role));

  const first: ConfirmationRequest = {
    title: 'Terminate process 20234?',
    reasons: ['pid 20234 · user zv · application Zorvantis (edit), seen through Shop (PostgreSQL)',
      'Terminating ends the session; its open transaction is rolled back.'],
    require_typed_name: 'Shop',
    destructive: true,
    connection_name: 'Shop',
    environment: 'Production',
  };

  it('asks a second time about its own session, naming it and the first target', () => {
    const second = ownSessionRequest(first, { pid: 20234, application: 'Zorvantis (edit)' });
    expect(second).toEqual({
      ...first,
      require_typed_name: null,
      title: "Terminate the program's own table edit session?",
      reasons: [
        "pid 20234 is one of Zorvantis's own sessions (application Zorvantis (edit)).",
        'pid 20234 · user zv · application Zorvantis (edit), seen through Shop (PostgreSQL)',
        'Ending it stops whatever the program is doing on its table edit connection.',
      ],
    });
  });

  it('asks only once about anybody else', () => {
    expect(ownSessionRequest(first, { pid: 20234, application: 'reporting-job' })).toBeNull();
    expect(ownSessionRequest(first, { pid: 20234 })).toBeNull();
  });
});
