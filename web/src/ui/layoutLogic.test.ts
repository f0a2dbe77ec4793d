import { describe, expect, it } from 'vitest';
import { isUnsaved, placeRestoredTab, readUiState } from './layoutLogic';

describe('saved layout', () => {
  it('keeps what is well formed and drops the rest', () => {
    const s = readUiState({
      tabs: [
        { connection_id: 'c1', text: 'select 1', doc: { kind: 'script', id: 's1', name: 'n', base: 'select 1' } },
        { connection_id: 7 },
        { connection_id: 'c2', doc: { kind: 'file', base: 'x' } },
      ],
      active: 1,
      sizes: { editor: 300, bad: -4, nan: 'x' },
      sidebar_open: false,
      drafts: { c1: 'a', c2: 3 },
    });
    expect(s.tabs).toEqual([
      { connection_id: 'c1', text: 'select 1', doc: { kind: 'script', id: 's1', name: 'n', base: 'select 1' } },
      { connection_id: 'c2', text: '', doc: null },
    ]);
    expect(s.active).toBe(1);
    expect(s.sizes).toEqual({ editor: 300 });
    expect(s.sidebar_open).toBe(false);
    expect(s.drafts).toEqual({ c1: 'a' });
  });

  it.each([null, 'text', [], { tabs: 'x', active: 5 }])('reads %j as the empty state', (raw) => {
    expect(readUiState(raw)).toEqual({ tabs: [], active: 0, sizes: {}, sidebar_open: null, drafts: {} });
  });

  it('keeps the tables open beside a tab, dropping entries that name no table', () => {
    const s = readUiState({
      tabs: [{
        connection_id: 'c1', text: '',
        tables: [
          { kind: 'table', database: 'main', schema: null, name: 'items' },
          { kind: 'view', database: 'app', schema: 'public', name: 'v' },
          { kind: 'index', database: 'app', schema: 'public', name: 'ix' },
          { kind: 'table', database: 'app', schema: 3, name: 't' },
          { kind: 'table', database: 'app', schema: null, name: '' },
          'items',
        ],
      }, { connection_id: 'c2', tables: 'x' }],
    });
    expect(s.tabs[0].tables).toEqual([
      { kind: 'table', database: 'main', schema: null, name: 'items' },
      { kind: 'view', database: 'app', schema: 'public', name: 'v' },
    ]);
    expect(s.tabs[1]).toEqual({ connection_id: 'c2', text: '', doc: null });
  });

  it('marks a text unsaved only against a loaded script or file', () => {
    expect(isUnsaved(null, 'x')).toBe(false);
    expect(isUnsaved({ kind: 'file', path: '/a.sql', base: 'x' }, 'x')).toBe(false);
    expect(isUnsaved({ kind: 'file', path: '/a.sql', base: 'x' }, 'x ')).toBe(true);
  });

  it('opens the last run\'s tabs again before the tabs the user opened meanwhile', () => {
    const restored = (t: string) => t.startsWith('r');
    const cases: [string[], string, string[]][] = [
      [[], 'r1', ['r1']],
      [['r1'], 'r2', ['r1', 'r2']],
      [['u1'], 'r1', ['r1', 'u1']],
      [['r1', 'u1', 'u2'], 'r2', ['r1', 'r2', 'u1', 'u2']],
      // The user closed r1 and opened u1 while r2 was still opening.
      [['u1'], 'r2', ['r2', 'u1']],
      [['u1', 'r1', 'u2'], 'r2', ['u1', 'r1', 'r2', 'u2']],
    ];
    for (const [tabs, tab, want] of cases) expect(placeRestoredTab(tabs, tab, restored)).toEqual(want);
  });
});
