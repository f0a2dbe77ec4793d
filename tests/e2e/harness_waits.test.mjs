// The harness's own waits: each ends, and says what it waited on, when what
// it waits on never answers. No browser is started here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Harness, artifacts, bounded, holdRunLock, waitForCell, waitForText } from './harness.mjs';

const never = () => new Promise(() => {});
const exitOf = (child) => new Promise((ok) => child.once('exit', ok));

// Playwright's hover waits for the element up to its timeout, 30 s unless told.
const absentGrid = {
  locator: () => ({ count: async () => 0 }),
  hover: ({ timeout = 30_000 } = {}) => new Promise((_, fail) => setTimeout(() => fail(new Error('no grid')), timeout)),
};

test('bounded, waitForText and waitForCell fail naming what they waited on, within their time', async () => {
  assert.equal(await bounded(Promise.resolve(7), 'seven', 1_000), 7);
  const cases = [
    [() => bounded(never(), 'the page title', 50), /timed out after 0.05 s waiting for the page title/],
    // The element is there but its text never matches: the failure quotes what it read.
    [() => waitForText({ count: async () => 1, textContent: async () => '3 rows' }, /^2,000 rows/, 300),
      /waiting for a text matching \/\^2,000 rows\/; it last read "3 rows"/],
    [() => waitForText({ count: async () => 0, textContent: never }, /x/, 300), /it last read ""/],
    // A grid that is not there: each hover over it waits out its own limit, which must not add up.
    [() => bounded(waitForCell(absentGrid, /^8$/, 3_000), 'the cell wait to give up', 10_000),
      /timed out after 3 s waiting for a cell matching \/\^8\$\//],
  ];
  for (const [wait, message] of cases) await assert.rejects(wait, message);
});

test('stop() ends for a program already killed by a signal, and kills one that ignores SIGTERM', { timeout: 60_000 }, async () => {
  const h = new Harness('waits-stop');
  // Killed by a signal, the program has a null exit code and emits no further 'exit'.
  h.server = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  const gone = exitOf(h.server);
  h.server.kill('SIGKILL');
  await gone;
  assert.equal(h.server.exitCode, null);
  await bounded(h.stop(), 'stop() of a program that is gone', 5_000);

  const stubborn = spawn(process.execPath, ['-e', "process.on('SIGTERM', () => {}); console.error('up'); setInterval(() => {}, 1000)"],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  stubborn.stderr.on('data', (d) => { h.stderr += d; });
  await new Promise((ok) => stubborn.stderr.once('data', ok));
  h.server = stubborn;
  await assert.rejects(h.stop(), /serve mode to exit after SIGTERM; its stderr ends:\nup/);
  assert.equal(stubborn.signalCode, 'SIGKILL');
});

test('a run lock left by a holder that died is taken over', async () => {
  const run = (process.env.ZV_KEYRING_BUS ?? 'no-run').replace(/[^A-Za-z0-9]/g, '_');
  const dir = join(tmpdir(), `zv-e2e-waits-${process.pid}-${run}.lock`);
  const dead = spawn(process.execPath, ['-e', '']);
  await exitOf(dead);
  mkdirSync(dir);
  writeFileSync(join(dir, 'pid'), String(dead.pid));
  const release = await bounded(holdRunLock(`waits-${process.pid}`), 'a lock whose holder died', 5_000);
  assert.equal(readFileSync(join(dir, 'pid'), 'utf8'), String(process.pid));
  release();
  rmSync(dir, { recursive: true, force: true });
});

test('a body the runner cancels leaves a note saying it still waits', async () => {
  const h = new Harness('waits-cancel');
  mkdirSync(artifacts, { recursive: true });
  h.stderr = 'serve said this\nhttp://127.0.0.1:1/#token=0123abcd\n';
  const cancel = new AbortController();
  const body = h.withShots('hang', async () => {
    h.step('a wait on nothing');
    await never();
  })({ signal: cancel.signal });
  cancel.abort();
  await bounded(body, 'the cancelled body to be written up', 15_000);
  const note = readFileSync(join(artifacts, 'e2e-waits-cancel-failed-hang.log'), 'utf8');
  assert.match(note, /^the test ran out of time; last step: a wait on nothing/);
  assert.match(note, /still waits after its page closed: on something outside the browser/);
  assert.match(note, /serve said this\nhttp:\/\/127\.0\.0\.1:1\/#token=…\n/);
});
