// The schema editor's records: from what the user filled in to the
// SchemaChange the back end previews and applies.
import { ForeignKey, ObjectRef } from '../api/api';

export type ConstraintKind = 'primary_key' | 'foreign_key' | 'unique' | 'check' | 'exclusion';
export interface ColumnDef { name: string; data_type: string; nullable: boolean; default: string | null; identity: boolean }
export interface IndexColumn { name: string; descending: boolean }
export type DefaultChange = { action: 'set'; expression: string } | { action: 'drop' };

export type SchemaChange =
  | { op: 'create_table'; table: ObjectRef; columns: ColumnDef[]; primary_key: string[] }
  | { op: 'drop_table'; table: ObjectRef; cascade: boolean }
  | { op: 'rename_table'; table: ObjectRef; new_name: string }
  | { op: 'add_column'; table: ObjectRef; column: ColumnDef }
  | { op: 'drop_column'; table: ObjectRef; column: string }
  | { op: 'rename_column'; table: ObjectRef; column: string; new_name: string }
  | { op: 'alter_column'; table: ObjectRef; column: string; data_type?: string; nullable?: boolean; default?: DefaultChange }
  | { op: 'create_index'; table: ObjectRef; name: string; columns: IndexColumn[]; unique: boolean }
  | { op: 'drop_index'; table: ObjectRef; name: string }
  | { op: 'add_foreign_key'; table: ObjectRef; name: string; columns: string[]; target: ObjectRef; target_columns: string[]; on_delete?: string; on_update?: string }
  | { op: 'add_unique'; table: ObjectRef; name: string; columns: string[] }
  | { op: 'add_check'; table: ObjectRef; name: string; expression: string }
  | { op: 'drop_constraint'; table: ObjectRef; name: string; kind: ConstraintKind }
  | { op: 'truncate_table'; table: ObjectRef; restart_identity: boolean; cascade: boolean; disable_foreign_keys: boolean }
  | { op: 'empty_table'; table: ObjectRef }
  | { op: 'duplicate_table'; table: ObjectRef; new_name: string; with_data: boolean };
export type SchemaOp = SchemaChange['op'];

export type SchemaAnswer =
  | { status: 'needs_confirmation'; request: import('../api/api').ConfirmationRequest }
  | { status: 'done'; value: { statements: number; duration_ms: number } };

/** What a screen knows when it opens the schema editor: the change and what it is about. */
export interface SchemaSeed {
  op: SchemaOp;
  column?: string;
  dataType?: string;
  nullable?: boolean;
  default?: string | null;
  name?: string;
  kind?: ConstraintKind;
  /** The columns of the key a drop_constraint is about, where the screen knows them. */
  keyColumns?: string[];
}

export interface ColumnRow { name: string; type: string; nullable: boolean; default: string; identity: boolean; primary: boolean }
export const blankColumn = (): ColumnRow => ({ name: '', type: '', nullable: true, default: '', identity: false, primary: false });

/** Everything the dialog's form can hold; each change reads the fields it needs. */
export interface SchemaForm {
  op: SchemaOp;
  column: string;
  newName: string;
  col: ColumnRow;
  columns: ColumnRow[];
  dataType: string;
  nullable: 'keep' | 'null' | 'not_null';
  defaultAction: 'keep' | 'set' | 'drop';
  defaultExpr: string;
  name: string;
  kind: ConstraintKind;
  indexColumns: string;
  unique: boolean;
  fkColumns: string;
  target: string;
  targetColumns: string;
  onDelete: string;
  onUpdate: string;
  expression: string;
  cascade: boolean;
  restartIdentity: boolean;
  disableForeignKeys: boolean;
  withData: boolean;
  // What the form started from, to tell what an alter changes.
  origType: string;
  origNullable: boolean | null;
}

export function initialForm(seed: SchemaSeed): SchemaForm {
  return {
    op: seed.op,
    column: seed.column ?? '',
    newName: seed.op === 'rename_column' ? seed.column ?? '' : '',
    col: blankColumn(),
    columns: [{ ...blankColumn(), primary: true, nullable: false }],
    dataType: seed.dataType ?? '',
    nullable: 'keep',
    defaultAction: 'keep',
    defaultExpr: seed.default ?? '',
    name: seed.name ?? '',
    kind: seed.kind ?? 'unique',
    indexColumns: '',
    unique: false,
    fkColumns: '',
    target: '',
    targetColumns: '',
    onDelete: '',
    onUpdate: '',
    expression: '',
    cascade: false,
    restartIdentity: false,
    disableForeignKeys: false,
    withData: true,
    origType: seed.dataType ?? '',
    origNullable: seed.nullable ?? null,
  };
}

/** "a, b" as names; blanks dropped. */
export const names = (text: string) => text.split(',').map((s) => s.trim()).filter(Boolean);

/** "a, b desc" as index columns. */
export function indexColumns(text: string): IndexColumn[] {
  return names(text).map((part) => {
    const m = /^(.*?)\s+(asc|desc)$/i.exec(part);
    return m ? { name: m[1].trim(), descending: m[2].toLowerCase() === 'desc' } : { name: part, descending: false };
  });
}

/**
 * A column picked in a comma list: added at the end when absent; with `order`
 * a second pick makes it descending and a third takes it out; without, a
 * second pick takes it out. The other parts stay as typed.
 */
export function pickColumn(text: string, name: string, order: boolean): string {
  const parts = names(text);
  const at = parts.findIndex((p) => indexColumns(p)[0]?.name === name);
  if (at < 0) return [...parts, name].join(', ');
  const desc = indexColumns(parts[at])[0]?.descending;
  if (order && !desc) parts[at] = `${name} desc`;
  else parts.splice(at, 1);
  return parts.join(', ');
}

/** Types offered in a type field: those the database's tables already use, then common ones; free entry stays possible. */
export function typeChoices(used: string[]): string[] {
  const common = ['integer', 'bigint', 'smallint', 'numeric(12,2)', 'real', 'double precision', 'boolean', 'text', 'varchar(255)', 'char(1)',
    'date', 'time', 'timestamp', 'json', 'uuid'];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const t of [...used, ...common]) {
    const k = t.trim().toLowerCase();
    if (k && !seen.has(k)) {
      seen.add(k);
      out.push(t.trim());
    }
  }
  return out;
}

/** The referenced table typed as "name" or "schema.name", in the edited table's database (and schema when none is typed). */
export function targetRef(text: string, table: ObjectRef): ObjectRef {
  const t = text.trim();
  const dot = t.lastIndexOf('.');
  return dot > 0
    ? { kind: 'table', database: table.database, schema: t.slice(0, dot), name: t.slice(dot + 1) }
    : { kind: 'table', database: table.database, schema: table.schema, name: t };
}

const columnDef = (c: ColumnRow): ColumnDef => ({
  name: c.name.trim(), data_type: c.type.trim(), nullable: c.nullable, default: c.default.trim() === '' ? null : c.default.trim(), identity: c.identity,
});

const ACTIONS = ['', 'CASCADE', 'RESTRICT', 'SET NULL', 'NO ACTION', 'SET DEFAULT'];
export const REFERENTIAL_ACTIONS = ACTIONS;

/** The change the form describes, or what is missing. `table` is the table the change is about (the new one for create_table). */
export function buildChange(table: ObjectRef, f: SchemaForm): { change: SchemaChange } | { problem: string } {
  const need = (v: string, what: string) => (v.trim() === '' ? what : null);
  const problem = (p: string) => ({ problem: p });
  switch (f.op) {
    case 'create_table': {
      if (table.name.trim() === '') return problem('Enter the name of the new table.');
      const cols = f.columns.filter((c) => c.name.trim() !== '' || c.type.trim() !== '');
      if (!cols.length) return problem('A table needs at least one column.');
      const bad = cols.find((c) => c.name.trim() === '' || c.type.trim() === '');
      if (bad) return problem('Every column needs a name and a type.');
      return { change: { op: 'create_table', table, columns: cols.map(columnDef), primary_key: cols.filter((c) => c.primary).map((c) => c.name.trim()) } };
    }
    case 'drop_table':
      return { change: { op: 'drop_table', table, cascade: f.cascade } };
    case 'rename_table': {
      const p = need(f.newName, 'Enter the new name of the table.');
      return p ? problem(p) : { change: { op: 'rename_table', table, new_name: f.newName.trim() } };
    }
    case 'add_column': {
      if (f.col.name.trim() === '' || f.col.type.trim() === '') return problem('Enter the name and the type of the column.');
      return { change: { op: 'add_column', table, column: columnDef(f.col) } };
    }
    case 'drop_column':
      return { change: { op: 'drop_column', table, column: f.column } };
    case 'rename_column': {
      if (f.newName.trim() === '' || f.newName.trim() === f.column) return problem('Enter the new name of the column.');
      return { change: { op: 'rename_column', table, column: f.column, new_name: f.newName.trim() } };
    }
    case 'alter_column': {
      const c: SchemaChange = { op: 'alter_column', table, column: f.column };
      if (f.dataType.trim() !== '' && f.dataType.trim() !== f.origType) c.data_type = f.dataType.trim();
      if (f.nullable !== 'keep') c.nullable = f.nullable === 'null';
      if (f.defaultAction === 'set') {
        if (f.defaultExpr.trim() === '') return problem('Enter the default expression, or choose to drop the default.');
        c.default = { action: 'set', expression: f.defaultExpr.trim() };
      } else if (f.defaultAction === 'drop') c.default = { action: 'drop' };
      if (c.data_type === undefined && c.nullable === undefined && c.default === undefined) return problem('Nothing to change.');
      return { change: c };
    }
    case 'create_index': {
      const cols = indexColumns(f.indexColumns);
      if (f.name.trim() === '') return problem('Enter the name of the index.');
      if (!cols.length) return problem('List the columns of the index.');
      return { change: { op: 'create_index', table, name: f.name.trim(), columns: cols, unique: f.unique } };
    }
    case 'drop_index':
      return { change: { op: 'drop_index', table, name: f.name } };
    case 'add_foreign_key': {
      const cols = names(f.fkColumns);
      const tcols = names(f.targetColumns);
      if (f.name.trim() === '') return problem('Enter the name of the foreign key.');
      if (!cols.length || f.target.trim() === '') return problem('List the columns and the table they refer to.');
      if (tcols.length !== cols.length) return problem('List as many referenced columns as columns.');
      const c: SchemaChange = { op: 'add_foreign_key', table, name: f.name.trim(), columns: cols, target: targetRef(f.target, table), target_columns: tcols };
      if (f.onDelete) c.on_delete = f.onDelete;
      if (f.onUpdate) c.on_update = f.onUpdate;
      return { change: c };
    }
    case 'add_unique': {
      const cols = names(f.indexColumns);
      if (f.name.trim() === '') return problem('Enter the name of the constraint.');
      if (!cols.length) return problem('List the columns that must be unique.');
      return { change: { op: 'add_unique', table, name: f.name.trim(), columns: cols } };
    }
    case 'add_check': {
      if (f.name.trim() === '') return problem('Enter the name of the constraint.');
      if (f.expression.trim() === '') return problem('Enter the condition that rows must meet.');
      return { change: { op: 'add_check', table, name: f.name.trim(), expression: f.expression.trim() } };
    }
    case 'drop_constraint':
      return { change: { op: 'drop_constraint', table, name: f.name, kind: f.kind } };
    case 'truncate_table':
      return { change: { op: 'truncate_table', table, restart_identity: f.restartIdentity, cascade: f.cascade, disable_foreign_keys: f.disableForeignKeys } };
    case 'empty_table':
      return { change: { op: 'empty_table', table } };
    case 'duplicate_table': {
      const p = need(f.newName, 'Enter the name of the copy.');
      return p ? problem(p) : { change: { op: 'duplicate_table', table, new_name: f.newName.trim(), with_data: f.withData } };
    }
  }
}

const TITLES: Record<SchemaOp, string> = {
  create_table: 'New table', drop_table: 'Drop the table', rename_table: 'Rename the table', add_column: 'Add a column',
  drop_column: 'Drop the column', rename_column: 'Rename the column', alter_column: 'Alter the column', create_index: 'Add an index',
  drop_index: 'Drop the index', add_foreign_key: 'Add a foreign key', add_unique: 'Add a unique constraint', add_check: 'Add a check constraint',
  drop_constraint: 'Drop the constraint', truncate_table: 'Truncate the table', empty_table: 'Empty the table', duplicate_table: 'Duplicate the table',
};
export const schemaTitle = (op: SchemaOp) => TITLES[op];

/** Changes that throw data away: the dialog says so before anything runs. */
export const losesData = (op: SchemaOp) => ['drop_table', 'drop_column', 'truncate_table', 'empty_table'].includes(op);

const qualified = (t: ObjectRef) => (t.schema ? `${t.schema}.${t.name}` : t.name);
// A foreign key reaches no other database, and the model may spell a database differently.
const sameTable = (a: ObjectRef, b: ObjectRef) => a.name === b.name && (a.schema ?? null) === (b.schema ?? null);

/**
 * The foreign keys that rest on the key of `table` made of `keyColumns`: a
 * server refuses to drop such a key while they stand. A foreign key names the
 * columns it references in its own order, so the sets are compared.
 */
export function dependentForeignKeys(table: ObjectRef, keyColumns: readonly string[], foreignKeys: readonly ForeignKey[]): ForeignKey[] {
  if (!keyColumns.length) return [];
  const key = [...keyColumns].sort().join('\u0000');
  return foreignKeys.filter((f) => sameTable(f.target, table) && [...f.target_columns].sort().join('\u0000') === key);
}

/** Why a key cannot be dropped while foreign keys depend on it, naming them; null when none does. */
export function keyDropBlocker(dependents: readonly ForeignKey[]): string | null {
  if (!dependents.length) return null;
  const named = dependents.map((f) => `${f.name} on ${qualified(f.source)}`);
  const list = named.length === 1 ? named[0] : `${named.slice(0, -1).join(', ')} and ${named[named.length - 1]}`;
  return `${list} ${named.length === 1 ? 'depends' : 'depend'} on this key; drop ${named.length === 1 ? 'it' : 'them'} first.`;
}
