import { describe, expect, it } from 'vitest';
import { codePointToUnit, errorRange, runTarget } from './sqlScript';
import { readToken, toErrorReply } from './invoke';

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
  it('marks the word at a 1-based position inside the second statement', () => {
    const text = 'select 1; selec x';
    // the statement "selec x" spans 10..17; the error is at its first character
    expect(errorRange(text, 0, 10, 17, 1)).toEqual({ from: 10, to: 15 });
  });
  it('shifts by the offset of the selection and counts code points, not UTF-16 units', () => {
    const text = "select '😀', bogus";
    const r = errorRange(text, 5, 0, text.length, 13);
    expect(text.slice(r.from - 5, r.to - 5)).toBe('bogus');
  });
  it('marks the whole statement without a position', () => {
    expect(errorRange('abc; def', 0, 5, 8, null)).toEqual({ from: 5, to: 8 });
  });
  it('maps code points past astral characters', () => {
    expect(codePointToUnit('a😀b', 2)).toBe(3);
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
