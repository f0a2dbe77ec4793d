import {describe, expect, it} from 'vitest';

import {Cell, FetchMoreAnswer} from '../api/api';

import {reordered, RowStore} from './rowStore';

const cells = (s: RowStore, columns: number) =>
    Array.from({length: s.length}, (_, r) => Array.from({length: columns}, (_, c) => s.cell(r, c)));

describe('row store', () => {
  // Each cell comes back as the page sent it: the same kind, value text and flags, nothing added.
  it.each([
    {kind: 'null'},
    {kind: 'text', value: ''},
    {kind: 'text', value: 'NULL'},
    {kind: 'text', value: 'tab\tline\nquote" é ✓ 𝄞'},
    {kind: 'text', value: 'abc', truncated: true},
    {kind: 'json', value: '{"a":[1,2]}'},
    {kind: 'json', value: '[1', truncated: true},
    {kind: 'number', value: '12.50'},
    {kind: 'number', value: '123456789012345678901'},
    {kind: 'number', value: '-0'},
    {kind: 'number', value: 'NaN'},
    {kind: 'number', value: ''},
    {kind: 'bool', value: false},
    {kind: 'bool', value: true},
    {kind: 'temporal', value: '2024-01-02 03:04:05+02', zoned: true},
    {kind: 'temporal', value: '2024-01-02', zoned: false},
    {kind: 'binary', length: 3, head_hex: '01abff'},
    {kind: 'unsupported', type_name: 'geometry', value: null},
    {kind: 'unsupported', type_name: 'geometry', value: 'POINT(1 2)'},
    // Shapes the back end does not send are kept whole rather than read wrong.
    {kind: 'text', value: 'x', truncated: false},
    {kind: 'temporal', value: 'x'},
    {kind: 'number', value: 5},
    {kind: 'interval', value: '1 day'},
    // Escapes, read wherever they are in the value.
    {kind: 'text', value: 'say "hi"'},
    {kind: 'text', value: 'ends in a backslash \\'},
    {kind: 'text', value: '\\"'},
    {kind: 'json', value: '{"k":"\\u0000 \u0001"}', truncated: true},
    {kind: 'temporal', value: '"', zoned: false},
    // A JSON value some engines send as the value itself.
    {kind: 'json', value: {a: [1, {b: '}'}]}},
  ] as Cell[])('keeps %j', (cell) => {
    const row: Cell[] = [{kind: 'text', value: 'before'}, cell, {kind: 'number', value: '7'}];
    expect(cells(RowStore.from([row, row]), 3)).toEqual([row, row]);
    // Read from the answer's text, and from a text spaced out (left to JSON.parse), the same.
    const answer = {rows: [row, row], has_more: true, duration_ms: 4};
    for (const text of [JSON.stringify(answer), JSON.stringify(answer, null, 1)]) {
      const page = RowStore.fromAnswer<FetchMoreAnswer>(text);
      expect(cells(page.rows, 3)).toEqual([row, row]);
      expect([page.has_more, page.duration_ms]).toEqual([true, 4]);
    }
  });

  it.each([
    ['{"rows":[],"has_more":false,"duration_ms":1}', 0],
    ['{"rows":[[]],"has_more":false,"duration_ms":1}', 1],
    [
      '{"rows":[[{"kind":"null"}],[{"kind":"null"},{"kind":"null"}]],"has_more":false,"duration_ms":1}',
      2
    ],
  ])('reads the rows of %s', (text, rows) => {
    const page = RowStore.fromAnswer<FetchMoreAnswer>(text);
    expect(page.rows.length).toBe(rows);
    expect(page.has_more).toBe(false);
  });

  // A text cut short or not JSON fails as JSON.parse fails, rather than giving part of a page.
  it.each([
    '{"rows":[[{"kind":"text","value":"abc"}],[{"kind":"number","value":"1',
    '{"rows":[[{"kind":"text","value":"abc"}]',
    '{"rows":[[{"kind":"text","value":"a\\"}]],"has_more":false',
    '{"rows":[[{"kind":"bool","value":maybe}]],"has_more":false,"duration_ms":1}',
    'Internal error',
    '',
  ])('refuses %j',
     (text) => expect(() => RowStore.fromAnswer<FetchMoreAnswer>(text)).toThrow(SyntaxError));

  it('finds rows across pages, and nothing outside them', () => {
    const page = (from: number, n: number): Cell[][] => Array.from(
        {length: n},
        (_, i) =>
            [{kind: 'number', value: String(from + i)},
             i % 2 ? {kind: 'null'} : {kind: 'text', value: ''}]);
    const pages = [page(0, 3), page(3, 1), [], page(4, 5)];
    const s = pages.reduce((acc, p) => acc.concat(RowStore.from(p)), RowStore.empty);
    expect(s.length).toBe(9);
    expect(cells(s, 2)).toEqual(pages.flat());
    // Read backwards too: the block remembered from the last read must not answer for another.
    for (let r = 8; r >= 0; r--) expect(s.cell(r, 0)).toEqual({kind: 'number', value: String(r)});
    for (const [r, c] of [[-1, 0], [9, 0], [0, -1], [0, 2], [Number.NaN, 0]])
      expect(s.cell(r, c)).toBeUndefined();
  });

  it('leaves a store as it was when a page is added to it', () => {
    const a = RowStore.from([[{kind: 'text', value: 'a'}]]);
    const ab = a.concat(RowStore.from([[{kind: 'text', value: 'b'}]]));
    const ac = a.concat(RowStore.from([[{kind: 'text', value: 'c'}]]));
    expect([a.length, ab.length, ac.length]).toEqual([1, 2, 2]);
    expect([ab.cell(1, 0), ac.cell(1, 0), a.cell(1, 0)]).toEqual([
      {kind: 'text', value: 'b'}, {kind: 'text', value: 'c'}, undefined
    ]);
  });

  it('keeps rows of uneven width as they came', () => {
    const rows: Cell[][] =
        [[{kind: 'null'}], [{kind: 'text', value: 'a'}, {kind: 'bool', value: true}]];
    const s = RowStore.from(rows);
    expect([s.cell(0, 0), s.cell(0, 1), s.cell(1, 1)]).toEqual([
      {kind: 'null'}, undefined, {kind: 'bool', value: true}
    ]);
  });

  it('reads a reordered view through its order', () => {
    const s = RowStore.from([0, 1, 2].map((i): Cell[] => [{kind: 'number', value: String(i)}]));
    const v = reordered(s, [2, 0, 1]);
    expect(v.length).toBe(3);
    expect([0, 1, 2, 3].map((r) => v.cell(r, 0))).toEqual([
      {kind: 'number', value: '2'}, {kind: 'number', value: '0'}, {kind: 'number', value: '1'},
      undefined
    ]);
  });
});
