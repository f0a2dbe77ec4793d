import { describe, expect, it } from 'vitest';
import { ForeignKey, ObjectRef } from '../api/api';
import { blankColumn, buildChange, dependentForeignKeys, indexColumns, initialForm, keyDropBlocker, SchemaForm, SchemaSeed, targetRef, pickColumn, typeChoices } from './schemaLogic';

const table: ObjectRef = { kind: 'table', database: 'app', schema: 'public', name: 'items' };
const form = (seed: SchemaSeed, p: Partial<SchemaForm> = {}): SchemaForm => ({ ...initialForm(seed), ...p });

describe('buildChange: the records the back end reads', () => {
  it.each<[string, SchemaForm, unknown]>([
    ['add a column with a default', form({ op: 'add_column' }, { col: { ...blankColumn(), name: ' note ', type: 'varchar(20)', default: "'x'", nullable: false } }),
      { op: 'add_column', table, column: { name: 'note', data_type: 'varchar(20)', nullable: false, default: "'x'", identity: false } }],
    ['a column without a default sends null', form({ op: 'add_column' }, { col: { ...blankColumn(), name: 'n', type: 'int' } }),
      { op: 'add_column', table, column: { name: 'n', data_type: 'int', nullable: true, default: null, identity: false } }],
    ['rename a column', form({ op: 'rename_column', column: 'qty' }, { newName: 'quantity' }),
      { op: 'rename_column', table, column: 'qty', new_name: 'quantity' }],
    ['alter only the type leaves the rest out', form({ op: 'alter_column', column: 'qty', dataType: 'integer', nullable: true }, { dataType: 'bigint' }),
      { op: 'alter_column', table, column: 'qty', data_type: 'bigint' }],
    ['alter nullability and drop the default', form({ op: 'alter_column', column: 'qty', dataType: 'integer' }, { nullable: 'not_null', defaultAction: 'drop' }),
      { op: 'alter_column', table, column: 'qty', nullable: false, default: { action: 'drop' } }],
    ['set a default', form({ op: 'alter_column', column: 'qty', dataType: 'integer' }, { defaultAction: 'set', defaultExpr: ' 0 ' }),
      { op: 'alter_column', table, column: 'qty', default: { action: 'set', expression: '0' } }],
    ['an index with a descending part', form({ op: 'create_index' }, { name: 'ix', indexColumns: 'a, b DESC', unique: true }),
      { op: 'create_index', table, name: 'ix', columns: [{ name: 'a', descending: false }, { name: 'b', descending: true }], unique: true }],
    ['a foreign key to another schema with actions', form({ op: 'add_foreign_key' }, { name: 'fk', fkColumns: 'a, b', target: 'sales.orders', targetColumns: 'x, y', onDelete: 'CASCADE' }),
      { op: 'add_foreign_key', table, name: 'fk', columns: ['a', 'b'], target: { kind: 'table', database: 'app', schema: 'sales', name: 'orders' }, target_columns: ['x', 'y'], on_delete: 'CASCADE' }],
    ['a unique constraint', form({ op: 'add_unique' }, { name: 'uq', indexColumns: 'label' }), { op: 'add_unique', table, name: 'uq', columns: ['label'] }],
    ['a check', form({ op: 'add_check' }, { name: 'ck', expression: 'qty >= 0' }), { op: 'add_check', table, name: 'ck', expression: 'qty >= 0' }],
    ['drop a constraint of its kind', form({ op: 'drop_constraint', name: 'fk', kind: 'foreign_key' }), { op: 'drop_constraint', table, name: 'fk', kind: 'foreign_key' }],
    ['truncate with its options', form({ op: 'truncate_table' }, { restartIdentity: true, cascade: true }),
      { op: 'truncate_table', table, restart_identity: true, cascade: true, disable_foreign_keys: false }],
    ['empty', form({ op: 'empty_table' }), { op: 'empty_table', table }],
    ['duplicate without the rows', form({ op: 'duplicate_table' }, { newName: 'items_copy', withData: false }),
      { op: 'duplicate_table', table, new_name: 'items_copy', with_data: false }],
    ['drop with cascade', form({ op: 'drop_table' }, { cascade: true }), { op: 'drop_table', table, cascade: true }],
    ['drop a column', form({ op: 'drop_column', column: 'qty' }), { op: 'drop_column', table, column: 'qty' }],
    ['drop an index', form({ op: 'drop_index', name: 'ix' }), { op: 'drop_index', table, name: 'ix' }],
  ])('%s', (_n, f, want) => {
    expect(buildChange(table, f)).toEqual({ change: want });
  });

  it('a new table: blank rows are left out, the key columns listed', () => {
    const t: ObjectRef = { kind: 'table', database: 'app', schema: 'public', name: 'orders' };
    const f = form({ op: 'create_table' }, {
      columns: [
        { ...blankColumn(), name: 'id', type: 'int', nullable: false, identity: true, primary: true },
        { ...blankColumn(), name: 'placed', type: 'timestamptz' },
        blankColumn(),
      ],
    });
    expect(buildChange(t, f)).toEqual({
      change: {
        op: 'create_table', table: t, primary_key: ['id'],
        columns: [
          { name: 'id', data_type: 'int', nullable: false, default: null, identity: true },
          { name: 'placed', data_type: 'timestamptz', nullable: true, default: null, identity: false },
        ],
      },
    });
  });

  it.each<[string, ObjectRef, SchemaForm, string]>([
    ['a new table without a name', { ...table, name: '' }, form({ op: 'create_table' }), 'Enter the name of the new table.'],
    ['a new table without columns', table, form({ op: 'create_table' }, { columns: [blankColumn()] }), 'A table needs at least one column.'],
    ['a column without its type', table, form({ op: 'create_table' }, { columns: [{ ...blankColumn(), name: 'a' }] }), 'Every column needs a name and a type.'],
    ['an alter that changes nothing', table, form({ op: 'alter_column', column: 'qty', dataType: 'int' }), 'Nothing to change.'],
    ['a default set to nothing', table, form({ op: 'alter_column', column: 'qty' }, { defaultAction: 'set' }), 'Enter the default expression, or choose to drop the default.'],
    ['a rename to the same name', table, form({ op: 'rename_column', column: 'qty' }), 'Enter the new name of the column.'],
    ['a foreign key with unpaired columns', table, form({ op: 'add_foreign_key' }, { name: 'fk', fkColumns: 'a, b', target: 'o', targetColumns: 'x' }), 'List as many referenced columns as columns.'],
    ['an index without columns', table, form({ op: 'create_index' }, { name: 'ix', indexColumns: ' , ' }), 'List the columns of the index.'],
  ])('refuses %s', (_n, t, f, problem) => {
    expect(buildChange(t, f)).toEqual({ problem });
  });
});

describe('helpers', () => {
  it('reads index parts case-insensitively and keeps names with spaces', () => {
    expect(indexColumns('"my col" asc, b Desc')).toEqual([{ name: '"my col"', descending: false }, { name: 'b', descending: true }]);
  });

  it('a referenced table without a schema stays in the edited table\'s schema', () => {
    expect(targetRef('orders', table)).toEqual({ kind: 'table', database: 'app', schema: 'public', name: 'orders' });
    expect(targetRef('orders', { ...table, schema: null })).toEqual({ kind: 'table', database: 'app', schema: null, name: 'orders' });
  });
});

describe('picked columns and types', () => {
  it.each([
    ['', 'a', true, 'a'],
    ['a', 'b', true, 'a, b'],
    ['a, b', 'a', true, 'a desc, b'],
    ['a desc, b', 'a', true, 'b'],
    ['a, b', 'a', false, 'b'],
    ['x asc, y', 'x', true, 'x desc, y'],
    [' lower(name) , a', 'a', false, 'lower(name)'],
  ])('%j pick %s (order %s)', (text, name, order, want) => expect(pickColumn(text, name, order)).toBe(want));

  it('offers the types in use first, once each, then the common ones', () => {
    const t = typeChoices(['varchar(40)', 'INTEGER', 'varchar(40)', '']);
    expect(t.slice(0, 3)).toEqual(['varchar(40)', 'INTEGER', 'bigint']);
    expect(t.filter((x) => x.toLowerCase() === 'integer')).toHaveLength(1);
  });
});

describe('dependentForeignKeys and keyDropBlocker: a key that foreign keys rest on', () => {
  const customers: ObjectRef = { kind: 'table', database: 'shop', schema: 'sales', name: 'customers' };
  const fk = (name: string, source: string, target: ObjectRef, targetColumns: string[]): ForeignKey => ({
    name, source: { kind: 'table', database: 'shop', schema: 'sales', name: source }, columns: targetColumns.map((c) => `${c}_ref`),
    target, target_columns: targetColumns, on_update: null, on_delete: null,
  });
  const keys = [
    fk('orders_customer_id_fkey', 'orders', customers, ['id']),
    fk('visits_customer_fkey', 'visits', customers, ['region', 'id']),
    fk('same_name_elsewhere_fkey', 'orders', { ...customers, schema: 'archive' }, ['id']),
    fk('other_key_fkey', 'orders', customers, ['email']),
  ];
  it.each<[string, string[], string | null]>([
    ['one dependent, named with its table', ['id'], 'orders_customer_id_fkey on sales.orders depends on this key; drop it first.'],
    ['a two-column key matches in any order', ['id', 'region'], 'visits_customer_fkey on sales.visits depends on this key; drop it first.'],
    ['a key nothing references', ['code'], null],
    ['no columns known', [], null],
  ])('%s', (_n, columns, want) => {
    expect(keyDropBlocker(dependentForeignKeys(customers, columns, keys))).toBe(want);
  });
  it('names every dependent', () => {
    const two = [fk('a_fkey', 'orders', customers, ['id']), fk('b_fkey', 'visits', customers, ['id'])];
    expect(keyDropBlocker(dependentForeignKeys(customers, ['id'], two))).toBe('a_fkey on sales.orders and b_fkey on sales.visits depend on this key; drop them first.');
  });
});
