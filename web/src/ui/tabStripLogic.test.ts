import { describe, expect, it } from 'vitest';
import { scrollToShow } from './tabStripLogic';

describe('scrolling a tab into view', () => {
  // A strip 300 wide, scrolled to 100: it shows 100..400.
  it.each([
    ['inside the view stays put', 150, 80, 100],
    ['touching both edges stays put', 100, 300, 100],
    ['cut at the left shows its start', 60, 80, 60],
    ['wholly to the left shows its start', 0, 80, 0],
    ['cut at the right shows its end', 350, 80, 130],
    ['wholly to the right shows its end', 900, 80, 680],
    ['wider than the view shows its start', 500, 400, 500],
  ])('%s', (_, start, width, want) => {
    expect(scrollToShow(100, 300, start, width)).toBe(want);
  });
});
