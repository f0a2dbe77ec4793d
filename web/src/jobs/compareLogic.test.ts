import { describe, expect, it } from 'vitest';
import { Cell, ConnectionSummary, EngineInfo } from '../api/api';
import {
  applyText, CompareDiff, compareConnections, compareOptions, compareTable, ComparePlan, DEFAULT_COMPARE_FORM, diffSide, examplesNote, groupSchemaDiff,
  DiffChange, itemLoss, narrowing, planNotes, SchemaDiff, SchemaDiffItem, schemaDiffSummary, statementLoss, scriptStatements, shownRows, sideDefaults, sideProblem, syncSummary,
} from './compareLogic';

const t = (value: string): Cell => ({ kind: 'text', value });
const n = (value: string): Cell => ({ kind: 'number', value });
const NULL: Cell = { kind: 'null' };

const plan: ComparePlan = {
  columns: [
    { name: 'id', target_name: 'id', source_type: 'integer', target_type: 'INTEGER', key: true, compared: true, type_mismatch: false, synced: true },
    { name: 'name', target_name: 'name', source_type: 'text', target_type: 'TEXT', key: false, compared: true, type_mismatch: false, synced: true },
    { name: 'price', target_name: 'price', source_type: 'numeric(10,2)', target_type: 'REAL', key: false, compared: true, type_mismatch: true, synced: true },
    { name: 'blob', target_name: 'blob', source_type: 'bytea', target_type: 'binary', key: false, compared: true, type_mismatch: true, synced: false },
  ],
  key_source: 'primary',
  only_in_source: ['note'],
  only_in_target: [],
};

describe('sides', () => {
  const conn = (engine: string, database: string) => ({ config: { engine, database } } as unknown as ConnectionSummary);
  it.each([
    [conn('postgres', 'shop'), null, false, { database: 'shop', schema: 'public' }],
    [conn('postgres', 'shop'), 'other', false, { database: 'other', schema: 'public' }],
    // A file engine's database setting is its file; the database inside is "main".
    [conn('sqlite', '/data/x.db'), null, true, { database: 'main', schema: '' }],
    [conn('sqlite', '/data/x.db'), 'main', true, { database: 'main', schema: '' }],
    [conn('mysql', 'shop'), null, false, { database: 'shop', schema: '' }],
  ])('%j open=%j', (c, open, file, d) => expect(sideDefaults(c, open, file)).toEqual(d));

  it('a blank schema is none and the table name is trimmed', () => {
    expect(compareTable('c1', 'main', '  ', ' orders ')).toEqual({ connection_id: 'c1', database: 'main', schema: null, table: 'orders' });
    expect(diffSide('c1', 'shop', ' public ')).toEqual({ connection_id: 'c1', database: 'shop', schema: 'public' });
  });
  it.each([
    [compareTable('', 'main', '', 't'), 'Choose the source connection.'],
    [compareTable('c', ' ', '', 't'), 'Enter the source database.'],
    [compareTable('c', 'main', '', '  '), 'Enter the source table.'],
    [compareTable('c', 'main', '', 't'), null],
    [diffSide('c', 'main', ''), null],
  ])('%j', (s, problem) => expect(sideProblem('source', s)).toBe(problem));
});

describe('compare options', () => {
  it('the defaults compare every paired column by the tables\u2019 key', () => {
    expect(compareOptions(DEFAULT_COMPARE_FORM, plan)).toEqual({ options: {
      key_columns: [], columns: [], ignore_whitespace: false, ignore_case: false, max_examples: 1000, float_tolerance: 0,
    } });
  });
  it('leaving a column out sends the others by name, never the key', () => {
    const o = compareOptions({ ...DEFAULT_COMPARE_FORM, keyColumns: ' id , code ,', skipped: ['blob'] }, plan);
    expect(o).toMatchObject({ options: { key_columns: ['id', 'code'], columns: ['name', 'price'] } });
  });
  it.each([
    [{ maxExamples: '10000' }, null],
    [{ maxExamples: '0' }, null],
    [{ maxExamples: '10001' }, 'Keep at most 10000 differing rows.'],
    [{ maxExamples: '-1' }, 'Keep at most 10000 differing rows.'],
    [{ maxExamples: '2.5' }, 'Keep at most 10000 differing rows.'],
    [{ maxExamples: '' }, 'Keep at most 10000 differing rows.'],
    [{ tolerance: '0.5' }, null],
    [{ tolerance: '' }, null],
    [{ tolerance: '-0.1' }, 'The tolerance must be zero or a positive number.'],
    [{ tolerance: 'Infinity' }, 'The tolerance must be zero or a positive number.'],
    [{ tolerance: 'abc' }, 'The tolerance must be zero or a positive number.'],
    [{ skipped: ['name', 'price', 'blob'] }, 'Compare at least one column besides the key.'],
  ])('%j', (change, problem) => {
    const o = compareOptions({ ...DEFAULT_COMPARE_FORM, ...change }, plan);
    expect('problem' in o ? o.problem : null).toBe(problem);
  });
});

describe('plan notes', () => {
  it('say the key, the type differences, what is not synced and what is left out', () => {
    expect(planNotes(plan)).toEqual([
      "Rows are matched by id (the target's primary key).",
      'Types differ: price (numeric(10,2) / REAL), blob (bytea / binary); values are compared by their meaning.',
      'Compared but not written by the sync: blob.',
      'Only in the source, not compared: note.',
    ]);
  });
});

describe('differing rows', () => {
  const diff: CompareDiff = {
    columns: ['id', 'name', 'price'],
    keys: 1,
    counts: { identical: 10, only_in_source: 1, only_in_target: 1, different: 3 },
    examples: [
      { kind: 'only_in_source', source: [n('1'), t('new'), n('2.50')], target: [], changed: [] },
      { kind: 'different', source: [n('2'), t('Ann'), n('3.00')], target: [n('2'), t('Anne'), n('3')], changed: [1] },
      { kind: 'only_in_target', source: [], target: [n('9'), NULL, n('1')], changed: [] },
    ],
    examples_truncated: true,
  };
  it('show the side that holds the row, and the target value of a changed cell', () => {
    const rows = shownRows(diff, 'all');
    expect(rows.map((r) => r.kind)).toEqual(['only_in_source', 'different', 'only_in_target']);
    expect(rows[0].cells.map((c) => c.text)).toEqual(['1', 'new', '2.50']);
    expect(rows[1].cells.map((c) => [c.text, c.changed, c.target])).toEqual([['2', false, null], ['Ann', true, 'Anne'], ['3.00', false, null]]);
    expect(rows[2].cells.map((c) => [c.text, c.null, c.key])).toEqual([['9', false, true], ['NULL', true, false], ['1', false, false]]);
  });
  it('filter by kind', () => {
    expect(shownRows(diff, 'different')).toHaveLength(1);
    expect(shownRows(diff, 'only_in_target')[0].cells[0].text).toBe('9');
  });
  it.each([
    ['all', 'Showing the first 3 of 5; the sync script holds them all.'],
    ['different', 'Showing the first 1 of 3; the sync script holds them all.'],
    ['only_in_source', null],
  ] as const)('%s', (kind, note) => expect(examplesNote(diff, kind)).toBe(note));
  it('say when there is nothing', () => {
    const same = { ...diff, counts: { identical: 4, only_in_source: 0, only_in_target: 0, different: 0 }, examples: [] };
    expect(examplesNote(same, 'all')).toBe('The tables hold the same rows.');
    expect(examplesNote(same, 'different')).toBe('None.');
  });

  it.each([
    [{ insert: true, update: true, delete: true }, 'The target would insert 1 row, update 3 rows and delete 1 row.'],
    [{ insert: true, update: false, delete: false }, 'The target would insert 1 row.'],
    [{ insert: false, update: true, delete: true }, 'The target would update 3 rows and delete 1 row.'],
    [{ insert: false, update: false, delete: false }, 'Choose what the sync changes.'],
  ])('%j', (k, text) => expect(syncSummary(diff.counts, k)).toBe(text));
  it('counts with thousands separators still read as a list', () => {
    expect(syncSummary({ ...diff.counts, only_in_target: 3000, different: 1200 }, { insert: false, update: true, delete: true }))
      .toBe('The target would update 1,200 rows and delete 3,000 rows.');
  });
  it('apply summary', () => expect(applyText({ inserted: 1201, updated: 0, deleted: 2, duration_ms: 40 })).toBe('Applied: 1,201 inserted, 0 updated, 2 deleted in 40 ms.'));
});

describe('schema diff', () => {
  const sql = 'ALTER TABLE "public"."orders" DROP COLUMN "old";\n\nCREATE TABLE "public"."items" (\n  "id" integer\n);\n\n'
    + 'ALTER TABLE "public"."items" ADD CONSTRAINT "items_order_fk" FOREIGN KEY ("order_id") REFERENCES "public"."orders" ("id");\n\n'
    + 'ALTER TABLE "public"."orders_archive" ADD COLUMN "x" text;\n';
  const d: SchemaDiff = {
    items: [
      { table: 'orders', kind: 'column', name: 'old', change: 'removed', detail: 'text' },
      { table: 'items', kind: 'table', name: 'items', change: 'added', detail: '' },
      { table: 'items', kind: 'constraint', name: 'items_order_fk', change: 'added', detail: 'FOREIGN KEY (order_id)' },
    ],
    sql,
    warnings: [],
  };

  it('splits the script into its statements', () => {
    expect(scriptStatements(sql).map((s) => s.slice(0, 26))).toEqual([
      'ALTER TABLE "public"."orde', 'CREATE TABLE "public"."ite', 'ALTER TABLE "public"."item', 'ALTER TABLE "public"."orde']);
    expect(scriptStatements('')).toEqual([]);
    // A semicolon inside a statement does not split it.
    expect(scriptStatements("ALTER TABLE t ADD CHECK (c <> ';');\n")).toEqual(["ALTER TABLE t ADD CHECK (c <> ';');"]);
  });

  it('groups items by table with the statements that change it; a longer name is not the table', () => {
    const g = groupSchemaDiff(d);
    expect(g.groups.map((x) => [x.table, x.change, x.items.length, x.statements.length])).toEqual([['orders', null, 1, 1], ['items', 'added', 2, 2]]);
    // The foreign key of items names orders too, but it is items' alone.
    expect(g.groups[1].statements[1]).toContain('items_order_fk');
    expect(g.groups[0].statements.join('\n')).not.toContain('items_order_fk');
    expect(g.unassigned).toEqual(['ALTER TABLE "public"."orders_archive" ADD COLUMN "x" text;']);
  });

  it.each([
    // PostgreSQL, a key into a table listed before its own.
    ['ALTER TABLE "sales"."orders" ADD CONSTRAINT "orders_customer_id_fkey" FOREIGN KEY ("customer_id") REFERENCES "sales"."customers" ("id");\n', 'orders'],
    // MariaDB writes backticks.
    ['ALTER TABLE `shop`.`orders` ADD CONSTRAINT `orders_customer` FOREIGN KEY (`customer_id`) REFERENCES `shop`.`customers` (`id`) ON DELETE CASCADE;\n', 'orders'],
    // A comment over the statement that names another table does not move it.
    ['-- customers: see the warning\nALTER TABLE "sales"."orders" ADD COLUMN "x" integer;\n', 'orders'],
    // A drop that names only the index goes to the index's table.
    ['DROP INDEX "sales"."orders_customer";\n', 'orders'],
  ])('a statement of two tables is listed under the one it changes %#', (sql, owner) => {
    const items: SchemaDiffItem[] = [
      { table: 'customers', kind: 'column', name: 'email', change: 'changed', detail: 'not null' },
      { table: 'orders', kind: 'index', name: 'orders_customer', change: 'removed', detail: '(customer_id)' },
      { table: 'orders', kind: 'constraint', name: 'orders_customer_id_fkey', change: 'added', detail: '' },
    ];
    const g = groupSchemaDiff({ items, sql, warnings: [] });
    expect(g.groups.filter((x) => x.statements.length).map((x) => x.table)).toEqual([owner]);
    expect(g.unassigned).toEqual([]);
  });

  it('finds a qualified table name by its last part', () => {
    const g = groupSchemaDiff({ items: [{ table: 'public.orders', kind: 'column', name: 'old', change: 'removed', detail: 'text' }], sql, warnings: [] });
    expect(g.groups[0].statements).toHaveLength(2);
  });

  it.each([
    [{ items: [], sql: '', warnings: [] }, 'The schemas have the same tables, columns, keys and indexes. Views, functions and triggers are not compared.'],
    [d, '3 differences in 2 tables; 4 statements would make the target match. Views, functions and triggers are not compared.'],
    // A dependency the target lacks: the summary does not promise a match.
    [{ ...d, warnings: ['items: column m uses type sales.mood, which the target lacks; create it on the target first.'] },
      '3 differences in 2 tables; 4 statements carry over what they can, but the target will not match until the warning below is dealt with. Views, functions and triggers are not compared.'],
    [{ ...d, sql: 'DROP TABLE "x";\n', warnings: ['a', 'b'] },
      '3 differences in 2 tables; 1 statement carries over what it can, but the target will not match until the 2 warnings below are dealt with. Views, functions and triggers are not compared.'],
  ])('summary %#', (x: SchemaDiff, text) => expect(schemaDiffSummary(x)).toBe(text));
});

describe('data loss in a schema diff', () => {
  it.each([
    ['varchar(100)', 'varchar(50)', 'shorter text (varchar(100) → varchar(50))'],
    ['varchar(50)', 'varchar(100)', null],
    ['text', 'varchar(20)', 'shorter text (text → varchar(20))'],
    ['character varying(20)', 'text', null],
    ['bigint', 'integer', 'a smaller integer (bigint → integer)'],
    ['int(11)', 'bigint', null],
    ['smallint', 'int', null],
    ['double precision', 'real', 'less precision (double precision → real)'],
    ['numeric(10,2)', 'numeric(8,2)', 'fewer digits (numeric(10,2) → numeric(8,2))'],
    ['numeric(10,2)', 'numeric(10,0)', 'fewer digits (numeric(10,2) → numeric(10,0))'],
    ['numeric(8,2)', 'numeric(12,4)', null],
    ['numeric', 'numeric(8,2)', 'a bounded number (numeric → numeric(8,2))'],
    ['numeric(8,2)', 'integer', 'whole numbers only (numeric(8,2) → integer)'],
    ['integer', 'numeric(4,0)', 'a number that may be too short (integer → numeric(4,0))'],
    ['timestamp without time zone', 'date', 'the time of day or date dropped (timestamp without time zone → date)'],
    ['text', 'integer', 'values that may not convert (text → integer)'],
    ['integer', 'text', null],
    ['VARCHAR( 20)', 'varchar(20)', null],
  ])('%s → %s', (from, to, why) => expect(narrowing(from, to)).toBe(why));

  const col = (name: string, change: DiffChange, detail: string): SchemaDiffItem => ({ table: 't', kind: 'column', name, change, detail });
  it.each([
    [{ table: 't', kind: 'table', name: 't', change: 'removed', detail: '' }, 'drops the table and its rows'],
    [{ table: 't', kind: 'table', name: 't', change: 'added', detail: '3 columns' }, null],
    [col('c', 'removed', 'TEXT'), 'drops the column and its values'],
    [col('c', 'added', 'TEXT'), null],
    [col('c', 'changed', 'type int → bigint, not null, default 2 → 1'), null],
    [col('c', 'changed', 'not null, type bigint → int'), 'changes the type to a smaller integer (bigint → int)'],
    [col('c', 'changed', 'default 0 → none'), null],
    [{ table: 't', kind: 'index', name: 'i', change: 'removed', detail: '(a)' }, null],
  ] as [SchemaDiffItem, string | null][])('%j', (it, why) => expect(itemLoss(it)).toBe(why));

  const items = [col('email', 'changed', 'type varchar(100) → varchar(50)'), col('name', 'changed', 'type varchar(50) → varchar(100)')];
  it.each([
    ['DROP TABLE "public"."gone";', 'drops a table and its rows'],
    ['ALTER TABLE "t" DROP COLUMN "old_col";', 'drops a column and its values'],
    ['ALTER TABLE `t` DROP `old_col`;', 'drops a column and its values'],
    ['ALTER TABLE "t" DROP CONSTRAINT "t_key";', null],
    ['ALTER TABLE "t" ALTER COLUMN "c" DROP NOT NULL;', null],
    ['ALTER TABLE "t" ALTER COLUMN "c" DROP DEFAULT;', null],
    ['DROP INDEX "t_idx";', null],
    ['ALTER TABLE "t" ALTER COLUMN "id" DROP IDENTITY;', null],
    ['ALTER TABLE `t` DROP FOREIGN KEY `fk`;', null],
    ['ALTER TABLE t DROP constraint_notes;', 'drops a column and its values'],
    ['ALTER TABLE "t" ALTER COLUMN "email" TYPE varchar(50);', 'changes the type to shorter text (varchar(100) → varchar(50))'],
    ['ALTER TABLE `t` MODIFY COLUMN `email` varchar(50) NOT NULL;', 'changes the type to shorter text (varchar(100) → varchar(50))'],
    ['ALTER TABLE "t" ALTER COLUMN "name" TYPE varchar(100);', null],
    ['ALTER TABLE "t" ADD COLUMN "qty" integer;', null],
  ])('%s', (s, why) => expect(statementLoss(s, items)).toBe(why));
});

describe('the connections a compare offers', () => {
  const engine = (name: string, group: string, schema_diff: boolean) =>
    ({ engine: name, group, capabilities: { schema_diff } } as unknown as EngineInfo);
  const engines = [
    engine('postgres', 'relational', true), engine('redshift', 'analytical', false), engine('clickhouse', 'analytical', true),
    engine('redis', 'key_value', false), engine('mongodb', 'document', false), engine('dynamodb', 'document', false),
    engine('elasticsearch', 'search_graph', false), engine('neo4j', 'search_graph', false), engine('cassandra', 'wide_column', true),
  ];
  const saved = [...engines.map((e) => e.engine), 'unknown'].map((e) => ({ id: e, config: { engine: e } } as unknown as ConnectionSummary));
  it.each([
    ['data', ['postgres', 'redshift', 'clickhouse']],
    ['schema', ['postgres', 'clickhouse', 'cassandra']],
  ] as const)('%s', (use, want) => {
    expect(compareConnections(saved, engines, use).map((c) => c.id)).toEqual(want);
  });
});
