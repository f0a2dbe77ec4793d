import { describe, expect, it } from 'vitest';
import type { ConfirmationRequest } from '../api/api';
import { ANOTHER_WINDOW, formatBytes, formatDuration, isLongRunning, ownSessionBadge, ownSessionRequest, ownSessionRole, ownSessionTab, withOwnTab } from './monitorLogic';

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

  const titles = new Map([['s1', 'Shop (1)'], ['s2', 'Shop (2)']]);

  it.each<[{ application: string; session_id?: string | null }, string, string | null, string]>([
    [{ application: 'Zorvantis', session_id: 's2' }, 'editor', 'Shop (2)', 'this app · editor · Shop (2)'],
    [{ application: 'Zorvantis (catalog)', session_id: 's1' }, 'catalog', 'Shop (1)', 'this app · catalog · Shop (1)'],
    // A session of the program that this window does not hold.
    [{ application: 'Zorvantis', session_id: 'gone' }, 'editor', ANOTHER_WINDOW, 'this app · editor · another window'],
    // The back end could not tell (another instance, an engine that cannot say).
    [{ application: 'Zorvantis', session_id: null }, 'editor', null, 'this app · editor'],
    [{ application: 'Zorvantis' }, 'editor', null, 'this app · editor'],
    // Ours, though the connection has renamed itself since.
    [{ application: 'renamed', session_id: 's1' }, 'session', 'Shop (1)', 'this app · session · Shop (1)'],
  ])('%o is the %s of %s', (p, role, tab, badge) => {
    expect(ownSessionRole(p)).toBe(role);
    expect(ownSessionTab(p, titles)).toBe(tab);
    expect(ownSessionBadge(role, ownSessionTab(p, titles))).toBe(badge);
  });

  const cancel: ConfirmationRequest = { ...first, title: 'Cancel process 20234?', require_typed_name: null, destructive: false,
    reasons: ['pid 20234 · user zv · application Zorvantis, seen through Shop (PostgreSQL)',
      'Cancelling stops the running statement; its transaction may roll back.'] };

  it('names the tab in the first question after its target, cancel or terminate', () => {
    const p = { application: 'Zorvantis', session_id: 's2' };
    expect(withOwnTab(cancel, p, 'Shop (2)').reasons).toEqual([cancel.reasons[0], 'It is the editor connection of the tab “Shop (2)”.', cancel.reasons[1]]);
    expect(withOwnTab(cancel, p, ANOTHER_WINDOW).reasons[1]).toBe('It is the editor connection of a tab in another window.');
    expect(withOwnTab(cancel, p, null)).toBe(cancel);
    expect(withOwnTab(cancel, { application: 'psql' }, null)).toBe(cancel);
  });

  it('names the tab in the second question, and keeps the first target', () => {
    const p = { pid: 20234, application: 'Zorvantis (edit)', session_id: 's1' };
    const shown = withOwnTab(first, p, 'Shop (1)');
    const second = ownSessionRequest(shown, p, 'Shop (1)');
    expect(second?.title).toBe("Terminate the program's own table edit session of the tab “Shop (1)”?");
    expect(second?.reasons).toEqual([
      "pid 20234 is one of Zorvantis's own sessions: the table edit connection of the tab “Shop (1)” (application Zorvantis (edit)).",
      first.reasons[0],
      'Ending it stops whatever the program is doing on its table edit connection.',
    ]);
    expect(ownSessionRequest(first, p, ANOTHER_WINDOW)?.title).toBe("Terminate the program's own table edit session in another window?");
  });
});
