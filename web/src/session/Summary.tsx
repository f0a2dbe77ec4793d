import { ResultState } from './sessionLogic';
import { lineColumn, statementPreview } from './sqlScript';

/** The table of a script's statements: each outcome, and the statements a failure left unrun. */
export function Summary({ results }: { results: ResultState }) {
  const { ran, outcomes } = results;
  const line = (from: number) => lineColumn(ran.doc, ran.offset + from).line;
  const notRun = results.statements.length === outcomes.length + results.skipped ? results.statements.slice(outcomes.length) : [];
  return (
    <div className="summary" data-testid="run-summary">
      <table>
        <thead><tr><th>#</th><th>Line</th><th>Statement</th><th>Outcome</th><th>Rows</th><th>Time</th></tr></thead>
        <tbody>
          {outcomes.map((o, i) => {
            const r = o.result;
            const rows = r ? (r.columns.length ? `${r.rows.length.toLocaleString('en-US')}${r.has_more ? '+' : ''} returned` : r.affected != null ? `${r.affected.toLocaleString('en-US')} affected` : '') : '';
            return (
              <tr key={i} className={o.error ? (o.error.kind === 'cancelled' ? 'cancelled' : 'failed') : results.undone[i] ? 'rolled-back' : ''} data-testid="summary-row"
                data-rolled-back={results.undone[i] ? 'yes' : undefined}>
                <td>{o.index + 1}</td>
                <td>{line(o.from)}</td>
                <td><code>{statementPreview(ran.sql.slice(o.from, o.to), 80)}</code></td>
                <td>{o.error ? (o.error.kind === 'cancelled' ? 'Cancelled' : `Error: ${o.error.message}`) : `${r?.command ?? ''}${results.undone[i] ? ' (rolled back)' : ''}`}</td>
                <td>{rows}</td>
                <td>{r ? `${r.duration_ms} ms` : ''}</td>
              </tr>
            );
          })}
          {notRun.map((s, i) => (
            <tr key={`n${i}`} className="not-run" data-testid="summary-row">
              <td>{outcomes.length + i + 1}</td>
              <td>{line(s.from)}</td>
              <td><code>{statementPreview(ran.sql.slice(s.from, s.to), 80)}</code></td>
              <td>Not run</td><td /><td />
            </tr>
          ))}
        </tbody>
      </table>
      {notRun.length === 0 && results.skipped > 0 && <p className="muted">{results.skipped} statements not run.</p>}
    </div>
  );
}
