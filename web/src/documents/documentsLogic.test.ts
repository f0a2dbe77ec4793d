import { describe, expect, it } from 'vitest';
import {
  appendPage, asProfile, collectionRef, countText, documentProblem, DocumentItem, editable, FALLBACK_PROFILE, findRequest,
  fieldsPreview, formatLabel, heldText, itemWord, labelParts, MAX_DOCUMENT_BYTES, nodeValue, pageSizes, sizeText, ValueNode,
} from './documentsLogic';

const mongo = {
  language: 'MQL', filter_example: '{ status: "paid", total: { $gte: 100 } }', projection_example: '{ email: 1, total: 1 }',
  sort: true, aggregation: true, validation: true, text_format: 'shell', new_document: '{\n  \n}', filtered_count: true,
};
const object = collectionRef('shop', ' orders ');
const item = (key: string, over: Partial<DocumentItem> = {}): DocumentItem => ({ key, label: `_id: ${key}`, size_bytes: 10, text: '{}', truncated: false, fields: [], ...over });
const node = (over: Partial<ValueNode>): ValueNode => ({ key: 'k', type_label: 'String', value: { kind: 'text', value: 'v' }, children: [], more: 0, ...over });

describe('requests', () => {
  it('names a typed collection trimmed, in the database given', () => {
    expect(object).toEqual({ kind: 'table', database: 'shop', schema: null, name: 'orders' });
  });

  it('sends the texts as typed, the cursor only past the first page, and no sort to an engine without one', () => {
    const form = { filter: ' { a: 1 } ', projection: '', sort: '{ a: -1 }' };
    expect(findRequest(object, form, mongo, 50, null)).toEqual({ object, filter: ' { a: 1 } ', projection: '', sort: '{ a: -1 }', limit: 50 });
    expect(findRequest(object, form, mongo, 50, 'c2')).toMatchObject({ cursor: 'c2', limit: 50 });
    expect(findRequest(object, form, { ...mongo, sort: false }, 50, null).sort).toBe('');
  });

  it('appends a following page, a document seen twice kept once at its later place', () => {
    const held = [item('1'), item('2')];
    expect(appendPage(held, [item('2', { text: 'new' }), item('3')]).map((d) => `${d.key}${d.text}`)).toEqual(['1{}', '2new', '3{}']);
  });

  it.each([
    [undefined, [20, 50, 100, 200, 500]],
    [100, [20, 50, 100, 200, 500]],
    [300, [20, 50, 100, 200, 300, 500]],
    [1_000_000, [20, 50, 100, 200, 500, 5000]],
  ])('page sizes with the setting %j', (setting, sizes) => {
    expect(pageSizes(setting)).toEqual(sizes);
  });
});

describe('profile', () => {
  it('takes the connect answer\'s profile, and none from a session without one', () => {
    expect(asProfile(mongo)).toEqual(mongo);
    expect(asProfile(null)).toBeNull();
    expect(asProfile(undefined)).toBeNull();
    expect(asProfile({ nonsense: 1 })).toBeNull();
  });

  it('offers every part when there is none, so that the back end answers', () => {
    expect(FALLBACK_PROFILE).toMatchObject({ sort: true, aggregation: true, validation: true });
  });
});

describe('texts', () => {
  it.each([
    [undefined, false, ''],
    [null, true, 'No count for this filter'],
    [null, false, 'No count'],
    [{ count: 0, exact: true }, false, '0 documents'],
    [{ count: 1, exact: true }, false, '1 document'],
    [{ count: 12345, exact: false }, false, 'about 12,345 documents'],
  ])('count %j (filtered %j)', (c, filtered, text) => {
    expect(countText(c, filtered)).toBe(text);
  });

  it.each([[null, ''], [0, '0 B'], [1023, '1023 B'], [1536, '1.5 KiB'], [3 * 1024 * 1024, '3.0 MiB']])('size %j', (b, text) => {
    expect(sizeText(b)).toBe(text);
  });

  it.each([
    [node({}), 'v'],
    [node({ value: { kind: 'null' } }), 'NULL'],
    [node({ children: [node({})] }), '1 item'],
    [node({ children: [node({}), node({})], more: 498 }), '500 items'],
    [node({ more: 3 }), '3 items'],
  ])('field value %#', (n, text) => {
    expect(nodeValue(n)).toBe(text);
  });
});

it.each([['shell', 'Shell'], ['json', 'JSON'], ['dynamodb_json', 'JSON'], ['cypher', 'Text']])('text view of %s', (f, label) => {
  expect(formatLabel(f)).toBe(label);
});

describe('writes', () => {
  it.each([
    ['', 'Write the document first.'],
    ['  \n ', 'Write the document first.'],
    ['{ a: 1 }', null],
  ])('document %j', (text, want) => {
    expect(documentProblem(text)).toBe(want);
  });

  it('measures the 16 MB limit in UTF-8 bytes, not characters', () => {
    expect(documentProblem('a'.repeat(MAX_DOCUMENT_BYTES))).toBeNull();
    expect(documentProblem('a'.repeat(MAX_DOCUMENT_BYTES + 1))).toBe('Documents larger than 16 MB cannot be saved from the editor.');
    // 9 Mi characters of two bytes each: under the limit by characters, over it by bytes.
    expect(documentProblem('é'.repeat(9 * 1024 * 1024))).toBe('Documents larger than 16 MB cannot be saved from the editor.');
    expect(documentProblem('€'.repeat(MAX_DOCUMENT_BYTES / 4))).toBeNull();
  });

  it('keeps a document whose text the engine cut from being saved cut', () => {
    expect(editable(item('1'))).toBe(true);
    expect(editable(item('1', { text: '', truncated: true }))).toBe(false);
  });
});

describe('the list\'s first fields', () => {
  const leaf = (key: string, value: string) => node({ key, value: { kind: 'text', value } });
  it.each([
    [[leaf('_id', '1'), leaf('name', 'Ann'), leaf('city', 'Oslo')], 'name: Ann · city: Oslo'],
    [[leaf('a', '1'), leaf('b', '2'), leaf('c', '3'), leaf('d', '4')], 'a: 1 · b: 2 · c: 3'],
    [[leaf('note', 'two\n  lines')], 'note: two lines'],
    [[node({ key: 'tags', type_label: 'Array', children: [leaf('0', 'x')], more: 2 }), node({ key: 'addr', type_label: 'Object', children: [leaf('c', 'y')] })], 'tags: [3] · addr: {1}'],
    [[leaf('long', 'x'.repeat(100))], `long: ${'x'.repeat(73)}…`],
    [[leaf('_id', '1')], ''],
  ])('%#', (fields, text) => expect(fieldsPreview(fields)).toBe(text));
  it.each([
    // A graph's label names the node by its own id: the `id` property is data.
    ['(:Person) 100004', 'id: 1 · name: P1'],
    ['id: 1', 'name: P1'],
    ['1', 'name: P1'],
  ])('an id field under the label %j', (label, text) => {
    expect(fieldsPreview([leaf('id', '1'), leaf('name', 'P1')], label)).toBe(text);
  });
});

describe('the word for what the browser lists', () => {
  const graph = { ...mongo, language: 'Cypher' };
  it.each([
    [mongo, collectionRef('shop', 'orders'), '62 documents', '1 document shown, more to load'],
    [graph, { kind: 'table', database: 'neo4j', schema: null, name: 'Person' }, '62 nodes', '1 node shown, more to load'],
    [graph, { kind: 'view', database: 'neo4j', schema: null, name: 'KNOWS' }, '62 relationships', '1 relationship shown, more to load'],
  ] as const)('%#', (profile, object, count, held) => {
    const word = itemWord(profile, object);
    expect(countText({ count: 62, exact: true }, false, word)).toBe(count);
    expect(heldText(1, true, word)).toBe(held);
  });
});

describe('a long label in the list', () => {
  it.each([
    ['_id: 1', { head: '_id: 1', tail: '' }],
    // ObjectIds made close together share their first bytes: the end must show.
    ["_id: ObjectId('6b35420d7c62385e030f3a1b')", { head: "_id: ObjectId('6b35420d7c6238", tail: "5e030f3a1b')" }],
    ['é'.repeat(30), { head: 'é'.repeat(18), tail: 'é'.repeat(12) }],
  ])('%j', (label, parts) => {
    const got = labelParts(label);
    expect(got).toEqual(parts);
    expect(got.head + got.tail).toBe(label);
  });
});
