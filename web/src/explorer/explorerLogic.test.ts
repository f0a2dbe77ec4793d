import { describe, expect, it } from 'vitest';
import { TreeNode } from '../api/api';
import { listedDatabases, opens } from './explorerLogic';

const node = (kind: string, name: string, over: Partial<TreeNode> = {}): TreeNode => ({
  kind, database: name, schema: null, name, expandable: false, row_estimate: null, comment: null, current: false, ...over,
});

describe('explorer nodes', () => {
  it.each([
    [node('view', 'v'), true],
    [node('materialized_view', 'm'), true],
    [node('table', 't'), true],
    [node('index', 'i'), false],
    [node('schema', 's', { expandable: true }), true],
  ])('%j opens: %s', (n, want) => expect(opens(n)).toBe(want));

  it('lists the databases holding keys and the current one, counting the rest', () => {
    const dbs = Array.from({ length: 16 }, (_, i) => node('database', String(i), { row_estimate: i === 3 ? 12 : 0, current: i === 0 }));
    const { shown, hidden } = listedDatabases(dbs);
    expect(shown.map((n) => n.name)).toEqual(['0', '3']);
    expect(hidden).toBe(14);
    expect(listedDatabases([node('key', 'k')])).toEqual({ shown: [node('key', 'k')], hidden: 0 });
  });
});
