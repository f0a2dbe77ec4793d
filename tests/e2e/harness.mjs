// What every browser test needs: the program in serve mode on a data folder of
// its own, Debian's Chromium driving its page, the PostgreSQL peer of
// scripts/start-test-peers reached from outside the program, screenshots, and
// the steps that make a saved connection and open it.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// playwright-core is a dev dependency of the front end.
const { chromium } = createRequire(join(root, 'web', 'package.json'))('playwright-core');
export const binary = process.env.ZORVANTIS_BINARY ?? join(root, 'build', 'app', 'zorvantis');
export const artifacts = process.env.ZV_TEST_ARTIFACTS ?? join(root, 'build', 'test-artifacts');
export const psqlBinary = ['/usr/lib/postgresql/15/bin/psql', '/usr/bin/psql'].find((p) => existsSync(p));
export const haveBinary = () => existsSync(binary);

/**
 * Every skip of a browser test goes through here: with ZV_REQUIRE_PEERS=1 (CI)
 * a missing program, peer or keyring is a failure, never a skipped test.
 */
export function skip(t, why) {
  if (process.env.ZV_REQUIRE_PEERS === '1') assert.fail(`ZV_REQUIRE_PEERS=1 allows no skipped test: ${why}`);
  return t.skip(why);
}

/**
 * True when the test cannot run here, having said why through `skip`: there
 * is no program, or `lacking` (what the test needs is missing) holds.
 */
export function unmet(t, lacking, why) {
  if (!haveBinary()) {
    skip(t, `no program at ${binary}`);
    return true;
  }
  if (lacking) {
    skip(t, why);
    return true;
  }
  return false;
}

/** The PostgreSQL peer with a database name of this run's own, so that nothing else sees or changes its tables; null without a peer. */
/**
 * Holds a lock of this peer run across the test files that run at once, for
 * what they share: the keyring holds one sync passphrase for every instance.
 * Resolves to the release.
 */
export async function holdRunLock(name) {
  const run = (process.env.ZV_KEYRING_BUS ?? 'no-run').replace(/[^A-Za-z0-9]/g, '_');
  const dir = join(tmpdir(), `zv-e2e-${name}-${run}.lock`);
  for (;;) {
    try {
      mkdirSync(dir);
      return () => rmSync(dir, { recursive: true, force: true });
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      await sleep(200);
    }
  }
}

export function pgPeer(prefix) {
  if (!process.env.ZV_PG_HOST) return null;
  return {
    host: process.env.ZV_PG_HOST,
    port: process.env.ZV_PG_PORT,
    user: process.env.ZV_PG_USER,
    password: process.env.ZV_PG_PASSWORD,
    database: `${prefix}_${randomBytes(4).toString('hex')}`,
  };
}

/** Runs SQL on the PostgreSQL peer from outside the program (a second connection); answers the rows' text. */
export function psql(pg, sql, database = pg.database) {
  return execFileSync(psqlBinary, ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql,
    `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${database} sslmode=require`], {
    encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password, PGCONNECT_TIMEOUT: '10' },
  }).trim();
}

const chromiumPath = () => execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();

/**
 * One test file's program and browser. `start()` runs the program on the
 * harness's data folder (again after `stop()`: a restart keeps the data) and
 * opens its page in a fresh browser context; `close()` ends everything.
 */
/** The fake Oracle client library of scripts/start-test-peers and its account, or null. */
export function oracleFake() {
  const e = process.env;
  if (!e.ZV_ORACLE_CLIENT) return null;
  return { client: e.ZV_ORACLE_CLIENT, host: e.ZV_ORACLE_HOST, port: e.ZV_ORACLE_PORT,
           user: e.ZV_ORACLE_USER, password: e.ZV_ORACLE_PASSWORD, service: e.ZV_ORACLE_DATABASE };
}

export class Harness {
  constructor(name) {
    this.name = name;
    this.stderr = '';
    this.work = null;
    this.server = null;
    this.browser = null;
    this.page = null;
  }

  async open() {
    this.work = mkdtempSync(join(tmpdir(), `zv-${this.name}-`));
    mkdirSync(artifacts, { recursive: true });
    this.browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    });
  }

  /** `extraEnv` is laid over the program's environment (a HOME of the test's own, say). */
  async start(extraEnv = {}) {
    const ready = join(this.work, `ready-${Date.now()}.json`);
    const env = { ...process.env, XDG_DATA_HOME: join(this.work, 'data'), ...extraEnv };
    // Saved passwords go to the peers' Secret Service when there is one.
    if (process.env.ZV_KEYRING_BUS) env.DBUS_SESSION_BUS_ADDRESS = process.env.ZV_KEYRING_BUS;
    const server = spawn(binary, ['--serve', '--ready-file', ready], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.server = server;
    server.stderr.on('data', (d) => { this.stderr += d; });
    // The program writes the file once it accepts requests.
    for (let i = 0; i < 300 && !existsSync(ready); i++) {
      if (server.exitCode != null) break;
      await sleep(100);
    }
    assert.ok(existsSync(ready), `serve mode did not start:\n${this.stderr}`);
    let info;
    for (let i = 0; i < 20; i++) {
      try { info = JSON.parse(readFileSync(ready, 'utf8')); break; } catch { await sleep(50); }
    }
    const context = await this.browser.newContext({ viewport: { width: 1440, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
    this.page = await context.newPage();
    this.page.on('pageerror', (e) => { this.stderr += `\n[page] ${e.message}`; });
    // ZV_E2E_CPU_SLOWDOWN=8 runs the page's scripts as on a machine that many times busier: races
    // between the user's input and the page's own frames show on an idle machine too.
    const slowdown = Number(process.env.ZV_E2E_CPU_SLOWDOWN ?? 0);
    if (slowdown > 1) await (await context.newCDPSession(this.page)).send('Emulation.setCPUThrottlingRate', { rate: slowdown });
    this.info = info;
    await this.page.goto(`${info.url}/#token=${info.token}`);
    await this.page.locator('.brand').waitFor();
    return this.page;
  }

  async stop() {
    await this.page?.context().close().catch(() => {});
    const server = this.server;
    if (server && server.exitCode == null) {
      server.kill('SIGTERM');
      await new Promise((ok) => server.once('exit', ok));
    }
  }

  async close() {
    await this.stop();
    await this.browser?.close();
    if (this.work) rmSync(this.work, { recursive: true, force: true });
  }

  path(name) {
    return join(this.work, name);
  }

  shot(name) {
    return this.page.screenshot({ path: join(artifacts, `e2e-${this.name}-${name}.png`) });
  }

  /** A test body that leaves a screenshot and the page's errors behind when it fails. */
  withShots(name, body) {
    return async (t) => {
      try {
        await body(t);
      } catch (e) {
        await this.shot(`failed-${name}`).catch(() => {});
        if (this.stderr.includes('[page]')) e.message += `\n${this.stderr.slice(this.stderr.indexOf('[page]'))}`;
        throw e;
      }
    };
  }

  visibleTab() {
    return this.page.locator('.tab-page:not([hidden])');
  }

  editorText() {
    return this.visibleTab().locator('[data-testid=sql-editor] .cm-content').innerText();
  }

  /** Replaces the editor's text of the visible tab and leaves the caret at `caret` (default: the end). */
  async setEditor(sql, caret = sql.length) {
    const page = this.page;
    const editor = this.visibleTab().locator('[data-testid=sql-editor] .cm-content');
    // Focus rather than click: a completion list from earlier typing may cover the text.
    await editor.focus();
    if (await page.locator('.cm-tooltip-autocomplete').count()) await page.keyboard.press('Escape');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await page.keyboard.insertText(sql);
    if (caret !== sql.length) {
      await page.keyboard.press('Control+Home');
      for (let i = 0; i < caret; i++) await page.keyboard.press('ArrowRight');
    }
  }

  async runScript(sql) {
    await this.setEditor(sql);
    await this.visibleTab().getByTestId('run-script').click();
  }

  /** Calls a back-end command from the page, as a second client of the same program would. */
  command(name, args) {
    return this.page.evaluate(async ([n, a]) => {
      const res = await fetch(`/__zv/ipc/${n}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('zv-token')}` },
        body: JSON.stringify(a),
      });
      return { ok: res.ok, body: await res.json() };
    }, [name, args]);
  }

  /** Saves a SQLite connection on `file` through the connection editor. */
  async saveSqlite(name, file) {
    const page = this.page;
    await page.getByTestId('new-connection').click();
    await page.getByTestId('engine').selectOption('sqlite');
    await page.getByTestId('conn-name').fill(name);
    await page.getByTestId('file-path').fill(file);
    await page.getByTestId('save-connection').click();
    const item = this.connectionItem(name);
    await item.waitFor();
    return item;
  }

  /**
   * Saves a connection through the editor: `fields` maps each field's test id
   * to its value, in the order a user fills them (a select gets its option).
   */
  async saveConnection(engine, name, fields) {
    const page = this.page;
    await page.getByTestId('new-connection').click();
    await page.getByTestId('engine').selectOption(engine);
    await page.getByTestId('conn-name').fill(name);
    for (const [id, value] of Object.entries(fields)) {
      const field = page.getByTestId(id);
      if ((await field.evaluate((e) => e.tagName)) === 'SELECT') await field.selectOption(String(value));
      else await field.fill(String(value));
    }
    await page.getByTestId('save-connection').click();
    const item = this.connectionItem(name);
    await item.waitFor();
    return item;
  }

  /** Fills the connection editor for the PostgreSQL peer (not saved yet). */
  async fillPgEditor(pg, name, password, environment = 'Local') {
    const page = this.page;
    await page.getByTestId('new-connection').click();
    await page.getByTestId('engine').selectOption('postgres');
    await page.getByTestId('conn-name').fill(name);
    await page.getByTestId('host').fill(pg.host);
    await page.getByTestId('port').fill(String(pg.port));
    await page.getByTestId('database').fill(pg.database);
    await page.getByTestId('user').fill(pg.user);
    await page.getByTestId('password').fill(password);
    await page.getByTestId('ssl-mode').selectOption('prefer');
    await page.getByTestId('environment').selectOption(environment);
  }

  async savePg(pg, name, environment = 'Local') {
    await this.fillPgEditor(pg, name, pg.password, environment);
    await this.page.getByTestId('save-connection').click();
    const item = this.connectionItem(name);
    await item.waitFor();
    return item;
  }

  connectionItem(name) {
    return this.page.locator(`[data-testid=connection-item][data-name="${name}"]`);
  }

  /** Opens a session of a saved connection and waits for its tab and explorer. */
  async connect(name) {
    // Every connect opens a tab of its own; a tab of the same connection already in front must not
    // pass for it.
    const tabs = this.page.locator('[data-testid=session-tab]');
    const before = await tabs.count();
    await this.connectionItem(name).locator('.conn-main').click();
    await this.until(async () => (await tabs.count()) > before, `a new tab for ${name}`, 60_000);
    // The new tab (the strip's last) is shown before it is chosen: wait until it is the one in front.
    await this.until(async () => (await tabs.last().getAttribute('aria-selected')) === 'true',
      `the new tab of ${name} in front`, 60_000);
    await this.page.locator('[data-testid=session-tab][aria-selected=true]', { hasText: name }).first().waitFor();
    await this.visibleTab().getByTestId('explorer').waitFor();
  }

  async until(check, what, timeout = 15_000) {
    for (let i = 0; i < timeout / 100; i++) {
      if (await check()) return;
      await sleep(100);
    }
    assert.fail(`timed out waiting for ${what}`);
  }
}
