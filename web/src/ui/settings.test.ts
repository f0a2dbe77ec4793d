import { describe, expect, it } from 'vitest';
import { isLight } from './settings';

describe('theme', () => {
  it.each([
    ['dark', false, false], ['dark', true, false], ['light', false, true],
    ['system', true, true], ['system', false, false], [undefined, true, false],
  ] as const)('%s with a light desktop %s is light: %s', (theme, prefers, want) => {
    expect(isLight(theme, prefers)).toBe(want);
  });
});
