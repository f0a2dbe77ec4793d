import { describe, expect, it } from 'vitest';
import { rememberSessions, takeLeftSessions } from './pageSessions';

const memory = () => {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => { m.set(k, v); }, removeItem: (k: string) => { m.delete(k); }, m };
};

describe('the sessions a page leaves', () => {
  it('are read once', () => {
    const s = memory();
    rememberSessions(['a', 'b'], s);
    expect(takeLeftSessions(s)).toEqual(['a', 'b']);
    expect(takeLeftSessions(s)).toEqual([]);
  });

  it.each([
    ['not json', []],
    ['{"a":1}', []],
    ['["a", 2, "", null, "b"]', ['a', 'b']],
  ])('from %j', (text, ids) => {
    const s = memory();
    s.setItem('zv-page-sessions', text);
    expect(takeLeftSessions(s)).toEqual(ids);
  });
});
