// The schema migration in Chromium on a clinic created through the UI (morvid-node's test bridge for
// the shell): collections written at earlier versions, the next unlock opens the migration dialog;
// in English it is walked from the pre-flight estimate and consent to a pre-migration backup that
// cannot be written (the error phase), then Try Again through the backup to done, and the walk-in "called" comes out "checked_in" with walkinStatus "called"; in Arabic it
// is paused after a batch and resumed; every record is migrated once. Then today's appointment
// damaged on disk fails the boot smoke test at the next unlock: the diagnostic screen names
// "todayAppointments", and its export first asks for the clinic password and refuses a wrong one.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { buildFixture, routeFixturePage } from './fixtures/db-fixture.mjs';
import { CLINIC_PASSWORD, createClinic } from './update-site.mjs';

const T = Date.UTC(2026, 0, 10, 9, 30);
const CLINIC = 'mv-ABCD-EFGH-JKMN';

const oldPatient = (i) => ({
  id: `p-${String(i).padStart(6, '0')}`,
  fullName: i % 2 ? 'أحمد الخطيب' : 'سارة الحلبي',
  fatherName: 'محمد',
  phone: `09${40000000 + i}`,
  clinicId: CLINIC,
  createdAt: T + i,
  updatedAt: T + i,
});

const appointment = (id, status, isWalkIn) => ({
  id,
  clinicId: CLINIC,
  patientId: null,
  doctorId: 'd1',
  appointmentTypeId: 't1',
  startTime: T,
  schedulingMode: 'queue',
  status,
  isWalkIn,
  paymentStatus: 'pending',
  notes: '',
  createdAt: T,
  updatedAt: T,
});

async function waitFor(predicate, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildFixture('migration-vite.config.ts');
  const home = mkdtempSync(join(tmpdir(), 'morvid-migration-home-'));
  const node = await startBridgeNode({ env: { HOME: home } });
  const context = await browser.newContext({ locale: 'en-US' });
  const shot = (page, name) => page.screenshot({ path: join(artifactsDir, `migration-${name}.png`), fullPage: true });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('migration-e2e-started')) {
        sessionStorage.setItem('migration-e2e-started', '1');
        localStorage.setItem('morvid_onboarding_completed', 'true');
        localStorage.setItem('morvid-language', 'en');
      }
    });
    const t0 = Date.now();
    const mark = (what) => console.log(`migration e2e: ${what} at ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    await createClinic(page, baseUrl);
    mark('clinic created');
    const fixtureUrl = await routeFixturePage(context, baseUrl, outDir, '__migration-fixture', 'migration-page.html');
    const toFixture = async () => {
      await page.goto(fixtureUrl);
      await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
    };
    const unlock = async () => {
      await page.goto(baseUrl);
      await page.getByTestId('unlock-form').waitFor({ timeout: 20_000 });
      await page.getByTestId('password-input').fill(CLINIC_PASSWORD);
      await page.getByTestId('password-submit').click();
    };
    const dialog = page.getByTestId('migration-dialog');
    // Read at once, never waited for: polled while the dialog may be closing (the run ended and the
    // dashboard is not drawn yet), a waiting read would hold the poll until its own timeout.
    const phase = async () => ((await dialog.count()) > 0 ? dialog.getAttribute('data-phase', { timeout: 2_000 }).catch(() => null) : null);

    // English: old patients (one without a phone) and a walk-in at appointments version 1.
    await toFixture();
    const dbPassword = await page.evaluate((typed) => window.__morvidMigration.dbPasswordOf(typed), CLINIC_PASSWORD);
    await page.evaluate(
      ({ password, patients, appointments }) => window.__morvidMigration.seedOld(password, { patientsVersion: 10, patients, appointmentsVersion: 1, appointments }),
      {
        password: dbPassword,
        patients: Array.from({ length: 240 }, (_, i) => oldPatient(i)),
        appointments: [appointment('a-walkin', 'called', true), appointment('a-booked', 'booked', false), appointment('a-left', 'left', true)],
      },
    );
    await unlock();
    await dialog.waitFor({ timeout: 30_000 });
    assert.equal(await phase(), 'pre-flight');
    await page.getByTestId('migration-eta').waitFor({ timeout: 30_000 });
    const eta = await page.getByTestId('migration-eta').textContent();
    assert.ok(/^About \d+–\d+ minutes · depends on this device$|^About 5–10 minutes \(estimate\)$/.test(eta), `estimate line: ${eta}`);
    const safeguards = await page.getByTestId('migration-safeguards').textContent();
    assert.ok(safeguards.includes('243 records on this device'), `safeguards: ${safeguards}`);
    assert.ok(await page.getByTestId('migration-start').isDisabled(), 'Start waits for consent');
    await shot(page, 'en-preflight');
    // The backup folder's name taken by a file: the pre-migration backup cannot be written, the
    // error phase says so and nothing is migrated; once the file is gone, Try Again migrates.
    const backupDir = join(node.dataHome, 'com.morvid.clinic', 'migration-backups');
    rmSync(backupDir, { recursive: true, force: true });
    mkdirSync(dirname(backupDir), { recursive: true });
    writeFileSync(backupDir, 'not a folder');
    await page.getByTestId('migration-consent').check();
    await page.getByTestId('migration-start').click();
    await waitFor(async () => (await phase()) === 'error', 'the error phase');
    assert.equal(await page.getByRole('alert').textContent(), 'Preparing your data hit an error.');
    assert.ok((await page.getByTestId('migration-raw-error').textContent()).length > 'raw error:'.length, 'the raw error is shown');
    await shot(page, 'en-error');
    rmSync(backupDir, { force: true });
    await page.getByTestId('migration-retry').click();
    await page.getByTestId('page-dashboard').waitFor({ timeout: 90_000 });
    await shot(page, 'en-after');
    mark('english walk done');

    const backups = readdirSync(join(node.dataHome, 'com.morvid.clinic', 'migration-backups')).filter((n) => n.endsWith('.morvid'));
    assert.equal(backups.length, 1, `one pre-migration backup, found ${backups}`);
    await toFixture();
    const appts = await page.evaluate((password) => window.__morvidMigration.readCurrent(password, 'appointments'), dbPassword);
    const byId = Object.fromEntries(appts.map((a) => [a.id, a]));
    assert.equal(byId['a-walkin'].status, 'checked_in');
    assert.equal(byId['a-walkin'].walkinStatus, 'called');
    assert.equal(byId['a-booked'].walkinStatus, null);
    assert.equal(byId['a-left'].status, 'cancelled');
    const patients = await page.evaluate((password) => window.__morvidMigration.readCurrent(password, 'patients'), dbPassword);
    const migrated = patients.filter((p) => p.id.startsWith('p-'));
    assert.equal(migrated.length, 240);
    assert.ok(migrated.every((p) => p._deleted === false && p.fullName !== undefined), 'migrated records are live and readable');

    // Arabic: a larger old version, paused after a batch and resumed.
    await page.evaluate(() => localStorage.setItem('morvid-language', 'ar'));
    await page.evaluate(
      ({ password, patients }) => window.__morvidMigration.seedOld(password, { patientsVersion: 10, patients }),
      { password: dbPassword, patients: Array.from({ length: 200 }, (_, i) => oldPatient(10_000 + i)) },
    );
    await unlock();
    await dialog.waitFor({ timeout: 30_000 });
    await page.getByTestId('migration-eta').waitFor({ timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    await shot(page, 'ar-preflight');
    await page.getByTestId('migration-consent').check();
    await page.getByTestId('migration-start').click();
    // A fast machine may finish the last batch before the pause button is drawn or reached; both
    // ends are sound.
    const dashboard = page.getByTestId('page-dashboard');
    const pause = page.getByTestId('migration-pause');
    await waitFor(async () => (await dashboard.count()) > 0 || (await pause.isVisible()), 'the pause button or the end');
    if ((await dashboard.count()) === 0) await pause.click({ timeout: 5_000 }).catch(() => {});
    await waitFor(async () => (await dashboard.count()) > 0 || (await phase()) === 'paused', 'the paused phase');
    if ((await dashboard.count()) === 0) {
      const heading = await dialog.locator('h1').textContent();
      assert.ok(/^متوقف عند \d+%$/.test(heading), `paused heading: ${heading}`);
      await shot(page, 'ar-paused');
      mark('arabic paused');
      await page.getByTestId('migration-resume').click();
    } else {
      console.log('migration e2e: the run ended before the pause took effect');
    }
    await dashboard.waitFor({ timeout: 120_000 });
    await toFixture();
    const after = await page.evaluate((password) => window.__morvidMigration.readCurrent(password, 'patients'), dbPassword);
    assert.equal(after.filter((p) => p.id.startsWith('p-01') || p.id.startsWith('p-00')).length, 440, 'every record migrated once');
    assert.equal(new Set(after.map((p) => p.id)).size, after.length);

    // Today's appointment whose encrypted notes were damaged on disk: the smoke test's query of
    // today's appointments cannot read it.
    await toFixture();
    const now = Date.now();
    await page.evaluate(
      ({ password, doc }) => window.__morvidMigration.writeCurrent(password, 'appointments', [doc]),
      {
        password: dbPassword,
        doc: {
          id: 'a-damaged',
          clinicId: 'mv-ABCD-EFGH-JKMN',
          patientId: null,
          doctorId: 'd1',
          appointmentTypeId: 't1',
          startTime: now,
          endTime: null,
          duration: 30,
          schedulingMode: 'slot',
          status: 'booked',
          walkinStatus: null,
          isWalkIn: false,
          queuePosition: null,
          recurrenceRule: null,
          paymentStatus: 'pending',
          paymentAmount: null,
          notes: 'ملاحظة',
          queueEntryTime: null,
          delayMinutes: null,
          _deleted: false,
          deletedAt: null,
          createdAt: now,
          updatedAt: now,
        },
      },
    );
    await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const r = indexedDB.open('rxdb-dexie-morvid_clinic--5--appointments');
          r.onerror = () => reject(r.error);
          r.onsuccess = () => {
            const idb = r.result;
            const tx = idb.transaction('docs', 'readwrite');
            const store = tx.objectStore('docs');
            const get = store.get('a-damaged');
            get.onsuccess = () => store.put({ ...get.result, notes: 'U2FsdGVkX1-not-a-ciphertext' });
            tx.oncomplete = () => {
              idb.close();
              resolve();
            };
            tx.onerror = () => reject(tx.error);
          };
        }),
    );
    await page.evaluate(() => localStorage.setItem('morvid-language', 'en'));
    await unlock();
    const diagnostic = page.getByTestId('database-diagnostic');
    try {
      await diagnostic.waitFor({ timeout: 30_000 });
    } catch (err) {
      await shot(page, 'diagnostic-missing');
      throw err;
    }
    assert.equal(await page.getByTestId('diagnostic-query').textContent(), 'todayAppointments');
    await shot(page, 'en-diagnostic');
    await page.getByTestId('diagnostic-export').click();
    await page.getByTestId('diagnostic-password').waitFor();
    await page.getByTestId('diagnostic-password-input').fill('not the password');
    await page.getByTestId('diagnostic-password-submit').click();
    await page.getByRole('alert').filter({ hasText: 'Wrong password' }).waitFor();
    await shot(page, 'en-diagnostic-password');
  } finally {
    await context.close();
    await node.stop();
  }
};
