import { describe, expect, it } from 'vitest';
import {
  csvPairProblem, DEFAULT_CSV, DEFAULT_EXPORT, exportOptions, exportProblem, exportReportText, fileKind, guessMapping, ImportReport, importReportText,
  importReplaceNote, ImportRun, importRunOf, importSource, mappingArg, mappingProblem, pathProblem, repeatImportRequest, replaceQuestion, saveNotice, withExtension,
} from './transferLogic';

describe('CSV defaults', () => {
  // An export with the defaults writes NULL as an empty field and an empty text as "";
  // the import's defaults must read those back the same way.
  it('pairs the export\'s empty null text with an import that reads empty fields as NULL', () => {
    expect(exportOptions('csv', DEFAULT_EXPORT)).toMatchObject({ null_text: '', quote_all: false });
    expect(importSource('csv', ' /tmp/a.csv ', DEFAULT_CSV)).toEqual({
      type: 'csv', path: '/tmp/a.csv', options: { delimiter: ',', quote: '"', has_header: true, empty_as_null: true, null_text: '', encoding: 'utf8' },
    });
  });
});

describe('csvPairProblem', () => {
  it.each([
    [',', '"', null],
    [';', "'", null],
    ['\\t', '"', null],
    ['\t', '"', null],
    ['', '"', 'The delimiter must be a single ASCII character (\\t for a tab).'],
    [',,', '"', 'The delimiter must be a single ASCII character (\\t for a tab).'],
    ['§', '"', 'The delimiter must be a single ASCII character (\\t for a tab).'],
    [',', '', 'The quote must be a single ASCII character.'],
    ['"', '"', 'The delimiter and the quote must be different characters.'],
    ['\n', '"', 'The delimiter and the quote cannot be line breaks.'],
    [',', '\r', 'The delimiter and the quote cannot be line breaks.'],
  ])('%j %j', (d, q, problem) => expect(csvPairProblem(d, q)).toBe(problem));
});

describe('export options', () => {
  it('sends only what the format reads', () => {
    expect(exportOptions('json', DEFAULT_EXPORT)).toBeNull();
    expect(exportOptions('xlsx', DEFAULT_EXPORT)).toBeNull();
    expect(exportOptions('csv', { ...DEFAULT_EXPORT, delimiter: ';', sql_table: 'x' })).toEqual({
      delimiter: ';', quote: '"', quote_all: false, header: true, null_text: '', crlf: false, encoding: 'utf8',
    });
    expect(exportOptions('sql_insert', { ...DEFAULT_EXPORT, delimiter: ';', sql_batch_rows: 500 })).toEqual({ sql_table: null, sql_batch_rows: 500, encoding: 'utf8' });
  });
  it.each([
    ['  ', null],
    [' public.t2 ', 'public.t2'],
  ])('a blank SQL table name leaves the name to the export: %j', (name, sent) => {
    expect(exportOptions('sql_insert', { ...DEFAULT_EXPORT, sql_table: name })?.sql_table).toBe(sent);
  });
  it.each([
    ['csv', { delimiter: ';' }, null],
    ['csv', { delimiter: '"' }, 'The delimiter and the quote must be different characters.'],
    // CSV's characters do not matter to other formats.
    ['json', { delimiter: '' }, null],
    ['sql_insert', { sql_batch_rows: 1 }, null],
    ['sql_insert', { sql_batch_rows: 10_000 }, null],
    ['sql_insert', { sql_batch_rows: 0 }, 'Rows per statement must be a whole number from 1 to 10,000.'],
    ['sql_insert', { sql_batch_rows: 10_001 }, 'Rows per statement must be a whole number from 1 to 10,000.'],
    ['sql_insert', { sql_batch_rows: 2.5 }, 'Rows per statement must be a whole number from 1 to 10,000.'],
    ['sql_insert', { sql_batch_rows: Number.NaN }, 'Rows per statement must be a whole number from 1 to 10,000.'],
  ] as const)('%s %j', (format, change, problem) => expect(exportProblem(format, { ...DEFAULT_EXPORT, ...change })).toBe(problem));
});

describe('paths', () => {
  it.each([
    ['/home/me/a.csv', null],
    ['C:\\data\\a.csv', null],
    ['\\\\server\\share\\a.csv', null],
    ['', 'Enter the path of the file.'],
    ['a.csv', 'Enter an absolute path, such as /x.csv.'],
    ['~/a.csv', 'Enter an absolute path, such as /x.csv.'],
    ['/home/me/', 'Enter a file name at the end of the path.'],
  ])('%j', (p, problem) => expect(pathProblem(p, '/x.csv')).toBe(problem));

  it.each([
    ['/tmp/out.csv', 'xlsx', '/tmp/out.xlsx'],
    ['/tmp/out.CSV', 'json', '/tmp/out.json'],
    ['/tmp/out', 'sql_insert', '/tmp/out.sql'],
    ['/tmp/out.tar.gz', 'csv', '/tmp/out.tar.gz.csv'],
    ['', 'csv', ''],
    ['/tmp/', 'csv', '/tmp/'],
  ] as const)('%j as %s', (p, f, out) => expect(withExtension(p, f)).toBe(out));

  it.each([['/a/b.json', 'json'], ['/a/b.JSONL', 'json'], ['/a/b.ndjson', 'json'], ['/a/b.csv', 'csv'], ['/a/b.txt', 'csv'], ['/a/json', 'csv']])(
    '%j reads as %s', (p, k) => expect(fileKind(p)).toBe(k));
});

describe('column mapping', () => {
  it('matches exactly first, then loosely, each field once', () => {
    expect(guessMapping(['id', 'name', 'created_at', 'note'], ['Name', 'ID', 'created at', 'id'])).toEqual([3, 0, 2, null]);
  });
  it('leaves columns out when the file has fewer fields', () => {
    expect(guessMapping(['a', 'b'], ['b'])).toEqual([null, 0]);
    expect(guessMapping(['a'], [])).toEqual([null]);
  });
  it('does not pair blank names', () => {
    expect(guessMapping(['_'], [' '])).toEqual([null]);
  });
  it('sends CSV fields by position and JSON values by key, unmapped columns left out', () => {
    expect(mappingArg('csv', ['id', 'name', 'x'], ['name', 'id'], [1, 0, null])).toEqual([{ column: 'id', field: 1 }, { column: 'name', field: 0 }]);
    expect(mappingArg('json', ['id', 'name'], ['name', 'id'], [1, null])).toEqual([{ column: 'id', key: 'id' }]);
    // A pick beyond the fields (the file was read again with fewer) is not sent.
    expect(mappingArg('csv', ['id'], ['a'], [3])).toEqual([]);
  });
  it.each([
    [[null, null], 'Map at least one column.'],
    [[0, 0], 'a and b take the same field; each field fills one column.'],
    [[0, null], null],
    [[1, 0], null],
  ])('%j', (picks, problem) => expect(mappingProblem(['a', 'b'], picks)).toBe(problem));
});

describe('import report', () => {
  const base: ImportReport = { rows: 0, skipped: 0, errors: [], error_count: 0, stopped: false, message: null, duration_ms: 1500 };
  it.each([
    [{ rows: 100_000 }, 'Imported 100,000 rows in 1.5 s.'],
    [{ rows: 1 }, 'Imported 1 row in 1.5 s.'],
    [{ rows: 9, skipped: 2, error_count: 2, errors: [{ row: 3, column: 'id', message: 'm' }, { row: 5, column: null, message: 'n' }] },
      'Imported 9 rows in 1.5 s. 2 invalid rows skipped.'],
    // A check that found problems imported nothing; the message says so, and how many are listed.
    [{ stopped: true, message: 'Nothing was imported. Fix the rows below, or choose to skip invalid rows.', error_count: 150, errors: new Array(100).fill({ row: 1, column: null, message: 'x' }) },
      'Nothing was imported. Fix the rows below, or choose to skip invalid rows. The first 100 of 150 problems are listed.'],
    // A cancel after commits is never reported as imported.
    [{ stopped: true, message: 'The transfer was cancelled. 500 rows were committed before this.', rows: 500 },
      'The transfer was cancelled. 500 rows were committed before this.'],
  ])('%j', (r, text) => expect(importReportText({ ...base, ...r })).toBe(text));
});

describe('importReplaceNote', () => {
  it('warns only where an import replaces documents of the same id', () => {
    expect(importReplaceNote('elasticsearch')).toBe('A row whose _id is already in the index replaces that document.');
    expect(importReplaceNote('dynamodb')).toBe('A row whose key is already in the table replaces that item.');
    for (const e of ['postgres', 'mongodb', 'sqlite']) expect(importReplaceNote(e)).toBeNull();
  });
});

describe('importing the same file again', () => {
  const t = (name: string, schema: string | null = 'public', database = 'app') => ({ kind: 'table', database, schema, name });
  const conn = { name: 'prod pg', environment: 'Production' as const };
  const report = (rows: number, stopped = false): ImportReport => ({ rows, skipped: 0, errors: [], error_count: 0, stopped, message: null, duration_ms: 5 });

  it.each([
    ['rows imported', { report: report(30_000) }, { path: '/tmp/a.csv', table: t('t'), rows: 30_000 }],
    ['a stop after some rows', { report: report(12, true) }, { path: '/tmp/a.csv', table: t('t'), rows: 12 }],
    // "Nothing was imported. Fix the rows below": importing again after the fix must not ask.
    ['a stop before any row', { report: report(0, true) }, null],
    ['a failure with one commit at the end (all rolled back)', { failed: true as const, commitRows: 0 }, null],
    ['a failure after batches were committed', { failed: true as const, commitRows: 1000 }, { path: '/tmp/a.csv', table: t('t'), rows: null }],
  ])('remembers %s', (_what, outcome, run) => expect(importRunOf('/tmp/a.csv', t('t'), outcome)).toEqual(run));

  const runs: ImportRun[] = [{ path: '/tmp/a.csv', table: t('t'), rows: 30_000 }, { path: '/tmp/b.csv', table: t('u', null), rows: null }];
  it.each([
    ['the same file and table', '/tmp/a.csv', t('t'), true],
    ['the same file typed with spaces', ' /tmp/a.csv ', t('t'), true],
    ['another file', '/tmp/c.csv', t('t'), false],
    ['another table', '/tmp/a.csv', t('t2'), false],
    ['a table of the same name in another schema', '/tmp/a.csv', t('t', 'other'), false],
    ['a table of the same name in another database', '/tmp/a.csv', t('t', 'public', 'other'), false],
    ['a file run into another table before', '/tmp/b.csv', t('t'), false],
  ])('%s: asks %s', (_what, path, table, asks) => {
    expect(repeatImportRequest(runs, path, table, conn) !== null).toBe(asks);
    expect(repeatImportRequest([], path, table, conn)).toBeNull();
  });

  it('names the file, the table and what went in before', () => {
    expect(repeatImportRequest(runs, '/tmp/a.csv', t('t'), conn)).toEqual({
      title: 'Import /tmp/a.csv into public.t again?',
      reasons: ['30,000 rows of it were imported into public.t already; importing it again adds its rows a second time wherever no key refuses them.'],
      require_typed_name: null, destructive: false, connection_name: 'prod pg', environment: 'Production',
    });
    expect(repeatImportRequest([{ path: '/tmp/a.csv', table: t('t'), rows: 1 }], '/tmp/a.csv', t('t'), conn)?.reasons[0]).toMatch(/^1 row of it was imported into public\.t already;/);
    expect(repeatImportRequest(runs, '/tmp/b.csv', t('u', null), conn)?.reasons[0]).toMatch(/^Some of its rows were imported into u already;/);
  });
});

describe('export report', () => {
  it.each([
    [undefined, 'Wrote 3 rows'],
    [1, '1 value held bytes that are not UTF-8: the file has U+FFFD (\uFFFD) in their place.'],
    [2, '2 values held bytes that are not UTF-8: the file has U+FFFD (\uFFFD) in their place.'],
  ])('says how many values were not UTF-8 (%s)', (replaced, text) => {
    const said = exportReportText({ rows: 3, bytes: 10, duration_ms: 5, replaced_values: replaced }, '/tmp/a.csv');
    expect(said).toContain(text);
    if (replaced === undefined) expect(said).not.toContain('UTF-8');
  });

  it('ends with the notice of another user\'s file replaced, after the UTF-8 line', () => {
    const notice = '/tmp/a.csv was another user\'s file; it was replaced by a new file of yours.';
    const said = exportReportText({ rows: 3, bytes: 10, duration_ms: 5, replaced_values: 1, notice }, '/tmp/a.csv');
    expect(said.endsWith(` ${notice}`)).toBe(true);
    expect(said).toContain('in their place.');
  });

  it.each<[unknown, string | null]>([
    [null, null], [{}, null], [{ notice: '' }, null], [{ notice: 7 }, null], [{ notice: 'It was theirs.' }, 'It was theirs.'],
  ])('a save answer %j carries the notice %j', (answer, notice) => {
    expect(saveNotice(answer)).toBe(notice);
  });
});

describe('replaceQuestion: what an export asks before writing where something is', () => {
  it.each<[string, string, string, string]>([
    ['/home/me/orders.csv already exists.', 'Replace the file?', '/home/me/orders.csv already exists. Exporting replaces what it holds.', 'Replace'],
    // The link's target does not exist yet: nothing is replaced.
    ['/home/me/orders-link.csv is a link to /home/me/out/orders.csv; exporting writes there.', 'Write through the link?',
      '/home/me/orders-link.csv is a link to /home/me/out/orders.csv; exporting writes there.', 'Write there'],
    ['/home/me/orders-link.csv is a link to /home/me/out/orders.csv, which exists: exporting replaces what it holds.', 'Replace the file?',
      '/home/me/orders-link.csv is a link to /home/me/out/orders.csv, which exists: exporting replaces what it holds.', 'Replace'],
  ])('%s', (message, title, reason, okLabel) => {
    expect(replaceQuestion(message)).toEqual({ title, reason, okLabel });
  });
});
