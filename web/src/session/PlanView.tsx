// The editor's plan view: the server's plan of one statement as a tree, with
// the server's own text of it.
export type PlanNode = {
  label: string;
  detail: string | null;
  cost: number | null;
  rows: number | null;
  actual_ms: number | null;
  actual_rows: number | null;
  loops: number | null;
  props: [string, string][];
  children: PlanNode[];
};

export type QueryPlan = {
  plan: PlanNode | null;
  raw: string;
  analyzed: boolean;
  planning_ms: number | null;
  execution_ms: number | null;
};

function figures(n: PlanNode): string {
  const parts: string[] = [];
  if (n.rows != null) parts.push(`rows ${n.rows}`);
  if (n.cost != null) parts.push(`cost ${n.cost}`);
  if (n.actual_rows != null) parts.push(`actual rows ${n.actual_rows}`);
  if (n.actual_ms != null) parts.push(`${n.actual_ms} ms`);
  return parts.join(' · ');
}

function Node({ node }: { node: PlanNode }) {
  return (
    <li data-testid="plan-node" data-label={node.label}>
      <span className="plan-label">{node.label}</span>
      {node.detail && <span className="plan-detail" data-testid="plan-detail"> {node.detail}</span>}
      {figures(node) && <span className="muted"> · {figures(node)}</span>}
      {node.props.map(([k, v], i) => <div key={i} className="muted plan-prop">{k}: {v}</div>)}
      {node.children.length > 0 && <ul>{node.children.map((c, i) => <Node key={i} node={c} />)}</ul>}
    </li>
  );
}

export function PlanView({ plan, onClose }: { plan: QueryPlan; onClose: () => void }) {
  return (
    <section className="plan-view" data-testid="plan-view" data-analyzed={plan.analyzed ? 'yes' : 'no'}>
      <div className="toolbar">
        <strong>{plan.analyzed ? 'Measured plan' : 'Plan'}</strong>
        {plan.execution_ms != null && <span className="muted">ran in {plan.execution_ms.toFixed(1)} ms</span>}
        <button data-testid="close-plan" onClick={onClose}>Close</button>
      </div>
      {plan.plan && <ul className="plan-tree" data-testid="plan-tree"><Node node={plan.plan} /></ul>}
      {plan.raw && <pre className="plan-raw" data-testid="plan-raw">{plan.raw}</pre>}
    </section>
  );
}
