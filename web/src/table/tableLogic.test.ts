import { describe, expect, it } from 'vitest';
import { Cell, ColumnMeta } from '../api/api';
import {
  cellEditor, cellValue, checkValue, countLabel, editProblem, editTarget, withEdit, fromPicker, localZone, readValues, toggledBool, toPicker, zoneOf, EditBuffer, editSummary, filterArgs, gridRows, hexRows, nextPageEnd, nextSort, PageWindow, pageShape, constraintOfIndex, failedChangeIndex, keyId, lockedReason, rowKey, TableStructure, valueClass,
} from './tableLogic';

const k = (id: string | null) => [{ column: 'id', value: id }];

describe('EditBuffer', () => {
  it('keeps inserts, updates and deletes in the order the rows were first touched', () => {
    let b = EditBuffer.empty();
    b = b.setValue(k('1'), 'name', 'a', 'old');
    b = b.addInsert({ name: 'new' });
    b = b.delete(k('2'));
    b = b.setValue(k('1'), 'qty', '5', '4');
    expect(b.changes()).toEqual([
      { op: 'update', key: k('1'), values: [{ column: 'name', value: 'a' }, { column: 'qty', value: '5' }],
        original: [{ column: 'name', value: 'old' }, { column: 'qty', value: '4' }] },
      { op: 'insert', values: [{ column: 'name', value: 'new' }] },
      { op: 'delete', key: k('2') },
    ]);
    expect(editSummary(b)).toBe('1 new, 1 changed, 1 deleted rows not saved');
  });

  it('a delete carries the row as read, leaving out what cannot be matched exactly', () => {
    const columns: ColumnMeta[] = ['id', 'name', 'note', 'doc', 'bin', 'n'].map((name) => ({ name, type_name: 'text', numeric: false }));
    const row: Cell[] = [
      { kind: 'number', value: '2' }, { kind: 'text', value: 'Ann ' }, { kind: 'text', value: 'lo', truncated: true },
      { kind: 'json', value: '{}' }, { kind: 'binary', length: 1, head_hex: 'ff' }, { kind: 'null' },
    ];
    const read = readValues(columns, row);
    expect(read).toEqual([{ column: 'id', value: '2' }, { column: 'name', value: 'Ann ' }, { column: 'n', value: null }]);
    expect(EditBuffer.empty().delete(k('2'), read).changes()).toEqual([{ op: 'delete', key: k('2'), original: read }]);
  });

  it('an edit carries what was read before its first change, whatever the cell shows later', () => {
    // The cell shows the pending value once edited; the read value stays the one saved.
    const b = EditBuffer.empty().setValue(k('1'), 'name', 'x', 'old').setValue(k('1'), 'name', 'y', 'x');
    expect(b.changes()).toEqual([
      { op: 'update', key: k('1'), values: [{ column: 'name', value: 'y' }], original: [{ column: 'name', value: 'old' }] },
    ]);
    expect(b.setValue(k('1'), 'name', 'old', 'y').isEmpty).toBe(true);
  });

  it('drops an edit set back to the saved value, and the row once nothing is left', () => {
    let b = EditBuffer.empty().setValue(k('1'), 'name', 'x', 'old');
    expect(b.editedValue(k('1'), 'name')).toBe('x');
    b = b.setValue(k('1'), 'name', 'old', 'old');
    expect(b.editedValue(k('1'), 'name')).toBeUndefined();
    expect(b.isEmpty).toBe(true);
    expect(b.changes()).toEqual([]);
  });

  it('a delete replaces the row pending changes; an undelete does not bring them back', () => {
    let b = EditBuffer.empty().setValue(k('1'), 'name', 'x', 'old').delete(k('1'));
    expect(b.changes()).toEqual([{ op: 'delete', key: k('1') }]);
    // Editing a row marked for deletion does nothing.
    expect(b.setValue(k('1'), 'name', 'y', 'old').changes()).toEqual([{ op: 'delete', key: k('1') }]);
    b = b.undelete(k('1'));
    expect(b.isEmpty).toBe(true);
  });

  it('NULL is a value of its own, in edits and in keys', () => {
    const b = EditBuffer.empty().setValue(k(null), 'name', null, 'old').addInsert();
    expect(b.changes()).toEqual([
      { op: 'update', key: k(null), values: [{ column: 'name', value: null }], original: [{ column: 'name', value: 'old' }] },
      // A new row without values inserts the column defaults.
      { op: 'insert', values: [] },
    ]);
    // NULL set back on a NULL cell is no change.
    expect(EditBuffer.empty().setValue(k('1'), 'name', null, null).isEmpty).toBe(true);
  });

  it('edits and removes new rows by their own id; discarding is the empty buffer', () => {
    let b = EditBuffer.empty().addInsert().addInsert();
    const [first, second] = b.inserts;
    b = b.setInsertValue(second.id, 'name', 'b').removeInsert(first.id);
    expect(b.changes()).toEqual([{ op: 'insert', values: [{ column: 'name', value: 'b' }] }]);
    expect(b.inserts.map((i) => i.id)).toEqual([second.id]);
  });

  it('the buffer is immutable', () => {
    const a = EditBuffer.empty();
    const b = a.addInsert().delete(k('1'));
    expect(a.isEmpty).toBe(true);
    expect(b.size).toBe(2);
  });
});

describe('rowKey', () => {
  const cols: ColumnMeta[] = [{ name: 'id', type_name: 'int', numeric: true }, { name: 'b', type_name: 'text', numeric: false }, { name: 'c', type_name: 'bytea', numeric: false }];
  it.each<[string, Cell[], string[], unknown]>([
    ['a number key', [{ kind: 'number', value: '7' }, { kind: 'text', value: 'x' }, { kind: 'null' }], ['id'], [{ column: 'id', value: '7' }]],
    ['a two-column key with NULL', [{ kind: 'number', value: '7' }, { kind: 'null' }, { kind: 'null' }], ['b', 'id'], [{ column: 'b', value: null }, { column: 'id', value: '7' }]],
    ['a cut text cannot name the row', [{ kind: 'number', value: '7' }, { kind: 'text', value: 'x', truncated: true }, { kind: 'null' }], ['id', 'b'], null],
    ['a cut binary cannot name the row', [{ kind: 'number', value: '7' }, { kind: 'null' }, { kind: 'binary', length: 100, head_hex: 'ab'.repeat(32) }], ['c'], null],
    ['a key column the result lacks', [{ kind: 'number', value: '7' }], ['zz'], null],
  ])('%s', (_n, row, keyCols, want) => {
    expect(rowKey(cols, row, keyCols)).toEqual(want);
  });
});

describe('value checks', () => {
  it.each<[string, string, string | null, boolean]>([
    ['integer', '42', '42', true],
    ['integer', '-1.5e3', '-1.5e3', true],
    ['numeric(10,2)', 'twelve', 'twelve', false],
    ['boolean', 'true', 'true', true],
    ['boolean', 'maybe', 'maybe', false],
    ['date', '2024-05-31', '2024-05-31', true],
    ['timestamp with time zone', '2024-05-31 13:45:00+02', '2024-05-31 13:45:00+02', true],
    ['timestamp', '31/05/2024', '31/05/2024', false],
    ['time', '13:45', '13:45', true],
    ['jsonb', '{"a": [1, 2]}', '{"a": [1, 2]}', true],
    ['json', '{a: 1}', '{a: 1}', false],
    ['text', 'anything at all', 'anything at all', true],
    ['varchar(5)', 'NULL', null, true],
  ])('%s takes %s: %s', (type, _label, value, ok) => {
    expect(checkValue({ name: 'c', data_type: type, nullable: true }, value) === null).toBe(ok);
  });

  it('NULL in a NOT NULL column is refused before saving', () => {
    expect(checkValue({ name: 'c', data_type: 'text', nullable: false }, null)).toBe('c cannot be NULL.');
  });

  it('a column the engine marks numeric is a number whatever its type text', () => {
    expect(valueClass({ data_type: 'INTEGER', numeric: false })).toBe('number');
    expect(valueClass({ data_type: 'mytype', numeric: true })).toBe('number');
    expect(valueClass({ data_type: 'bytea' })).toBe('binary');
  });
});

describe('PageWindow', () => {
  const rows = (n: number) => Array.from({ length: n }, (_v, i) => [{ kind: 'number', value: String(i) } as Cell]);
  it('keeps only the pages used last', () => {
    const w = new PageWindow(100, 3);
    for (const s of [0, 100, 200]) w.put(s, rows(100));
    w.row(5); // page 0 is now the most recent
    w.put(300, rows(100));
    expect(w.has(0)).toBe(true);
    expect(w.has(100)).toBe(false);
    expect(w.heldRows).toBe(300);
    expect(w.missing(50, 450)).toEqual([100, 400]);
  });

  it('answers rows inside a held page and nothing outside', () => {
    const w = new PageWindow(100, 2);
    w.put(100, rows(100));
    expect(w.row(150)?.[0]).toEqual({ kind: 'number', value: '50' });
    expect(w.row(99)).toBeUndefined();
  });
});

describe('pageShape', () => {
  it.each<[number | undefined, { rows: number; kept: number }]>([
    [undefined, { rows: 200, kept: 6 }], [100, { rows: 100, kept: 12 }], [10, { rows: 50, kept: 24 }], [5000, { rows: 1000, kept: 3 }], [600, { rows: 600, kept: 3 }],
  ])('page size %s', (size, want) => {
    expect(pageShape(size)).toEqual(want);
  });
});

describe('gridRows', () => {
  it.each<[string, Parameters<typeof gridRows>, number]>([
    ['an exact count before any page', [{ count: 100000, exact: true }, null, 200], 100000],
    ['the last page ends the table early (an estimate too high)', [{ count: 1000000, exact: false }, { offset: 400, rows: 37, has_more: false }, 200], 437],
    ['more rows than estimated', [{ count: 300, exact: false }, { offset: 200, rows: 200, has_more: true }, 200], 600],
    ['no count yet, more to come', [null, { offset: 0, rows: 200, has_more: true }, 200], 400],
    ['an empty table', [{ count: 0, exact: true }, { offset: 0, rows: 0, has_more: false }, 200], 0],
  ])('%s', (_n, args, want) => {
    expect(gridRows(...args)).toBe(want);
  });
});

describe('nextPageEnd', () => {
  const p = (offset: number, rows: number, has_more: boolean) => ({ offset, rows, has_more });
  it.each<[string, ReturnType<typeof p> | null, ReturnType<typeof p>, ReturnType<typeof p>]>([
    ['the first page', null, p(0, 200, true), p(0, 200, true)],
    ['a further page with more after it', p(0, 200, true), p(400, 200, true), p(400, 200, true)],
    ['an earlier page does not move the furthest row back', p(400, 200, true), p(0, 200, true), p(400, 200, true)],
    ['a page past the end (an estimate too high) fixes the end', p(400, 200, true), p(999800, 0, false), p(999800, 0, false)],
    ['the real last page, read later, moves the end back', p(999800, 0, false), p(998800, 200, false), p(998800, 200, false)],
    ['a page before a known end changes nothing', p(998800, 200, false), p(600, 200, true), p(998800, 200, false)],
    ['rows past a known end: the table grew', p(0, 37, false), p(0, 200, true), p(0, 200, true)],
  ])('%s', (_n, cur, page, want) => {
    expect(nextPageEnd(cur, page)).toEqual(want);
  });
});

describe('filters and sorting', () => {
  it('sends only the parts in use; null tests send an empty value', () => {
    expect(filterArgs({ filter: '  ', conditions: [], match_any: true })).toEqual({});
    expect(filterArgs({ filter: 'a > 1', conditions: [{ column: 'b', op: 'is_null', value: 'x' }], match_any: true }))
      .toEqual({ filter: 'a > 1', conditions: [{ column: 'b', op: 'is_null', value: '' }], match_any: true });
  });

  it('a header click cycles ascending, descending, none', () => {
    let s = nextSort(null, 'a');
    expect(s).toEqual({ column: 'a', descending: false });
    s = nextSort(s, 'a');
    expect(s).toEqual({ column: 'a', descending: true });
    expect(nextSort(s, 'a')).toBeNull();
    expect(nextSort(s, 'b')).toEqual({ column: 'b', descending: false });
  });

  it('labels an estimate as such', () => {
    expect(countLabel({ count: 2000000, exact: false }, false)).toBe('≈2,000,000 rows (estimate)');
    expect(countLabel({ count: 1, exact: true }, true)).toBe('1 row match');
    expect(countLabel({ count: 100000, exact: true }, false)).toBe('100,000 rows');
  });
});

describe('hexRows', () => {
  it('writes 16 bytes a line with offsets', () => {
    expect(hexRows('00'.repeat(17))).toBe(`00000000  ${Array(16).fill('00').join(' ')}\n00000010  00`);
  });
});

describe('typed cell editors', () => {
  it.each([
    ['text', { kind: 'text' }],
    ['integer', { kind: 'text' }],
    ['numeric(10,2)', { kind: 'text' }],
    ['boolean', { kind: 'toggle' }],
    ['BOOLEAN', { kind: 'toggle' }],
    ['jsonb', { kind: 'json' }],
    ['JSON', { kind: 'json' }],
    ['bytea', { kind: 'view' }],
    ['date', { kind: 'temporal', picker: 'date' }],
    ['timestamp without time zone', { kind: 'temporal', picker: 'datetime-local' }],
    ['timestamp(3) without time zone', { kind: 'temporal', picker: 'datetime-local' }],
    ['DATETIME', { kind: 'temporal', picker: 'datetime-local' }],
    ['datetime2', { kind: 'temporal', picker: 'datetime-local' }],
    ['time without time zone', { kind: 'temporal', picker: 'time' }],
    // A zone or an interval does not fit a native picker: the wide box alone.
    // A zoned timestamp gets the picker; its zone is written back after the pick.
    ['timestamp with time zone', { kind: 'temporal', picker: 'datetime-local', zoned: true }],
    ['timestamptz', { kind: 'temporal', picker: 'datetime-local', zoned: true }],
    ['timestamp(3) with time zone', { kind: 'temporal', picker: 'datetime-local', zoned: true }],
    ['timetz', { kind: 'temporal', picker: null }],
    ['datetimeoffset', { kind: 'temporal', picker: null }],
    ['interval', { kind: 'temporal', picker: null }],
    ["enum('new','it''s done','a,b')", { kind: 'enum', labels: ['new', "it's done", 'a,b'] }],
    ["ENUM ('x')", { kind: 'enum', labels: ['x'] }],
    // Not a well-formed label list: edited as text.
    ['enum(x)', { kind: 'text' }],
    ["enum('open", { kind: 'text' }],
  ])('%s', (type, editor) => {
    expect(cellEditor({ data_type: type })).toEqual(editor);
  });

  it('a boolean flips from what it holds, NULL to true', () => {
    expect([null, 'true', 't', '1', 'false', 'f', '0'].map(toggledBool)).toEqual(['true', 'false', 'false', 'false', 'true', 'true', 'true']);
  });

  it('the pickers read and give back values the databases take', () => {
    expect(toPicker('datetime-local', '2024-05-31 13:45:00')).toBe('2024-05-31T13:45:00');
    // Fractions of a second or a zone do not fit the picker; the box keeps them.
    expect(toPicker('datetime-local', '2024-05-31 13:45:00.123456')).toBe('');
    expect(toPicker('date', '2024-05-31')).toBe('2024-05-31');
    expect(toPicker('time', '13:45')).toBe('13:45');
    expect(fromPicker('datetime-local', '2024-05-31T13:45')).toBe('2024-05-31 13:45:00');
    expect(fromPicker('datetime-local', '2024-05-31T13:45:07')).toBe('2024-05-31 13:45:07');
    expect(fromPicker('time', '08:05')).toBe('08:05:00');
    expect(fromPicker('date', '2024-05-31')).toBe('2024-05-31');
  });

  it('a zoned timestamp keeps its zone through the picker, else takes this computer\'s', () => {
    expect(toPicker('datetime-local', '2024-05-31 13:45:00+02')).toBe('2024-05-31T13:45:00');
    expect(toPicker('datetime-local', '2024-05-31 13:45:00.5+02')).toBe('');
    expect([['2024-05-31 13:45:00+02', '+02'], ['2024-05-31 13:45:00+05:30', '+05:30'], ['2024-05-31T13:45:00Z', 'Z'], ['2024-05-31 13:45:00', null]]
      .map(([v]) => zoneOf(v!))).toEqual(['+02', '+05:30', 'Z', null]);
    expect(fromPicker('datetime-local', '2030-01-02T03:04', '+02')).toBe('2030-01-02 03:04:00+02');
    expect([localZone(-120), localZone(330), localZone(0), localZone(-345)]).toEqual(['+02:00', '-05:30', '+00:00', '+05:45']);
  });
});

describe('an editor commits into the row it opened on', () => {
  const columns: ColumnMeta[] = ['id', 'note'].map((name) => ({ name, type_name: 'text', numeric: name === 'id' }));
  const row = (id: number): Cell[] => [{ kind: 'number', value: String(id) }, { kind: 'text', value: `note ${id}` }];
  const held = (ids: number[]) => { const w = new PageWindow(10, 30); w.put(0, ids.map(row)); return w; };
  const at = (w: PageWindow, r: number) => { const cells = w.row(r); return { kind: 'row' as const, row: cells, key: cells ? rowKey(columns, cells, ['id']) : null }; };

  it('by its key, whatever the grid holds at that place when it closes', () => {
    // Opened on the second row; before it closes the page is read again with a row ahead of it.
    const opened = editTarget(at(held([1, 2, 3]), 1), 'note', 'note 2', 'note 2');
    const now = held([0, 1, 2, 3]);
    expect(cellValue(now.row(1)?.[0])).toBe('1');
    const b = withEdit(EditBuffer.empty(), opened, 'typed');
    expect(editProblem(EditBuffer.empty(), opened)).toBeNull();
    expect(b.changes()).toEqual([{ op: 'update', key: k('2'), values: [{ column: 'note', value: 'typed' }], original: [{ column: 'note', value: 'note 2' }] }]);
  });

  it('a new row by its id, after rows were added above it', () => {
    let b = EditBuffer.empty().addInsert();
    const opened = editTarget({ kind: 'insert', id: b.inserts[0].id, values: {} }, 'note', null, null);
    b = b.addInsert();
    b = withEdit(b, opened, 'first');
    expect(b.inserts.map((i) => i.values)).toEqual([{ note: 'first' }, {}]);
  });

  it.each([
    ['a new row removed since', (_b: EditBuffer) => editTarget({ kind: 'insert', id: 99, values: {} }, 'note', null, null), 'The new row was removed before the value was set.'],
    ['a row not read yet', () => editTarget(at(held([]), 5), 'note', null, null), 'The row was not read yet, so the value was not kept. Try again once it is shown.'],
    ['a row with no key', () => editTarget({ kind: 'row', row: row(1), key: null }, 'note', null, null), 'This row cannot be named by its key, so the value was not kept.'],
    ['a row marked for deletion since', () => editTarget(at(held([1, 2]), 1), 'note', 'note 2', 'note 2'), 'The row is marked for deletion, so the value was not kept.'],
  ])('refuses %s with a word', (_what, target, problem) => {
    const b = EditBuffer.empty().delete(k('2'));
    const t = target(b);
    expect(editProblem(b, t)).toBe(problem);
  });
});

describe('why a double click shows the value without editing it', () => {
  const structure = (identity: string[], fullRow: string[]) => ({ row_identity: identity, full_row_key: fullRow } as unknown as TableStructure);
  it.each([
    [false, false, structure([], ['a', 'b']), true, 'This table has no primary or unique key. To edit its rows, tick “Edit anyway” above the grid.'],
    [false, false, structure([], []), true, 'This table has no primary or unique key, so its rows cannot be edited safely.'],
    [true, true, structure(['id'], []), true, 'This connection is read-only: the rows cannot be edited.'],
    // Editable rows, a keyless table after "Edit anyway" (its rows then have keys), a view: nothing to say.
    [false, true, structure(['id'], []), true, null],
    [false, true, structure([], ['a']), true, null],
    [false, false, structure([], ['a']), false, null],
    [false, false, null, true, null],
  ])('read-only %s, keyed row %s', (readOnly, keyed, s, isTable, text) => expect(lockedReason(readOnly, keyed, s, isTable)).toBe(text));
});

describe('the constraint an index belongs to', () => {
  const keys = [{ name: 'customers_pkey', kind: 'primary_key' }, { name: 'customers_email_key', kind: 'unique' }, { name: 'fk_x', kind: 'foreign_key' }];
  it.each([
    ['customers_email_key', 'customers_email_key'],
    ['customers_pkey', 'customers_pkey'],
    ['customers_name_idx', null],
    // A foreign key has no index of its name to guard.
    ['fk_x', null],
  ])('%s', (index, owner) => expect(constraintOfIndex(index, keys)).toBe(owner));
});

describe('the change a refused save stopped at', () => {
  it.each([
    [{ message: 'Duplicate entry', detail: 'Change 2 of 3 failed (update sku = IT-5).\n\nserver text' }, 3, 1],
    [{ message: "Change 3 of 3 failed. This table's storage has no transactions, so the 2 changes before it stayed saved.", detail: null }, 3, 2],
    // Another count, a number out of range, or no such line: nothing to point at.
    [{ message: 'x', detail: 'Change 2 of 4 failed (update a = 1).' }, 3, null],
    [{ message: 'x', detail: 'Change 0 of 3 failed (update a = 1).' }, 3, null],
    [{ message: 'x', detail: 'the server said: Change 2 of 3 failed' }, 3, null],
    [{ message: 'Duplicate entry', detail: null }, 3, null],
  ])('%j of %i', (e, count, at) => expect(failedChangeIndex(e, count)).toBe(at));

  it('names each change\'s row in the order of the changes', () => {
    let b = EditBuffer.empty();
    b = b.setValue([{ column: 'id', value: '7' }], 'sku', 'IT-5', 'IT-7');
    b = b.addInsert({ sku: 'new' });
    b = b.delete([{ column: 'id', value: '9' }]);
    const rows = b.changeRows();
    expect(b.changes().map((c) => c.op)).toEqual(['update', 'insert', 'delete']);
    expect(rows).toEqual([{ keyId: keyId([{ column: 'id', value: '7' }]) }, { insertId: b.inserts[0].id }, { keyId: keyId([{ column: 'id', value: '9' }]) }]);
  });
});
