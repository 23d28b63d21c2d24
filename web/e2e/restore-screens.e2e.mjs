// The restore dialog of the database history in English and Arabic, on a clinic created through the
// UI with morvid-node's test bridge: a catalog entry whose file changed since it was written fails
// its integrity check and cannot be chosen, a wrong typed password is refused, and the right one
// writes a catalogued safety snapshot of the current data before the backup is applied.
import { execFileSync } from 'node:child_process';
import { createHash, pbkdf2Sync } from 'node:crypto';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { CLINIC_PASSWORD, createClinic } from './update-site.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ENCODER = resolve(here, '../tests/backup/backup_v2.py');
const T = Date.UTC(2026, 0, 10, 9, 30);

function writeBackup(path, createdAt, patients) {
  const spec = {
    header: { version: '1.0', createdAt, appVersion: '0.3.31' },
    data: { patients, visits: [] },
    clinicId: 'mv-ABCD-EFGH-JKMN',
  };
  execFileSync('/usr/bin/python3', [ENCODER, 'encode', path, CLINIC_PASSWORD], { input: JSON.stringify(spec) });
}

const patient = (id, fullName) => ({
  id,
  fullName,
  phone: '0944123456',
  importSessionId: '',
  searchTokens: fullName,
  phoneLastFour: '3456',
  dedupKeyHash: '',
  deletedAt: null,
  createdAt: T,
  updatedAt: T,
  clinicId: 'mv-ABCD-EFGH-JKMN',
  hlc: `${T}:0:dev-b`,
});

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

async function waitFor(predicate, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

/** The database password the clinic password derives through a version 2 file's header (bootstrapMeta). */
function clinicKeyOf(path) {
  const bytes = readFileSync(path);
  const header = JSON.parse(bytes.subarray(9, 9 + bytes.readUInt32BE(5)).toString('utf8'));
  const meta = header.bootstrapMeta;
  assert.ok(meta?.salt, 'the snapshot header carries the derivation');
  return pbkdf2Sync(CLINIC_PASSWORD, Buffer.from(meta.salt, 'hex'), 310_000, 32, 'sha256').toString('hex');
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const home = mkdtempSync(join(tmpdir(), 'morvid-restore-home-'));
  const node = await startBridgeNode({ env: { HOME: home } });
  const folder = join(node.dataHome, 'com.morvid.clinic', 'migration-backups');
  mkdirSync(folder, { recursive: true });
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    // While window.__holdSnapshot is set, writes to a safety snapshot's temporary file after its
    // header wait until it is cleared: the cancel below always lands inside the snapshot.
    await page.addInitScript(() => {
      const bridge = window.__MORVID__;
      const invoke = bridge.invoke.bind(bridge);
      const invokeWithBytes = bridge.invokeWithBytes?.bind(bridge);
      const snapshots = new Set();
      window.__snapshotWrites = { held: 0 };
      const gate = async (cmd, args, send) => {
        if (cmd === 'plugin:fs|write' && snapshots.has(args?.rid) && window.__holdSnapshot) {
          window.__snapshotWrites.held += 1;
          while (window.__holdSnapshot) await new Promise((r) => setTimeout(r, 50));
        }
        return send();
      };
      bridge.invoke = async (cmd, args) => {
        const out = await gate(cmd, args, () => invoke(cmd, args));
        if (cmd === 'plugin:fs|open' && String(args?.path ?? '').endsWith('.morvidbk.tmp')) snapshots.add(out);
        return out;
      };
      if (invokeWithBytes) bridge.invokeWithBytes = (cmd, args, data) => gate(cmd, args, () => invokeWithBytes(cmd, args, data));
    });
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('restore-e2e-started')) {
        sessionStorage.setItem('restore-e2e-started', '1');
        localStorage.setItem('morvid_onboarding_completed', 'true');
        localStorage.setItem('morvid-language', 'en');
      }
    });
    await createClinic(page, baseUrl);

    // Two pre-migration backups: an intact older one, and a newer one changed after it was catalogued.
    const intact = join(folder, 'morvid-backup-2026-01-10-093000.morvid');
    const altered = join(folder, 'morvid-backup-2026-01-11-093000.morvid');
    writeBackup(intact, T, [patient('p-restored', 'Restored Patient')]);
    writeBackup(altered, T + 86_400_000, [patient('p-other', 'Other Patient')]);
    const entries = [
      { id: 'backup-1-intact', path: intact, sha256: sha256(intact), sizeBytes: readFileSync(intact).length, createdAt: T, location: 'native', migrationContext: { fromSchemaVersion: 1, toSchemaVersion: 2, appVersionAtBackup: '0.3.31' } },
      { id: 'backup-2-altered', path: altered, sha256: sha256(altered), sizeBytes: readFileSync(altered).length, createdAt: T + 86_400_000, location: 'native', migrationContext: { fromSchemaVersion: 1, toSchemaVersion: 2, appVersionAtBackup: '0.3.31' } },
    ];
    appendFileSync(altered, Buffer.from([0]));
    await page.evaluate(
      (list) =>
        new Promise((resolveDone, reject) => {
          const open = indexedDB.open('morvid-backup-catalog', 1);
          open.onupgradeneeded = () => open.result.createObjectStore('entries', { keyPath: 'id' });
          open.onerror = () => reject(open.error);
          open.onsuccess = () => {
            const tx = open.result.transaction('entries', 'readwrite');
            for (const e of list) tx.objectStore('entries').put(e);
            tx.oncomplete = () => {
              open.result.close();
              resolveDone();
            };
          };
        }),
      entries,
    );
    const go = (to) =>
      page.evaluate((path) => {
        history.pushState({}, '', path);
        dispatchEvent(new PopStateEvent('popstate'));
      }, to);
    await go('/settings?tab=dbHistory');
    await page.getByTestId('db-history').waitFor();
    // The altered file fails the re-check; its restore button is disabled.
    const rows = page.getByTestId('db-history-entry');
    await waitFor(async () => (await rows.first().getAttribute('data-status')) === 'failed', 'the rehash of the altered backup');
    assert.ok(await rows.first().getByTestId('db-history-restore').isDisabled(), 'a failed entry cannot be restored');
    await waitFor(async () => (await rows.nth(1).getAttribute('data-status')) === 'verified', 'the rehash of the intact backup');
    await rows.nth(1).getByTestId('db-history-restore').click();

    const dialog = page.getByTestId('restore-catalog-dialog');
    await dialog.waitFor();
    const selected = dialog.getByTestId('restore-selected-entry');
    await waitFor(async () => (await selected.getAttribute('data-status')) === 'ok', 'the integrity check of the selected entry');
    // Choosing the altered backup in the dialog: its check fails, it cannot be chosen again and the
    // selection goes back to the next older intact one.
    await dialog.getByTestId('restore-toggle-older').click();
    const selectButtons = dialog.getByTestId('restore-entry').getByRole('button');
    await selectButtons.first().click();
    await dialog.getByTestId('restore-failed-entry').waitFor();
    await waitFor(async () => await selectButtons.first().isDisabled(), 'the altered entry disabled in the list');
    await waitFor(async () => (await selected.getAttribute('data-status')) === 'ok', 'the intact entry selected again');
    assert.ok((await selected.textContent()).includes('Verified'), 'the selected entry is the verified one');

    // A wrong typed password: refused, nothing written.
    await dialog.getByTestId('restore-password').fill('not-the-clinic-password');
    await dialog.getByTestId('restore-dialog-restore').click();
    const error = dialog.getByTestId('restore-dialog-error');
    await error.waitFor();
    assert.equal((await error.textContent()).trim(), 'That password is not correct. Restoring replaces clinic data on every device.');
    assert.deepEqual(readdirSync(folder).filter((n) => n.startsWith('safety-')), [], 'no snapshot for a refused password');
    await page.screenshot({ path: join(artifactsDir, 'restore-dialog-wrong-password-en.png') });

    // The same refusal in Arabic.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.getByTestId('language-toggle').click();
    await rows.nth(1).getByTestId('db-history-restore').click();
    await dialog.waitFor();
    await dialog.getByTestId('restore-password').fill('not-the-clinic-password');
    await waitFor(async () => !(await dialog.getByTestId('restore-dialog-restore').isDisabled()), 'the restore button');
    await dialog.getByTestId('restore-dialog-restore').click();
    await error.waitFor();
    assert.equal((await error.textContent()).trim(), 'كلمة المرور هذه غير صحيحة. الاستعادة تستبدل بيانات العيادة على كل الأجهزة.');
    await page.screenshot({ path: join(artifactsDir, 'restore-dialog-wrong-password-ar.png') });

    // Cancelled during the safety snapshot: reported as cancelled, nothing of the backup applied.
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.evaluate(() => (window.__holdSnapshot = true));
    await dialog.getByTestId('restore-password').fill(CLINIC_PASSWORD);
    await dialog.getByTestId('restore-dialog-restore').click();
    await waitFor(async () => (await page.evaluate(() => window.__snapshotWrites.held)) > 0, 'the snapshot held');
    await dialog.getByRole('button', { name: 'إلغاء' }).click();
    await page.evaluate(() => (window.__holdSnapshot = false));
    await error.waitFor();
    await waitFor(async () => (await error.textContent()).trim() === 'أُلغيت الاستعادة. لم يُكتب شيء — البيانات كما كانت.', 'the cancelled message: ' + (await error.textContent()));
    assert.ok(!logs.some((l) => /Restore complete|restore-complete/.test(l)), 'no "complete" for a cancelled restore');
    await page.screenshot({ path: join(artifactsDir, 'restore-dialog-cancelled-ar.png') });
    const before = new Set(readdirSync(folder).filter((n) => /^safety-\d+\.morvidbk$/.test(n)));

    // The clinic password: a safety snapshot first, catalogued, then the restore and its report.
    await dialog.getByTestId('restore-password').fill(CLINIC_PASSWORD);
    await dialog.getByTestId('restore-dialog-restore').click();
    await dialog.getByTestId('restore-report').waitFor({ timeout: 60_000 });
    const snapshots = readdirSync(folder).filter((n) => /^safety-\d+\.morvidbk$/.test(n) && !before.has(n));
    assert.equal(snapshots.length, 1, 'one new safety snapshot: ' + readdirSync(folder).join(', '));
    const snapshotPath = join(folder, snapshots[0]);
    // The snapshot is sealed with this session's database password, whose derivation its header
    // carries: the clinic password opens it here and on any other computer.
    const decoded = JSON.parse(execFileSync('/usr/bin/python3', [ENCODER, 'decode', snapshotPath, clinicKeyOf(snapshotPath)], { encoding: 'utf8' }));
    assert.equal(decoded.footer, '4d564e4400');
    assert.ok(!(decoded.records.patients ?? []).some((p) => p.id === 'p-restored'), 'the snapshot holds the data from before the restore');
    const catalog = await page.evaluate(
      () =>
        new Promise((done) => {
          const open = indexedDB.open('morvid-backup-catalog', 1);
          open.onsuccess = () => {
            const all = open.result.transaction('entries').objectStore('entries').getAll();
            all.onsuccess = () => done(all.result);
          };
        }),
    );
    const snapshotEntry = catalog.find((e) => e.path === snapshotPath);
    assert.ok(snapshotEntry, 'the snapshot is catalogued');
    assert.equal(snapshotEntry.sha256, sha256(snapshotPath));
    const stage = await dialog.getByTestId('restore-report').getAttribute('data-stage');
    assert.ok(['settled', 'syncing', 'held', 'timedOut'].includes(stage), 'report stage ' + stage);
    await page.screenshot({ path: join(artifactsDir, 'restore-dialog-report-ar.png') });
    const restored = await page.evaluate(() => localStorage.getItem('morvid.restore.incomplete'));
    assert.equal(restored, null, 'the marker is gone after a clean restore');
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
