import { describe, expect, it } from 'vitest';
import {
  asJson, ConsoleHistory, isKeyGone, formatTtl, hexOf, KeyEdit, KeyEntry, keyTree, KeyValue, lengthLabel, mergeKeys, naturalCompare, streamIdTime, parseTtl, patchValue, rstringBytes, rtext, validScore,
} from './keysLogic';

const entry = (text: string, binary = false): KeyEntry => ({ key: { text, binary }, key_type: 'string', type_name: 'string', ttl_ms: null });

describe('keyTree', () => {
  it('groups by the separator, folders first, with their key counts', () => {
    const tree = keyTree(['user:2:name', 'user:1:name', 'user:1:mail', 'plain', 'user'].map((k) => entry(k)));
    expect(tree.map((n) => `${n.kind}:${n.name}`)).toEqual(['folder:user', 'key:plain', 'key:user']);
    const user = tree[0];
    if (user.kind !== 'folder') throw new Error('folder');
    expect(user.count).toBe(3);
    expect(user.children.map((n) => `${n.kind}:${n.name}`)).toEqual(['folder:1', 'folder:2']);
    const one = user.children[0];
    if (one.kind !== 'folder') throw new Error('folder');
    expect(one.path).toBe('user:1');
    expect(one.children.map((n) => n.name)).toEqual(['mail', 'name']);
  });

  it('keeps empty parts and keys without a separator apart', () => {
    const tree = keyTree([entry('a::b'), entry(':lead')]);
    expect(tree.map((n) => `${n.kind}:${n.name}`)).toEqual(['folder:', 'folder:a']);
    const a = tree[1];
    if (a.kind !== 'folder') throw new Error('folder');
    expect(a.children[0]).toMatchObject({ kind: 'folder', path: 'a:' });
  });

  it('an empty separator lists the keys flat', () => {
    expect(keyTree([entry('b:1'), entry('a:1')], '').map((n) => n.name)).toEqual(['a:1', 'b:1']);
  });

  it('numbers keys naturally, flat and in folders', () => {
    const keys = ['user:10', 'user:2', 'user:1', 'user:02', 'user:9:x', 'user:10:x'].map((k) => entry(k));
    expect(keyTree(keys, '').map((n) => n.name)).toEqual(['user:1', 'user:2', 'user:02', 'user:9:x', 'user:10', 'user:10:x']);
    const user = keyTree(keys)[0];
    if (user.kind !== 'folder') throw new Error('folder');
    expect(user.children.map((n) => `${n.kind}:${n.name}`)).toEqual(['folder:9', 'folder:10', 'key:1', 'key:2', 'key:02', 'key:10']);
  });
});

describe('naturalCompare', () => {
  const sign = (n: number) => Math.sign(n);
  it.each([
    ['user:2', 'user:10', -1],
    ['user:10', 'user:2', 1],
    ['a9b', 'a10a', -1],
    ['x2y3', 'x2y10', -1],
    // Digits past what a double holds still compare exactly.
    ['id:98765432109876543210', 'id:98765432109876543211', -1],
    ['id:9', 'id:98765432109876543210', -1],
    // Equal values: fewer leading zeros first; distinct texts never tie.
    ['n:7', 'n:007', -1],
    ['n:007', 'n:07', 1],
    ['same', 'same', 0],
    ['', 'a', -1],
    ['a', 'a1', -1],
    // Without digits in play it is code-unit order, upper case before lower.
    ['B', 'a', -1],
    ['x-1', 'x1', -1],
    ['x1', 'x-1', 1],
    ['ab', 'a1', 1],
    ['1a', 'a', -1],
  ])('%j vs %j', (a, b, want) => expect(sign(naturalCompare(a, b))).toBe(want));

  it('is a total order: sorting any arrangement gives the same list', () => {
    const words = ['a10', 'a2', 'a02', 'a', 'a-1', 'ab', 'a1b', 'b', '10', '9', 'x', 'a2x', 'a2-'];
    const once = [...words].sort(naturalCompare);
    for (let shift = 1; shift < words.length; shift++) {
      const turned = [...words.slice(shift), ...words.slice(0, shift)].reverse();
      expect(turned.sort(naturalCompare)).toEqual(once);
    }
    for (let i = 0; i < once.length; i++) for (let j = 0; j < once.length; j++) expect(sign(naturalCompare(once[i], once[j]))).toBe(sign(i - j));
  });
});

describe('stream ids as times', () => {
  it.each([
    ['1700000000000-0', '2023-11-14 22:13:20.000 UTC'],
    ['1700000000123-7', '2023-11-14 22:13:20.123 UTC #7'],
    ['0-1', '1970-01-01 00:00:00.000 UTC #1'],
    ['1700000000000', null],
    ['abc-0', null],
    ['99999999999999999-0', null],
  ])('%s', (id, text) => expect(streamIdTime(id)).toBe(text));
});

describe('mergeKeys', () => {
  it('drops keys a scan returned again; a binary key differs from the same text', () => {
    const merged = mergeKeys([entry('a'), entry('b')], [entry('b'), entry('c'), entry('a', true)]);
    expect(merged.map((e) => `${e.key.text}${e.key.binary ? '*' : ''}`)).toEqual(['a', 'b', 'c', 'a*']);
  });
});

describe('bytes of key texts', () => {
  it.each<[string, string, boolean, number[] | null]>([
    ['UTF-8 text', 'é', false, [0xc3, 0xa9]],
    ['escaped bytes', 'a\\xff\\x00', true, [0x61, 0xff, 0x00]],
    ['a doubled backslash', 'a\\\\b', true, [0x61, 0x5c, 0x62]],
    ['upper-case hex digits', '\\xAB', true, [0xab]],
    ['a lone backslash', 'a\\', true, null],
    ['a short escape', '\\x4', true, null],
  ])('%s', (_n, text, binary, want) => {
    const got = rstringBytes({ text, binary });
    expect(got ? Array.from(got) : null).toEqual(want);
  });

  it('hex rows show offsets, bytes and printable characters', () => {
    expect(hexOf(Uint8Array.from([0x41, 0x00, 0x7a]))).toBe(`00000000  41 00 7a${' '.repeat(39)}  A.z`);
  });

  it('a JSON string gets the JSON view; other text and bytes do not', () => {
    expect(asJson(rtext('{"a":[1]}'))).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(asJson(rtext('plain'))).toBeNull();
    expect(asJson(rtext('{broken'))).toBeNull();
    expect(asJson({ text: '{}', binary: true })).toBeNull();
  });
});

describe('time to live', () => {
  it.each<[number | null, string]>([
    [null, 'no expiry'], [850, '850 ms'], [42_000, '42 s'], [185_000, '3 m 05 s'], [7_800_000, '2 h 10 m'], [356_400_000, '4 d 3 h'],
  ])('%s ms reads %s', (ms, text) => {
    expect(formatTtl(ms)).toBe(text);
  });

  it.each<[string, unknown]>([
    ['90', { ttl_ms: 90_000 }], ['90s', { ttl_ms: 90_000 }], ['5m', { ttl_ms: 300_000 }], ['2h', { ttl_ms: 7_200_000 }],
    ['1d', { ttl_ms: 86_400_000 }], ['500ms', { ttl_ms: 500 }], ['1.5 s', { ttl_ms: 1500 }], ['  ', { ttl_ms: null }],
  ])('"%s" is read', (text, want) => {
    expect(parseTtl(text)).toEqual(want);
  });

  it.each(['0', '-5', 'soon', '5 weeks'])('"%s" is refused', (text) => {
    expect(parseTtl(text)).toHaveProperty('problem');
  });
});

describe('scores and labels', () => {
  it.each<[string, boolean]>([['1', true], ['-2.5', true], ['1e3', true], ['+inf', true], ['-inf', true], ['ten', false], ['', false]])('score %s', (s, ok) => {
    expect(validScore(s)).toBe(ok);
  });

  it('counts elements in words', () => {
    expect(lengthLabel('hash', 1)).toBe('1 field');
    expect(lengthLabel('stream', 2)).toBe('2 entries');
    expect(lengthLabel('list', 100000)).toBe('100,000 elements');
    expect(lengthLabel('other', null)).toBe('');
  });
});

describe('ConsoleHistory', () => {
  it('walks back and forth, skipping repeats, ending on an empty prompt', () => {
    const h = new ConsoleHistory();
    for (const l of ['GET a', 'GET a', '', 'SET a 1']) h.push(l);
    expect(h.all).toEqual(['GET a', 'SET a 1']);
    expect(h.up()).toBe('SET a 1');
    expect(h.up()).toBe('GET a');
    expect(h.up()).toBeUndefined();
    expect(h.down()).toBe('SET a 1');
    expect(h.down()).toBe('');
    expect(h.down()).toBeUndefined();
  });

  it('keeps only the newest lines', () => {
    const h = new ConsoleHistory(2);
    for (const l of ['a', 'b', 'c']) h.push(l);
    expect(h.all).toEqual(['b', 'c']);
  });
});

describe('patchValue', () => {
  const hash: KeyValue = { type: 'hash', entries: [{ field: rtext('name'), value: rtext('Ann') }, { field: rtext('city'), value: rtext('Oslo') }] };
  const list: KeyValue = { type: 'list', items: [{ index: 200, value: rtext('a') }, { index: 201, value: rtext('b') }] };
  it.each<[string, KeyValue, KeyEdit, KeyValue | null]>([
    ['a shown field', hash, { op: 'hash_set', field: rtext('city'), value: rtext('Bergen') },
      { type: 'hash', entries: [{ field: rtext('name'), value: rtext('Ann') }, { field: rtext('city'), value: rtext('Bergen') }] }],
    ['a new field is read again', hash, { op: 'hash_set', field: rtext('zip'), value: rtext('0150') }, null],
    ['a field of the same text as bytes is another field', hash, { op: 'hash_set', field: { text: 'city', binary: true }, value: rtext('x') }, null],
    ['a removed field is read again', hash, { op: 'hash_delete', field: rtext('city') }, null],
    ['a shown element, by its index', list, { op: 'list_set', index: 201, expected: rtext('b'), value: rtext('B') },
      { type: 'list', items: [{ index: 200, value: rtext('a') }, { index: 201, value: rtext('B') }] }],
    ['an element not shown', list, { op: 'list_set', index: 7, expected: rtext('x'), value: rtext('y') }, null],
    ['a push moves the indexes', list, { op: 'list_push', value: rtext('c'), head: true }, null],
    ['an edit of another type', list, { op: 'hash_set', field: rtext('a'), value: rtext('b') }, null],
  ])('%s', (_name, v, e, want) => expect(patchValue(v, e)).toEqual(want));
});

describe('a key found gone', () => {
  it.each([
    [{ kind: 'not_found', message: 'The key no longer exists. Reload.' }, true],
    // A closed session is not a missing key.
    [{ kind: 'not_found', message: 'The connection is closed. Connect again.' }, false],
    [{ kind: 'server', message: 'The key no longer exists. Reload.' }, false],
  ])('%j', (e, gone) => {
    expect(isKeyGone(e)).toBe(gone);
  });
});
