// The front end in Debian's Chromium against the real program in serve mode:
// a SQLite connection made through the editor, a script whose result pages in
// as the grid scrolls, a confirmed delete, and an error marked in the editor.
//
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core is a dev dependency of the front end.
const { chromium } = createRequire(join(root, 'web', 'package.json'))('playwright-core');
const binary = process.env.ZORVANTIS_BINARY ?? join(root, 'build', 'app', 'zorvantis');
const artifacts = process.env.ZV_TEST_ARTIFACTS ?? join(root, 'build', 'test-artifacts');

let work, server, browser, page, stderr = '';

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

before(async () => {
  if (!existsSync(binary)) return;
  work = mkdtempSync(join(tmpdir(), 'zv-e2e-'));
  mkdirSync(artifacts, { recursive: true });
  const ready = join(work, 'ready.json');
  server = spawn(binary, ['--serve', '--ready-file', ready], {
    env: { ...process.env, XDG_DATA_HOME: join(work, 'data') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.on('data', (d) => { stderr += d; });
  // The program writes the file once it accepts requests.
  for (let i = 0; i < 300 && !existsSync(ready); i++) {
    if (server.exitCode != null) break;
    await sleep(100);
  }
  assert.ok(existsSync(ready), `serve mode did not start:\n${stderr}`);
  let info;
  for (let i = 0; i < 20; i++) {
    try { info = JSON.parse(readFileSync(ready, 'utf8')); break; } catch { await sleep(50); }
  }
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  page.on('pageerror', (e) => { stderr += `\n[page] ${e.message}`; });
  await page.goto(`${info.url}/#token=${info.token}`);
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode == null) {
    server.kill('SIGTERM');
    await new Promise((ok) => server.once('exit', ok));
  }
  if (work) rmSync(work, { recursive: true, force: true });
});

const shot = (name) => page.screenshot({ path: join(artifacts, `e2e-${name}.png`) });

async function runScript(sql) {
  const editor = page.locator('[data-testid=sql-editor] .cm-content');
  await editor.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(sql);
  await page.getByTestId('run').click();
}

test('serve mode: connect, page through 2000 rows, confirm a delete, mark an error', { timeout: 120_000 }, async (t) => {
  if (!existsSync(binary)) return t.skip(`no program at ${binary}`);

  await page.locator('.brand').waitFor();
  assert.equal(await page.title(), 'Zorvantis');
  assert.ok(!page.url().includes('token='), 'the token leaves the address bar');

  // A SQLite connection through the editor.
  await page.getByTestId('new-connection').click();
  await page.getByTestId('engine').selectOption('sqlite');
  await page.getByTestId('conn-name').fill('e2e sqlite');
  await page.getByTestId('file-path').fill(join(work, 'e2e.db'));
  await shot('editor');
  await page.getByTestId('save-connection').click();
  const item = page.locator('[data-testid=connection-item][data-name="e2e sqlite"]');
  await item.waitFor();

  await item.locator('.conn-main').click();
  await page.getByTestId('session-tab').first().waitFor();
  await page.getByTestId('explorer').waitFor();

  await runScript(
    'create table t(a); with recursive c(x) as (select 1 union all select x+1 from c where x<2000) insert into t select x from c; select * from t;',
  );
  const grid = page.getByTestId('result-grid');
  await grid.waitFor();
  const first = Number(await grid.getAttribute('data-rows'));
  assert.ok(first > 0 && first <= 2000, `first page ${first}`);
  await shot('result');

  // Scrolling pages the rest in, until row 2000 is on screen.
  const box = await grid.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 200; i++) {
    const rows = Number(await grid.getAttribute('data-rows'));
    const more = await grid.getAttribute('data-has-more');
    const shown = await grid.locator('td', { hasText: /^2000$/ }).count();
    if (rows === 2000 && more === 'no' && shown > 0) break;
    await page.mouse.wheel(0, 4000);
    await sleep(50);
  }
  assert.equal(Number(await grid.getAttribute('data-rows')), 2000);
  assert.equal(await grid.getAttribute('data-has-more'), 'no');
  assert.ok((await grid.locator('td', { hasText: /^2000$/ }).count()) > 0, 'row 2000 is rendered');
  await shot('scrolled');

  // A delete without a filter asks first.
  await runScript('delete from t');
  const dialog = page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await shot('confirm');
  const typed = page.getByTestId('confirm-typed');
  if (await typed.count()) await typed.fill('e2e sqlite');
  await page.getByTestId('confirm-run').click();
  await page.getByTestId('result-summary').waitFor();
  assert.match(await page.getByTestId('result-summary').textContent(), /2000 rows affected/);

  // A bad statement: its message, and its position marked in the editor.
  await runScript('select 1;\nselec * from t;');
  await page.getByTestId('error-message').waitFor();
  assert.ok((await page.getByTestId('error-message').textContent()).length > 0);
  await page.getByTestId('error-position').waitFor();
  const marked = await page.locator('.cm-sql-error').first().textContent();
  assert.equal(marked, 'selec');
  await shot('error');
});
