import { describe, expect, it } from 'vitest';
import {
  closeQuestion, CloseQuestion, isUnsaved, keepDraft, MAX_KEPT_DRAFTS, placeRestoredTab, readUiState, scriptNameFor, takeDraft, TabDoc, unkeptText,
} from './layoutLogic';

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
    // A draft of the earlier form, one text per connection, is a list of one.
    expect(s.drafts).toEqual({ c1: ['a'] });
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

  it('reads each connection\'s closed tabs\' texts, dropping blanks and what is not text', () => {
    const many = Array.from({ length: MAX_KEPT_DRAFTS + 3 }, (_, i) => `select ${i}`);
    const s = readUiState({ drafts: { a: ['select 1', 2, '  ', 'select 2'], b: '', c: ['\n'], d: many, e: { x: 1 } } });
    expect(s.drafts).toEqual({ a: ['select 1', 'select 2'], d: many.slice(0, MAX_KEPT_DRAFTS) });
  });
});

describe('closed tabs\' texts', () => {
  it('keeps a closed tab\'s text first, once, and never a blank one', () => {
    expect(keepDraft([], 'select 1')).toEqual(['select 1']);
    expect(keepDraft(['a', 'b'], 'b')).toEqual(['b', 'a']);
    expect(keepDraft(['a'], ' \n\t')).toEqual(['a']);
    const full = Array.from({ length: MAX_KEPT_DRAFTS }, (_, i) => `t${i}`);
    expect(keepDraft(full, 'new')).toEqual(['new', ...full.slice(0, MAX_KEPT_DRAFTS - 1)]);
  });

  it('gives a new tab the newest text that no open tab of the connection shows', () => {
    const cases: [string[], string[], string | null, string[]][] = [
      [[], [], null, []],
      [['b', 'a'], [], 'b', ['a']],
      [['b', 'a'], ['b'], 'a', ['b']],
      [['b'], ['b', ''], null, ['b']],
    ];
    for (const [list, open, text, rest] of cases) expect(takeDraft(list, open)).toEqual({ text, rest });
  });

  it('counts a tab\'s text at risk unless blank, run as it stands, saved, or the closed tab\'s text it opened with', () => {
    const script: TabDoc = { kind: 'script', id: 's', name: 'n', base: 'select 1' };
    const none: Parameters<typeof unkeptText>[1] = { ranDoc: null, keptText: null, doc: null };
    const cases: [string, typeof none, boolean][] = [
      ['select 1', none, true],
      [' \n ', none, false],
      ['select 1', { ...none, ranDoc: 'select 1' }, false],
      // Typed on after the run: the new text is not in the history.
      ['select 1;\nselect 2', { ...none, ranDoc: 'select 1' }, true],
      ['select 1', { ...none, doc: script }, false],
      ['select 1 ', { ...none, doc: script }, true],
      ['select 1', { ...none, keptText: 'select 1' }, false],
      ['select 1 -- more', { ...none, keptText: 'select 1' }, true],
    ];
    for (const [text, was, want] of cases) expect(unkeptText(text, was), JSON.stringify([text, was])).toBe(want);
  });

  it('asks before a tab closes about its text, then a running statement, then a transaction', () => {
    const idle = { unkept: false, running: false, tx: 'auto' };
    const all = { unkept: true, running: true, tx: 'open' };
    const cases: [typeof idle | undefined, boolean, CloseQuestion[], CloseQuestion | null][] = [
      [idle, false, [], null],
      [undefined, false, [], null],
      [all, false, [], 'draft'],
      [all, false, ['draft'], 'running'],
      [all, false, ['draft', 'running'], 'tx'],
      [all, false, ['draft', 'running', 'tx'], null],
      [{ ...idle, tx: 'failed' }, false, [], 'tx'],
      [{ ...idle, running: true }, false, [], 'running'],
      // A session already closed holds no statement or transaction, but its text is still the user's.
      [all, true, [], 'draft'],
      [all, true, ['draft'], null],
    ];
    for (const [s, closed, answered, want] of cases) expect(closeQuestion(s, closed, answered), JSON.stringify([s, closed, answered])).toBe(want);
  });

  it.each([
    ['select 1', 'select 1'],
    ['\n  -- monthly totals\nselect 1', 'monthly totals'],
    ['/* tagged */ select 2', 'tagged select 2'],
    ['/*\n * top ten\n */', 'top ten'],
    ['   \n', 'Untitled'],
    [`select ${'x, '.repeat(40)}`, `select ${'x, '.repeat(40)}`.slice(0, 59) + '…'],
  ])('names a script saved from a closing tab %j as %j', (text, name) => {
    expect(scriptNameFor(text)).toBe(name);
  });
});
