// What the explorer decides from the nodes the back end lists.
import { TreeNode } from '../api/api';

export const TABLE_KINDS = new Set(['table', 'view', 'materialized_view']);

/** Whether a node opens: what the back end says has children, and every table or view for its columns. */
export const opens = (n: TreeNode) => n.expandable || TABLE_KINDS.has(n.kind);

/** The root's databases of a key-value server worth listing: those holding keys, and the current one. */
export function listedDatabases(nodes: TreeNode[]): { shown: TreeNode[]; hidden: number } {
  const shown = nodes.filter((n) => n.kind !== 'database' || n.current || (n.row_estimate ?? 0) > 0);
  return { shown, hidden: nodes.length - shown.length };
}
