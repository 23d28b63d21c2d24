// The restore card of Settings (a backup file picked by the user), on a clinic created through the
// UI with morvid-node's test bridge: a patient is backed up with "Backup Now"; afterwards a second
// patient is added with a visit. A full restore of the picked file asks for the clinic password,
// writes a catalogued safety snapshot of the current data first, and then leaves the clinic as the
// backup had it: the second patient is gone and so is its visit (no record points at a removed
// patient). A file that is not a backup is refused when it is picked, with its reason.
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { waitFor } from './sync-fixture.mjs';
import { CLINIC_PASSWORD, createClinic } from './update-site.mjs';

// After the bridge's own init script: the file chooser answers window.__pick.
function answerFileChooser() {
  const bridge = window.__MORVID__;
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (cmd, args) => (cmd === 'plugin:dialog|open' ? (window.__pick ?? null) : invoke(cmd, args));
}

const go = (page, path) =>
  page.evaluate((to) => {
    history.pushState({}, '', to);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);

async function addPatient(page, fullName, withVisit) {
  await go(page, '/patients');
  await page.getByTestId('patients-create').click();
  await page.getByTestId('create-patient-dialog').waitFor();
  await page.getByTestId('patient-fullName').fill(fullName);
  await page.getByTestId('patient-yearOfBirth').fill('1985');
  await page.getByTestId('patient-submit').click();
  await page.getByTestId('visit-dialog').waitFor();
  if (withVisit) {
    await page.getByTestId('visit-more').click();
    await page.getByTestId('visit-diagnosis').fill('التهاب البلعوم');
    await page.getByTestId('visit-submit').click();
  } else {
    await page.keyboard.press('Escape');
  }
  await page.getByTestId('visit-dialog').waitFor({ state: 'detached' });
}

/** Live documents of a clinic collection, read from the database's own IndexedDB store. */
const liveCount = (page, collection) =>
  page.evaluate(async (name) => {
    const dbs = (await indexedDB.databases()).map((d) => d.name).filter((n) => n.startsWith('rxdb-dexie-morvid_clinic--') && n.endsWith(`--${name}`));
    let live = 0;
    for (const dbName of dbs) {
      live += await new Promise((resolve, reject) => {
        const r = indexedDB.open(dbName);
        r.onerror = () => reject(r.error);
        r.onsuccess = () => {
          const all = r.result.transaction('docs', 'readonly').objectStore('docs').getAll();
          all.onsuccess = () => {
            r.result.close();
            resolve(all.result.filter((d) => ![true, 1, '1'].includes(d._deleted)).length); // the storage keeps the flag as '0' / '1'
          };
        };
      });
    }
    return live;
  }, collection);

export default async ({ browser, baseUrl, artifactsDir }) => {
  const home = mkdtempSync(join(tmpdir(), 'morvid-restore-card-'));
  const node = await startBridgeNode({ env: { HOME: home } });
  const backups = join(home, 'Documents', 'Morvid', 'backups');
  const snapshots = join(node.dataHome, 'com.morvid.clinic', 'migration-backups');
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(answerFileChooser);
    await page.addInitScript(() => {
      localStorage.setItem('morvid_onboarding_completed', 'true');
      localStorage.setItem('morvid-language', 'en');
      localStorage.setItem('morvid_auto_backup_last', String(Date.now()));
    });
    await createClinic(page, baseUrl);
    await addPatient(page, 'Kept Patient', false);
    await go(page, '/settings?tab=backup');
    await page.getByTestId('backup-section').waitFor();
    await page.getByTestId('backup-now').click();
    await waitFor('the backup file', () => readdirSync(backups).some((n) => n.endsWith('.morvid')), Boolean, 60_000);
    const file = join(backups, readdirSync(backups).find((n) => n.endsWith('.morvid')));

    await addPatient(page, 'Added After', true);
    assert.equal(await liveCount(page, 'patients'), 2);
    assert.equal(await liveCount(page, 'visits'), 1);

    // A renamed text file: refused when picked, with its reason.
    const notBackup = join(backups, 'notes.morvid');
    writeFileSync(notBackup, 'name,phone\nA,1\n');
    await go(page, '/settings?tab=backup');
    await page.getByTestId('restore-card').waitFor();
    await page.evaluate((p) => (window.__pick = p), notBackup);
    await page.getByTestId('restore-select-file').click();
    await page.getByText('This file is not a Morvid backup').first().waitFor({ timeout: 15_000 });

    // The backup: a full restore, the clinic password first.
    await page.evaluate((p) => (window.__pick = p), file);
    await page.getByTestId('restore-select-file').click();
    await page.getByTestId('restore-mode-full').click();
    await page.getByTestId('restore-start').click();
    await page.getByTestId('restore-full-password').fill(CLINIC_PASSWORD);
    await page.getByTestId('restore-confirm-full').click();
    await waitFor('the patient added after the backup gone', async () => (await liveCount(page, 'patients')) === 1, Boolean, 60_000);
    await waitFor('its visit gone with it', async () => (await liveCount(page, 'visits')) === 0, Boolean, 30_000);
    const written = readdirSync(snapshots).filter((n) => /^safety-\d+\.morvidbk$/.test(n));
    assert.equal(written.length, 1, 'one safety snapshot: ' + readdirSync(snapshots).join(', '));
    await page.screenshot({ path: join(artifactsDir, 'restore-card-full-en.png') });
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
