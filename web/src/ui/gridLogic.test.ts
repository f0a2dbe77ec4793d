import {describe, expect, it} from 'vitest';

import {Cell, ColumnMeta} from '../api/api';

import {csvField, formatCopy, nextSort, readWidths, sortOrder} from './gridLogic';
import {RowStore} from './rowStore';

const text = (value: string): Cell => ({ kind: 'text', value });
const num = (value: string): Cell => ({ kind: 'number', value });
const NULL: Cell = { kind: 'null' };

describe('CSV copy', () => {
  it.each([
    [NULL, ''],
    [text(''), '""'],
    [text('NULL'), 'NULL'],
    [text(' padded '), ' padded '],
    [text('a,b'), '"a,b"'],
    [text('say "hi"'), '"say ""hi"""'],
    [text('two\nlines'), '"two\nlines"'],
    [text('cr\r'), '"cr\r"'],
    [num('-1.5'), '-1.5'],
    [{ kind: 'bool', value: false }, 'false'],
  ] as [Cell, string][])('%j → %j', (cell, field) => expect(csvField(cell)).toBe(field));

  it('keeps NULL and the empty text apart in rows, with a CSV header and CRLF lines', () => {
    const columns: ColumnMeta[] = [{ name: 'note', type_name: 'text', numeric: false }, { name: '', type_name: 'int4', numeric: true }];
    const rows = RowStore.from([[NULL, num('1')], [text(''), NULL]]);
    expect(formatCopy(columns, rows, { x: 0, y: 0, width: 2, height: 2 }, 'csv')).toBe('note,""\r\n,1\r\n"",');
    // Tab-separated text has no quoting: both are empty, and tabs or breaks inside become spaces.
    expect(formatCopy(
               columns, RowStore.from([[text('a\tb'), NULL]]), {x: 0, y: 0, width: 2, height: 1},
               'tsv'))
        .toBe('note\t\na b\t');
  });
});

describe('header sort', () => {
  const rows = RowStore.from([
    [num('10'), text('b')], [NULL, text('a')], [num('9'), text('c')], [num('10'), text('a')],
    [num('-2'), NULL]
  ]);
  it.each([
    [0, 'asc', [4, 2, 0, 3, 1]],
    [0, 'desc', [0, 3, 2, 4, 1]],
    [1, 'asc', [1, 3, 0, 2, 4]],
    [1, 'desc', [2, 0, 1, 3, 4]],
  ] as const)('column %i %s', (col, dir, order) => expect(sortOrder(rows, col, dir)).toEqual(order));

  // Numbers that read as the same value (or as none) fall back to their text,
  // booleans compare as booleans, and every other pair as text: the orders
  // below are the ones the grid gave when it sorted cell objects.
  const mixed = RowStore.from(([
                                num('10'),
                                NULL,
                                num('9'),
                                num('1e1'),
                                num('10.0'),
                                num('NaN'),
                                num('-2'),
                                num('abc'),
                                text('9'),
                                text(''),
                                {kind: 'bool', value: true},
                                {kind: 'bool', value: false},
                                num('123456789012345678901'),
                                num('123456789012345678902'),
                                {kind: 'temporal', value: '2024-01-02 00:00:00', zoned: false},
                                {kind: 'binary', length: 3, head_hex: '01ab'},
                                {kind: 'unsupported', type_name: 'geometry', value: null},
                                text('NULL'),
                                num('-0'),
                                num('0'),
                                num(' 7 '),
                              ] as Cell[])
                                  .map((c) => [c]));
  it.each([
    ['asc', [9, 16, 6, 18, 19, 20, 15, 2, 0, 4, 3, 12, 13, 14, 8, 17, 5, 7, 11, 10, 1]],
    ['desc', [10, 11, 7, 5, 17, 8, 14, 13, 12, 3, 4, 0, 2, 15, 20, 19, 18, 6, 16, 9, 1]],
  ] as const)('mixed kinds %s', (dir, order) => expect(sortOrder(mixed, 0, dir)).toEqual(order));

  // Number texts as Number() reads them: leading zeros, signs, hex, spaces, the
  // empty text, more digits than a double holds exactly.
  const numbers = RowStore.from([
    '007', '-0', '0', '1e3', '0x10', '16', ' 7 ', '', '-', '1234567890123456', '1234567890123457',
    '12345678901234567', '12345678901234568', '-5', '--5', '5-', '7'
  ].map((v) => [num(v)]));
  it.each([
    ['asc', [7, 8, 14, 13, 1, 2, 6, 0, 16, 4, 5, 3, 9, 10, 11, 12, 15]],
    ['desc', [15, 12, 11, 10, 9, 3, 5, 4, 16, 0, 8, 6, 2, 1, 7, 13, 14]],
  ] as const)('number texts %s', (dir, order) => expect(sortOrder(numbers, 0, dir)).toEqual(order));

  it('sorts rows of uneven width, kept as they came, the same way', () => {
    const uneven = RowStore.from(
        [[num('2')], [num('10'), text('x')], [NULL], [{kind: 'bool', value: true}], [num('1')]]);
    expect(sortOrder(uneven, 0, 'asc')).toEqual([4, 0, 1, 3, 2]);
  });

  it('cycles ascending, descending, unsorted; another column starts ascending', () => {
    const a = nextSort(null, 2);
    expect(a).toEqual({ column: 2, dir: 'asc' });
    const d = nextSort(a, 2);
    expect(d).toEqual({ column: 2, dir: 'desc' });
    expect(nextSort(d, 2)).toBeNull();
    expect(nextSort(d, 0)).toEqual({ column: 0, dir: 'asc' });
  });
});

describe('column widths', () => {
  it.each([
    [null, {}],
    ['not json', {}],
    ['[1, 2]', {}],
    ['{"id": 90, "name": "wide", "note": 10, "big": 5000, "ok": 300}', { id: 90, ok: 300 }],
  ])('reads %j', (text, want) => expect(readWidths(text)).toEqual(want));
});
