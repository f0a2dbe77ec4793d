// The explorer's tree in Debian's Chromium against the real program in serve
// mode: a table's columns list their type names whole at the tree's default
// width, on a line of their own where name and type do not fit on one.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/explorer_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('explorer');
let page;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

test('the columns of a table show their type names whole', { timeout: 90_000 }, h.withShots('types', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const db = h.path('types.db');
  const columns = [
    ['id', 'INTEGER PRIMARY KEY'],
    ['created_at', 'TIMESTAMP WITH TIME ZONE'],
    ['a_column_name_far_longer_than_the_tree_is_wide', 'DOUBLE PRECISION'],
    ['amount', 'NUMERIC(12,2) NOT NULL'],
  ];
  execFileSync('sqlite3', [db, `CREATE TABLE wide_types (${columns.map(([n, ty]) => `${n} ${ty}`).join(', ')})`]);
  await h.saveSqlite('explorer types', db);
  await h.connect('explorer types');
  const explorer = h.visibleTab().getByTestId('explorer');
  const table = explorer.locator('[data-testid=tree-node][data-name="wide_types"]');
  if (!(await table.count())) await explorer.locator('[data-testid=tree-node][data-name="main"]').click();
  await table.click();
  const rows = explorer.getByTestId('tree-column');
  await h.until(async () => (await rows.count()) === columns.length, 'the columns listed');
  const seen = await rows.evaluateAll((items) => {
    const pane = items[0].closest('[data-testid=explorer]').getBoundingClientRect();
    return items.map((li) => {
      const type = li.querySelector('.col-type');
      const box = type.getBoundingClientRect();
      return { text: type.textContent, whole: type.scrollWidth <= type.clientWidth, inside: box.left >= pane.left && box.right <= pane.right + 0.5 };
    });
  });
  await h.shot('types');
  for (const s of seen) assert.ok(s.whole && s.inside, `the type ${s.text} is cut: ${JSON.stringify(s)}`);
  assert.deepEqual(seen.map((s) => s.text), ['INTEGER NN', 'TIMESTAMP WITH TIME ZONE', 'DOUBLE PRECISION', 'NUMERIC(12,2) NN']);
}));
