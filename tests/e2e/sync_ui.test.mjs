// The sync screen in Debian's Chromium against two copies of the real program
// in serve mode, each with its own data folder, sharing one sync folder and
// the Secret Service of scripts/start-test-peers: sync switched on in both
// through the screen, a connection saved in one arrives in the other's list.
//
//   eval "$(scripts/start-test-peers)"
//   ZORVANTIS_BINARY=build/app/zorvantis node --test tests/e2e/sync_ui.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { Harness, haveBinary, binary, holdRunLock, skip, waitForText } from './harness.mjs';

const a = new Harness('sync-a');
const b = new Harness('sync-b');
const passphrase = `shared ${randomBytes(6).toString('hex')} Pass-1`;
let shared;

let releaseKeyring;

before(async () => {
  if (!haveBinary() || !process.env.ZV_KEYRING_BUS) return;
  // The other sync file sets the keyring's passphrase too.
  releaseKeyring = await holdRunLock('sync-keyring');
  shared = mkdtempSync(join(tmpdir(), 'zv-sync-folder-'));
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

/** Opens the sync screen of `h`'s page and waits for its status. */
async function openSync(h) {
  await h.page.getByTestId('open-sync').click();
  const dialog = h.page.getByTestId('sync-dialog');
  await dialog.getByTestId('sync-status').waitFor();
  return dialog;
}

/** Types the folder and the passphrase twice and switches the sync on; the fields are empty afterwards. */
async function turnOn(dialog, phrase = passphrase) {
  await dialog.getByTestId('sync-folder-input').fill(shared);
  await dialog.getByTestId('sync-passphrase').fill(phrase);
  await dialog.getByTestId('sync-passphrase2').fill(phrase);
  await dialog.getByTestId('sync-configure').click();
  await waitText(dialog.getByTestId('sync-message'), new RegExp(`^Sync is on with ${shared}\\.$`));
  assert.equal(await dialog.getByTestId('sync-passphrase').inputValue(), '');
  assert.equal(await dialog.getByTestId('sync-passphrase2').inputValue(), '');
}

test('sync in two program instances sharing a folder: a saved connection arrives', { timeout: 120_000 }, async (t) => {
  if (!haveBinary()) return skip(t, `no program at ${binary}`);
  if (!process.env.ZV_KEYRING_BUS) return skip(t, 'no Secret Service for the passphrase (scripts/start-test-peers)');
  const withShots = (h, name, body) => h.withShots(name, body)(t);

  await withShots(a, 'configure', async () => {
    const dialog = await openSync(a);
    await waitText(dialog.getByTestId('sync-line'), /^Sync is off\.$/);
    // The scripts folder says what its back end answers.
    await dialog.getByTestId('scripts-folder').locator('[data-testid=error-message], [data-testid=scripts-folder-status]').first().waitFor();

    // The form's checks before anything is sent: both fields, the same text, 8 characters at least.
    await dialog.getByTestId('sync-folder-input').fill(shared);
    await dialog.getByTestId('sync-configure').click();
    await waitText(dialog.getByTestId('sync-problem'), /^Enter the passphrase, twice\.$/);
    await dialog.getByTestId('sync-passphrase').fill('short');
    await waitText(dialog.getByTestId('sync-strength'), /^Strength: too short$/);
    await dialog.getByTestId('sync-passphrase2').fill('short');
    await dialog.getByTestId('sync-configure').click();
    await waitText(dialog.getByTestId('sync-problem'), /^The sync passphrase must be 8–1024 characters\.$/);
    await dialog.getByTestId('sync-passphrase').fill(passphrase);
    await dialog.getByTestId('sync-passphrase2').fill(`${passphrase}!`);
    await waitText(dialog.getByTestId('sync-strength'), /^Strength: strong$/);
    await dialog.getByTestId('sync-configure').click();
    await waitText(dialog.getByTestId('sync-problem'), /^The two passphrases differ\.$/);
    await a.shot('form-checks');

    await turnOn(dialog);
    await waitText(dialog.getByTestId('sync-line'), /^Synced at .* · 0 connections$/);
    assert.equal(await dialog.getByTestId('sync-folder').textContent(), shared);
    await waitText(dialog.getByTestId('sync-status'), /passphrase stored in the keyring/);
    assert.ok(!(await a.page.content()).includes(passphrase), 'the page holds the passphrase');
    await a.shot('on');
    await a.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The title bar keeps the state in view.
    await a.until(async () => (await a.page.getByTestId('open-sync').getAttribute('data-sync')) === 'on', 'the sync marked on');

    // Saving the settings afterwards keeps the sync on, and the settings screen shows the folder the sync screen set.
    await a.page.getByTestId('open-settings').click();
    const settings = a.page.getByTestId('settings-dialog');
    await settings.getByTestId('setting-page_size').fill('321');
    await settings.getByTestId('save-settings').click();
    await settings.waitFor({ state: 'detached' });
    assert.equal((await a.command('sync_status', {})).body.folder, shared);
    await a.page.getByTestId('open-settings').click();
    assert.equal(await settings.getByTestId('setting-sync_folder').inputValue(), shared);
    await a.page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });

  const name = `synced ${randomBytes(3).toString('hex')}`;
  await withShots(a, 'save', async () => {
    await a.saveSqlite(name, a.path('synced.db'));
    const dialog = await openSync(a);
    await dialog.getByTestId('sync-now').click();
    await waitText(dialog.getByTestId('sync-message'), /^Synced\.$/);
    await waitText(dialog.getByTestId('sync-line'), /· 1 connection$/);
    await a.page.keyboard.press('Escape');
  });
  // What lies in the folder is sealed: the connection's name is not readable there.
  const files = readdirSync(shared);
  assert.ok(files.length > 0, 'a sync file in the folder');
  for (const f of files) assert.ok(!readFileSync(join(shared, f)).includes(name), `${f} holds the name in the clear`);

  await withShots(b, 'arrive', async () => {
    assert.equal(await b.connectionItem(name).count(), 0);
    const dialog = await openSync(b);
    await turnOn(dialog);
    // The list behind the dialog is brought up to date by the sync's event, without a reload.
    await b.connectionItem(name).waitFor({ state: 'attached' });
    await waitText(dialog.getByTestId('sync-line'), /· 1 connection$/);
    await b.shot('arrived-dialog');
    await b.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await b.connectionItem(name).waitFor();
    await b.shot('arrived');
  });

  await withShots(b, 'wrong', async () => {
    // Another passphrase on B: on, but the status says why nothing synced.
    const dialog = await openSync(b);
    await turnOn(dialog, `${passphrase} other`);
    await waitText(dialog.getByTestId('sync-error'), /^The sync passphrase does not match the one this sync file was written with\.$/);
    assert.match(await dialog.getByTestId('sync-line').textContent(), /^The last run failed/);
    await b.shot('wrong-passphrase');
    await b.until(async () => (await b.page.getByTestId('open-sync').getAttribute('data-sync')) === 'failed', 'the failed sync marked');
    // Off again: the status says so and the passphrase is gone.
    await dialog.getByTestId('sync-disable').click();
    await waitText(dialog.getByTestId('sync-line'), /^Sync is off\.$/);
    assert.equal(await dialog.getByTestId('sync-disable').count(), 0);
    await b.until(async () => (await b.page.getByTestId('open-sync').getAttribute('data-sync')) === 'off', 'the sync marked off');
    await b.shot('off');
  });
});
