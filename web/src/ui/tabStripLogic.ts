/**
 * The scroll offset that brings an item of a scrolled strip fully into view,
 * moving as little as possible: `start` and `width` are the item's, measured
 * from the strip's content start; an item wider than the view shows its start.
 */
export function scrollToShow(scrollLeft: number, viewWidth: number, start: number, width: number): number {
  const end = start + width;
  if (start < scrollLeft || width >= viewWidth) return Math.max(0, start);
  if (end > scrollLeft + viewWidth) return end - viewWidth;
  return scrollLeft;
}

/** A tab's title: its connection's name, numbered once the connection has a second tab open. */
export function tabTitle(name: string, number: number, tabsOfConnection: number): string {
  return `${name}${number > 1 || tabsOfConnection > 1 ? ` (${number})` : ''}`;
}
