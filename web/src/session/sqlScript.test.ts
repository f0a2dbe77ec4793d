import { describe, expect, it } from 'vitest';
import { codePointToUnit, errorRange, OFFSET_POSITION, positionStyle, runTarget, SERVER_POSITION } from './sqlScript';
import { readToken, toErrorReply } from '../api/invoke';

describe('runTarget', () => {
  it.each([
    ['select 1; select 2', 0, 0, 'select 1; select 2', 0],
    ['select 1; select 2', 10, 18, 'select 2', 10],
    ['select 1; select 2', 18, 10, 'select 2', 10],
    ['select 1;   ', 9, 12, 'select 1;   ', 0],
  ])('%s [%d,%d]', (doc, from, to, sql, offset) => {
    expect(runTarget(doc, from, to)).toEqual({ sql, offset });
  });
});

describe('errorRange', () => {
  const text = 'select 1; selec x';
  // "selec x" spans 10..17 of the text that ran.
  it.each([
    ['a 1-based server position', 1, SERVER_POSITION, 10, 15],
    ['a 0-based offset, 0 included', 0, OFFSET_POSITION, 10, 15],
    ['a 0-based offset inside the statement', 6, OFFSET_POSITION, 16, 17],
    ['no position: the whole statement', null, OFFSET_POSITION, 10, 17],
    ['a position past the statement: the whole statement', 40, SERVER_POSITION, 10, 17],
    ['a server position of 0: the whole statement', 0, SERVER_POSITION, 10, 17],
  ] as const)('%s', (_name, position, style, from, to) => {
    expect(errorRange(text, 0, 10, 17, position, style)).toEqual({ from, to });
  });
  it('counts server positions in code points and statement bounds in UTF-16 units', () => {
    const ran = "select '😀'; select '😀', bogus";
    const from = ran.indexOf('select', 1);
    const r = errorRange(ran, 5, from, ran.length, 13, SERVER_POSITION);
    expect(ran.slice(r.from - 5, r.to - 5)).toBe('bogus');
    const o = errorRange(ran, 5, from, ran.length, 13, OFFSET_POSITION);
    expect(ran.slice(o.from - 5, o.to - 5)).toBe('bogus');
  });
  it('maps code points past astral characters', () => {
    expect(codePointToUnit('a😀b', 2)).toBe(3);
  });
  it('reads the position style from the query language', () => {
    expect(positionStyle('sqlite')).toEqual(OFFSET_POSITION);
    expect(positionStyle('postgres')).toEqual(SERVER_POSITION);
  });
});

describe('replies', () => {
  it('keeps the error object and wraps a bare argument message', () => {
    expect(toErrorReply({ kind: 'syntax', code: '1', message: 'm', detail: null, hint: 'h', action: null, position: 4 }).position).toBe(4);
    expect(toErrorReply('invalid args `sql` for command `run_sql`: missing field')).toMatchObject({ kind: 'invalid_input' });
  });
  it('reads the token from the page address, else the stored one', () => {
    expect(readToken('#token=abc', null)).toBe('abc');
    expect(readToken('#x=1&token=a%2Bb', 'old')).toBe('a+b');
    expect(readToken('', 'old')).toBe('old');
  });
});
