// Two copies of the real program in serve mode, each in Debian's Chromium with
// a data folder of its own, sharing one sync folder and the Secret Service of
// scripts/start-test-peers: changes made on A (a delete, a Production label)
// reach B's list without anyone pressing "Sync now", and both sync screens say
// when the last run ended and what it found.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/sync_push_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, holdRunLock, skip, waitForText } from './harness.mjs';

const a = new Harness('sync-push-a');
const b = new Harness('sync-push-b');
const passphrase = `push ${randomBytes(6).toString('hex')} Pass-1`;
let shared;

let releaseKeyring;

before(async () => {
  if (!haveBinary() || !process.env.ZV_KEYRING_BUS) return;
  // The other sync file sets the keyring's passphrase too.
  releaseKeyring = await holdRunLock('sync-keyring');
  shared = mkdtempSync(join(tmpdir(), 'zv-sync-push-'));
  await a.open();
  await b.open();
  await a.start();
  await b.start();
});

after(async () => {
  try {
    await a.close();
    await b.close();
    if (shared) rmSync(shared, { recursive: true, force: true });
  } finally {
    releaseKeyring?.();
  }
});

const waitText = (locator, re, timeout = 20_000) => waitForText(locator, re, timeout);

async function openSync(h) {
  await h.page.getByTestId('open-sync').click();
  const dialog = h.page.getByTestId('sync-dialog');
  await dialog.getByTestId('sync-status').waitFor();
  return dialog;
}

async function turnOn(h) {
  const dialog = await openSync(h);
  await dialog.getByTestId('sync-folder-input').fill(shared);
  await dialog.getByTestId('sync-passphrase').fill(passphrase);
  await dialog.getByTestId('sync-passphrase2').fill(passphrase);
  await dialog.getByTestId('sync-configure').click();
  await waitText(dialog.getByTestId('sync-message'), /^Sync is on with /);
  return dialog;
}

async function closeDialog(h, dialog) {
  await h.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}

/** The saved connections as the back end of `h` holds them, by name. */
async function saved(h) {
  const r = await h.command('list_connections', {});
  assert.ok(r.ok, JSON.stringify(r.body));
  return new Map(r.body.connections.map((c) => [c.name, c]));
}

/**
 * The status line must be the back end's last run: a run that ended after
 * `since`, no error, the count of connections it found, shown at the time
 * the page formats for it. Answers that run's time.
 */
async function lineTellsLastRun(h, dialog, since, connections) {
  let status;
  await h.until(async () => {
    status = (await h.command('sync_status', {})).body;
    return !status.running && status.last_synced_at != null && status.last_synced_at >= since;
  }, 'a sync run that ended after the change');
  assert.equal(status.error, null);
  assert.equal(status.connections, connections);
  const at = await h.page.evaluate((ms) => new Date(ms).toLocaleTimeString(), status.last_synced_at);
  const noun = connections === 1 ? 'connection' : 'connections';
  await waitText(dialog.getByTestId('sync-line'), new RegExp(`^Synced at ${at.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} · ${connections} ${noun}$`));
  assert.equal(await dialog.getByTestId('sync-error').count(), 0);
  assert.equal(await h.page.getByTestId('open-sync').getAttribute('data-sync'), 'on');
  return status.last_synced_at;
}

test('a delete and a Production label made on A reach B without Sync now', { timeout: 120_000 }, async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the passphrase (scripts/start-test-peers)');
  const keep = `keep ${randomBytes(3).toString('hex')}`;
  const gone = `gone ${randomBytes(3).toString('hex')}`;

  await a.withShots('setup', async () => {
    await closeDialog(a, await turnOn(a));
    await a.saveSqlite(keep, a.path('keep.db'));
    await a.saveSqlite(gone, a.path('gone.db'));
  })(t);

  await b.withShots('setup', async () => {
    const dialog = await turnOn(b);
    await b.connectionItem(keep).waitFor({ state: 'attached' });
    await b.connectionItem(gone).waitFor({ state: 'attached' });
    await closeDialog(b, dialog);
    assert.equal((await saved(b)).get(keep).environment, 'Local');
  })(t);

  // B's sync screen stays open while A changes things: its line must follow by itself.
  let bDialog;
  await b.withShots('watch', async () => { bDialog = await openSync(b); })(t);
  const since = Date.now();

  await a.withShots('change', async () => {
    const item = a.connectionItem(keep);
    await item.hover();
    await item.getByTestId('edit-connection').click();
    await a.page.getByTestId('environment').selectOption('Production');
    await a.page.getByTestId('save-connection').click();
    await a.page.getByTestId('save-connection').waitFor({ state: 'detached' });
    await item.locator('.env-Production').waitFor();

    const doomed = a.connectionItem(gone);
    await doomed.hover();
    await doomed.getByTestId('delete-connection').click();
    await a.page.getByTestId('confirm-dialog').getByTestId('confirm-run').click();
    await doomed.waitFor({ state: 'detached' });
    await a.shot('changed');
  })(t);

  await b.withShots('arrive', async () => {
    // Behind the open dialog, B's list follows the folder.
    await b.connectionItem(gone).waitFor({ state: 'detached', timeout: 20_000 });
    await b.connectionItem(keep).locator('.env-Production').waitFor({ state: 'attached', timeout: 20_000 });
    const there = await saved(b);
    assert.equal(there.has(gone), false);
    assert.equal(there.get(keep).environment, 'Production');
    await lineTellsLastRun(b, bDialog, since, 1);
    await b.shot('arrived-dialog');
    await closeDialog(b, bDialog);
    await b.shot('arrived');
  })(t);

  await a.withShots('status', async () => {
    // A's own pushed run is reported as well, though nobody asked for it.
    const dialog = await openSync(a);
    await lineTellsLastRun(a, dialog, since, 1);
    assert.equal(await dialog.getByTestId('sync-message').count(), 0, 'no run was started from the screen');
    await a.shot('status');
    await closeDialog(a, dialog);
  })(t);
});
