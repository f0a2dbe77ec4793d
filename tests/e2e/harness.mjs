// What every browser test needs: the program in serve mode on a data folder of
// its own, Debian's Chromium driving its page, the PostgreSQL peer of
// scripts/start-test-peers reached from outside the program, screenshots, and
// the steps that make a saved connection and open it.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

// Every wait of the harness has a limit and says what it waited on when the
// limit is reached: a page or a program that stopped answering must fail its
// test with a message, well before the test runner's own limit cancels it.
export const kCallLimitMs = 30_000; // one call into the page, the browser or the program
const kStartLimitMs = 30_000; // serve mode writing its ready file
const kExitLimitMs = 30_000; // serve mode ending after SIGTERM, on a machine that may be swamped
const kPsqlLimitMs = 60_000;
const kShotLimitMs = 10_000; // a failed test's screenshot
const kSettleLimitMs = 5_000; // a timed-out body failing once its page is closed
const kLockLimitMs = 15 * 60_000; // a whole test file holds a run lock
const kStderrTailChars = 6_000;

/**
 * Resolves as `promise` does, or rejects naming `what` once `ms` pass first.
 * The promise itself is not stopped: callers that own a process or a page end
 * it themselves.
 */
export function bounded(promise, what, ms = kCallLimitMs) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
  });
  return Promise.race([Promise.resolve(promise), limit]).finally(() => clearTimeout(timer));
}

/** Polls `check` (a condition, not a pause) every 100 ms until it holds; fails naming `what` after `timeout` ms. */
export async function waitUntil(check, what, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await bounded(Promise.resolve().then(check), `a check of ${what}`)) return;
    if (Date.now() >= end) assert.fail(`timed out after ${timeout / 1000} s waiting for ${what}`);
    await sleep(100);
  }
}

/** Waits until `locator` is there and its text matches `re`; the failure quotes the text last read. */
export async function waitForText(locator, re, timeout = 30_000) {
  let last = '';
  await waitUntil(async () => {
    // Not there yet is no answer: textContent would wait for it, up to its own limit.
    if (!(await locator.count())) return false;
    last = (await locator.textContent({ timeout: 2_000 }).catch(() => '')) ?? '';
    return re.test(last);
  }, `a text matching ${re}`, timeout).catch((e) => assert.fail(`${e.message}; it last read "${last}"`));
}

/** Waits until `grid`'s hidden accessibility table (which follows the drawn rows) holds a cell matching `re`. */
export async function waitForCell(grid, re, timeout = 30_000) {
  const cells = grid.locator('td', { hasText: re });
  let checks = 0;
  await waitUntil(async () => {
    if ((await cells.count()) > 0) return true;
    // A pointer over the grid makes it draw again; a grid not there is waited for by the next check.
    if (++checks % 20 === 0) await grid.hover({ timeout: 2_000 }).catch(() => {});
    return false;
  }, `a cell matching ${re}`, timeout);
}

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
  const end = Date.now() + kLockLimitMs;
  for (;;) {
    try {
      mkdirSync(dir);
      writeFileSync(join(dir, 'pid'), String(process.pid));
      return () => rmSync(dir, { recursive: true, force: true });
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    // A holder killed by a runner's time limit never releases: its lock is taken over.
    if (!processAlive(readPid(join(dir, 'pid')))) {
      rmSync(dir, { recursive: true, force: true });
      continue;
    }
    if (Date.now() >= end) assert.fail(`timed out after ${kLockLimitMs / 60_000} min waiting for the run lock ${dir}`);
    await sleep(200);
  }
}

function readPid(file) {
  try { return Number(readFileSync(file, 'utf8')); } catch { return NaN; }
}

/** True while `pid` runs; a lock whose pid file is not written yet (NaN) counts as held. */
function processAlive(pid) {
  if (Number.isNaN(pid)) return true;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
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
  try {
    return execFileSync(psqlBinary, ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql,
      `host=${pg.host} port=${pg.port} user=${pg.user} dbname=${database} sslmode=require`], {
      encoding: 'utf8', timeout: kPsqlLimitMs, killSignal: 'SIGKILL',
      env: { ...process.env, PGPASSWORD: pg.password, PGCONNECT_TIMEOUT: '10' },
    }).trim();
  } catch (e) {
    if (e.code === 'ETIMEDOUT') throw new Error(`timed out after ${kPsqlLimitMs / 1000} s waiting for psql on ${database}`);
    throw e;
  }
}

const chromiumPath = () => execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'],
  { encoding: 'utf8', timeout: kCallLimitMs }).trim();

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
    // What the running test said it does (`step`), for the message of a test that runs out of time.
    this.current = null;
    // A failure's screenshot and notes still being written; close() waits for it.
    this.capturing = null;
    // The page's last commands to the program, for a failure's note: what was asked, and whether it was answered.
    this.commands = [];
  }

  /** Names what the test does next, for the message when it runs out of time there. */
  step(what) {
    this.current = { what, since: Date.now() };
  }

  /** The end of the program's stderr, its session token masked: the notes are kept as artifacts. */
  stderrTail() {
    const tail = this.stderr.length > kStderrTailChars ? `…${this.stderr.slice(-kStderrTailChars)}` : this.stderr;
    return tail.replace(/token=[0-9a-f]+/g, 'token=…');
  }

  async open() {
    this.work = mkdtempSync(join(tmpdir(), `zv-${this.name}-`));
    mkdirSync(artifacts, { recursive: true });
    this.browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      timeout: kCallLimitMs,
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
    // The program writes the file once it accepts requests; the file may be seen before its text is whole.
    const end = Date.now() + kStartLimitMs;
    let info;
    while (!info && Date.now() < end && !exited(server)) {
      try { info = JSON.parse(readFileSync(ready, 'utf8')); } catch { await sleep(100); }
    }
    if (!info) {
      const why = exited(server) ? `exited (${server.exitCode ?? server.signalCode})` : `wrote no ready file within ${kStartLimitMs / 1000} s`;
      assert.fail(`serve mode ${why}:\n${this.stderrTail()}`);
    }
    const context = await bounded(this.browser.newContext({ viewport: { width: 1440, height: 900 } }), 'a new browser context');
    await bounded(context.grantPermissions(['clipboard-read', 'clipboard-write']), 'clipboard permissions').catch(() => {});
    this.page = await bounded(context.newPage(), 'a new page');
    this.page.on('pageerror', (e) => { this.stderr += `\n[page] ${e.message}`; });
    this.watchCommands(this.page);
    // ZV_E2E_CPU_SLOWDOWN=8 runs the page's scripts as on a machine that many times busier: races
    // between the user's input and the page's own frames show on an idle machine too.
    const slowdown = Number(process.env.ZV_E2E_CPU_SLOWDOWN ?? 0);
    if (slowdown > 1) {
      await bounded(context.newCDPSession(this.page).then((cdp) => cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown })),
        'the page\'s CPU slowdown');
    }
    this.info = info;
    await this.page.goto(`${info.url}/#token=${info.token}`);
    await this.page.locator('.brand').waitFor();
    return this.page;
  }

  /** Ends the page and the program; fails, having killed it, when the program does not end on SIGTERM. */
  async stop() {
    if (this.page) await bounded(this.page.context().close(), 'the page to close').catch(() => {});
    const server = this.server;
    // A program ended by a signal has a null exitCode too, and emits 'exit' no more.
    if (server && !exited(server)) {
      const gone = new Promise((ok) => server.once('exit', ok));
      server.kill('SIGTERM');
      try {
        await bounded(gone, 'serve mode to exit after SIGTERM', kExitLimitMs);
      } catch (e) {
        server.kill('SIGKILL');
        await bounded(gone, 'serve mode to exit after SIGKILL').catch(() => {});
        throw new Error(`${e.message}; its stderr ends:\n${this.stderrTail()}`);
      }
    }
  }

  async close() {
    await this.capturing;
    try {
      await this.stop();
    } finally {
      await bounded(this.browser?.close(), 'the browser to close').catch((e) => console.error(e.message));
      if (this.work) rmSync(this.work, { recursive: true, force: true });
    }
  }

  path(name) {
    return join(this.work, name);
  }

  shot(name, timeout = kCallLimitMs) {
    return bounded(this.page.screenshot({ path: join(artifacts, `e2e-${this.name}-${name}.png`), timeout }),
      `the screenshot ${name}`, timeout + kSettleLimitMs);
  }

  /**
   * A test body that, when it fails, leaves in the artifacts folder a
   * screenshot (`e2e-NAME-failed-SHOT.png`) and a note (`.log`) with the
   * error, the last step and the tail of the program's stderr, and adds the
   * page's errors to its message. When the runner's time limit cancels the
   * body, the same is left, and the page is closed so that the call the body
   * waits on fails and names its line.
   */
  withShots(name, body) {
    return async (t) => {
      this.current = null;
      const run = Promise.resolve().then(() => body(t));
      const cancelled = new Promise((ok) => t.signal?.addEventListener('abort', ok, { once: true }));
      const outcome = await Promise.race([run.then(() => ({ done: true }), (error) => ({ error })), cancelled.then(() => ({}))]);
      if (outcome.done) return;
      if (outcome.error) {
        const e = outcome.error;
        if (this.stderr.includes('[page]')) e.message += `\n${this.stderr.slice(this.stderr.indexOf('[page]'))}`;
        this.capturing = this.capture(name, `${e.stack ?? e}`);
        await this.capturing;
        throw e;
      }
      this.capturing = this.captureCancelled(name, run);
      await this.capturing;
    };
  }

  /** Keeps the page's last 30 commands to the program and how each ended, for a failure's note. */
  watchCommands(page) {
    const start = Date.now();
    const seen = new Map();
    page.on('request', (r) => {
      const at = r.url().indexOf('/__zv/ipc/');
      if (at < 0) return;
      const entry = { name: r.url().slice(at + 10), sent: Date.now() - start, outcome: 'no answer yet' };
      seen.set(r, entry);
      this.commands.push(entry);
      if (this.commands.length > 30) this.commands.shift();
    });
    const settle = (outcome) => (r) => {
      const entry = seen.get(r);
      if (!entry) return;
      seen.delete(r);
      entry.outcome = outcome(r);
      entry.took = Date.now() - start - entry.sent;
    };
    page.on('requestfinished', settle(() => 'answered'));
    page.on('requestfailed', settle((r) => `failed: ${r.failure()?.errorText}`));
  }

  /** The page's last commands, one a line, with when they were sent (ms after the page opened). */
  commandNote() {
    if (!this.commands.length) return 'none';
    return this.commands.map((c) => `  ${c.sent} ms ${c.name}: ${c.outcome}${c.took != null ? ` after ${c.took} ms` : ''}`).join('\n');
  }

  /** Where the page's focus is, for a failure's note. */
  async focusNote() {
    if (!this.page) return 'no page';
    return bounded(this.page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return 'the page itself';
      const id = e.closest('[data-testid]')?.getAttribute('data-testid');
      return `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(' ').join('.')}` : ''}${id ? ` inside ${id}` : ''}`;
    }), 'the focused element', kShotLimitMs).catch((e) => `unknown (${e.message})`);
  }

  /** The step note of a failure: what the test last said it did, and how long ago. */
  stepNote() {
    if (!this.current) return 'no step was named';
    return `last step: ${this.current.what} (begun ${((Date.now() - this.current.since) / 1000).toFixed(1)} s before)`;
  }

  /** Writes the screenshot and the note of a failed test; never fails itself. */
  async capture(name, what) {
    const step = this.stepNote();
    let shot = `e2e-${this.name}-failed-${name}.png`;
    if (this.page) await this.shot(`failed-${name}`, kShotLimitMs).catch((e) => { shot = `none (${e.message})`; });
    else shot = 'none (no page)';
    const focus = await this.focusNote();
    const note = join(artifacts, `e2e-${this.name}-failed-${name}.log`);
    try {
      writeFileSync(note, `${what}\n\n${step}\nscreenshot: ${shot}\nfocus: ${focus}\n\nthe page's last commands:\n${this.commandNote()}\n\n`
        + `serve mode's stderr ends:\n${this.stderrTail()}\n`);
    } catch (e) {
      console.error(`could not write ${note}: ${e.message}`);
    }
    return { step, shot, note };
  }

  /**
   * The runner cancelled the body, which still waits: the screenshot first,
   * then the page is closed so that a call waiting on it fails with its line.
   * The report goes to stderr, which the runner shows beside the time-out.
   */
  async captureCancelled(name, run) {
    const { step } = await this.capture(name, 'the test ran out of time');
    if (this.page) await bounded(this.page.context().close(), 'the page to close').catch(() => {});
    const settled = await bounded(run.then(() => null, (e) => e), 'the cancelled body', kSettleLimitMs)
      .catch(() => new Error('the body still waits after its page closed: on something outside the browser'));
    const waitedOn = settled ? `${settled.stack ?? settled}` : 'the body ended once its page closed';
    const note = join(artifacts, `e2e-${this.name}-failed-${name}.log`);
    try {
      writeFileSync(note, `the test ran out of time; ${step}\nit was waiting on:\n${waitedOn}\n\n${readFileSync(note, 'utf8')}`);
    } catch { /* the note of capture() stands */ }
    console.error(`${this.name}/${name} ran out of time; ${step}\nit was waiting on: ${waitedOn}\nnotes and screenshot: ${note}`);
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
    if (await bounded(page.locator('.cm-tooltip-autocomplete').count(), 'the completion list count')) await this.press('Escape');
    await this.press('Control+A');
    await this.press('Delete');
    await bounded(page.keyboard.insertText(sql), 'the editor text typed in');
    if (caret !== sql.length) {
      await this.press('Control+Home');
      for (let i = 0; i < caret; i++) await this.press('ArrowRight');
    }
  }

  /** Presses a key or a chord on the page (Playwright's keyboard has no time limit of its own). */
  press(key) {
    return bounded(this.page.keyboard.press(key), `the key ${key} to be taken`);
  }

  async runScript(sql) {
    await this.setEditor(sql);
    await this.visibleTab().getByTestId('run-script').click();
  }

  /** Calls a back-end command from the page, as a second client of the same program would. */
  command(name, args) {
    return bounded(this.page.evaluate(async ([n, a, ms]) => {
      const res = await fetch(`/__zv/ipc/${n}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('zv-token')}` },
        body: JSON.stringify(a),
        signal: AbortSignal.timeout(ms),
      });
      return { ok: res.ok, body: await res.json() };
    }, [name, args, kCallLimitMs]), `the answer to ${name}`, kCallLimitMs + kSettleLimitMs);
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

  until(check, what, timeout = 15_000) {
    return waitUntil(check, what, timeout);
  }
}

/** True once the child process has ended, by exiting or by a signal. */
function exited(child) {
  return child.exitCode != null || child.signalCode != null;
}
