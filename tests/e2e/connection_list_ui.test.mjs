// The sidebar's list of saved connections in Debian's Chromium against the real
// program in serve mode: a long list grows a filter box that narrows it by
// name, engine, file or folder, says when nothing matches and clears on Escape.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/connection_list_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, haveBinary, binary, skip } from './harness.mjs';

const h = new Harness('connection-list');
let page;

before(async () => {
  if (!haveBinary()) return;
  await h.open();
  page = await h.start();
});

after(() => h.close());

const names = async () => page.getByTestId('connection-item').evaluateAll((items) => items.map((i) => i.dataset.name));

test('a long connection list is narrowed by its filter box', { timeout: 120_000 }, h.withShots('filter', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  const filter = page.getByTestId('connection-filter');
  const saved = ['Ledger main', 'Ledger archive', 'Orders', 'Orders staging', 'Audit', 'Inventory', 'Reports'];
  for (const name of saved) await h.saveSqlite(name, h.path(`${name.replace(/ /g, '_').toLowerCase()}.db`));
  // Seven fit on the screen without one.
  assert.equal(await filter.count(), 0);
  await h.saveSqlite('Metrics', h.path('metrics.db'));
  await filter.waitFor();

  const cases = [
    ['ledger', ['Ledger main', 'Ledger archive']],
    ['ORDERS stag', ['Orders staging']],
    ['archive.db', ['Ledger archive']],
    ['sqlite metr', ['Metrics']],
  ];
  for (const [typed, want] of cases) {
    await filter.fill(typed);
    await h.until(async () => JSON.stringify((await names()).sort()) === JSON.stringify([...want].sort()), `the list for "${typed}"`);
  }
  await h.shot('filtered');
  await filter.fill('no such thing');
  await page.getByTestId('connection-filter-none').waitFor();
  assert.equal(await page.getByTestId('connection-item').count(), 0);
  await filter.press('Escape');
  await h.until(async () => (await names()).length === saved.length + 1, 'the whole list again');
  assert.equal(await filter.inputValue(), '');
  assert.equal(await page.getByTestId('connection-filter-none').count(), 0);
}));

test('a hovered connection keeps its name whole beside its actions, and the list head keeps clear of the edge', { timeout: 60_000 }, h.withShots('hover', async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  await h.saveSqlite('Shop', h.path('shop.db'));
  for (const [width, height] of [[1440, 900], [1024, 640]]) {
    await page.setViewportSize({ width, height });
    const item = h.connectionItem('Shop');
    await item.hover();
    await item.locator('.conn-actions').waitFor();
    assert.ok(await item.locator('.conn-name').evaluate((e) => e.scrollWidth <= e.clientWidth), `the name cut at ${width} px`);
    const gap = await page.evaluate(() => {
      const head = document.querySelector('.sidebar-head').getBoundingClientRect();
      const last = [...document.querySelectorAll('.sidebar-head button')].pop().getBoundingClientRect();
      return head.right - last.right;
    });
    assert.ok(gap >= 4, `the last button ${gap} px from the edge at ${width} px`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}));
