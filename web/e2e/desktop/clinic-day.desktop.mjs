// A clinic's first day in the desktop program itself (WebKitGTK, real native commands): the first
// launch creates the clinic, the recovery key is confirmed, consent given and the tour closed; a
// receptionist with a PIN is added; a patient is created and found again by an Arabic name written
// without its hamza; a visit is recorded; a doctor's schedule is set and the patient booked; the
// clinic is backed up and restored from that backup; the program is quit and started again on the
// same data folder, the password opens it, the staff member's PIN opens the idle lock, and the
// patient, the visit and the appointment are still there.

import assert from 'node:assert/strict';
import { addDoctorWorkingEveryDay, createClinic, go, pressKey, snap, T, tid, unlockWithPassword as unlockWith } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';
const unlockWithPassword = (s) => unlockWith(s, PASSWORD);

export default async function clinicDay(ctx) {
  let s = await ctx.launch();

  // First launch: the scan of the LAN finds nothing in this namespace; a new clinic.
  await createClinic(s, PASSWORD);
  await snap(ctx, s, 'dashboard');

  // A receptionist with a PIN.
  await go(s, '/settings');
  await s.click('[data-tab="staff"]');
  await s.click(tid('staff-create'));
  await s.type(tid('staff-name'), 'سلمى');
  await s.execute(
    `const sel = document.querySelector('[data-testid="staff-role"]');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(sel, 'receptionist');
     sel.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
  await s.type(tid('staff-pin'), '2468');
  await s.click(tid('staff-save'));
  await s.waitGone(tid('staff-dialog'), T);
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="staff-card"]')].some((c) => c.innerText.includes('سلمى'));`), {
    timeout: T,
    what: 'the new staff card',
  });
  await snap(ctx, s, 'settings-staff');

  // A patient, then found by the name typed without its hamza.
  await go(s, '/patients');
  await s.click(tid('patients-create'));
  await s.waitFor(tid('create-patient-dialog'), T);
  await s.type(tid('patient-fullName'), 'أحمد الخطيب');
  await s.type(tid('patient-fatherName'), 'محمود');
  await s.type(tid('patient-yearOfBirth'), '1985');
  await s.type(tid('patient-phone'), '0944123456');
  await s.click(tid('patient-submit'));
  await s.waitGone(tid('create-patient-dialog'), T);

  // The visit dialog follows a new patient: a visit with a diagnosis and a payment.
  await s.waitFor(tid('visit-dialog'), T);
  await s.type(tid('visit-doctorNotes'), 'حرارة خفيفة');
  await s.type(tid('visit-payment'), '1500');
  await s.click(tid('visit-more'));
  await s.type(tid('visit-diagnosis'), 'التهاب البلعوم');
  await s.click(tid('visit-submit'));
  await s.waitGone(tid('visit-dialog'), T);

  await s.type(tid('patients-search'), 'احمد');
  // The search's own answer (its count line), not the plain list that shows the patient already.
  await s.waitFor(tid('patients-search-status'), T);
  await waitFor(() => s.execute(`return document.querySelector('[data-testid="patients-table"]')?.innerText.includes('أحمد الخطيب');`), {
    timeout: T,
    what: 'the patient found by "احمد"',
  });
  await snap(ctx, s, 'patients');

  // A doctor working every day, and an appointment for the patient today at 10:00.
  await addDoctorWorkingEveryDay(s, 'د. سامي الحلبي');
  await go(s, '/appointments');
  await s.waitFor(tid('appointment-calendar'), T);
  await s.click(tid('new-appointment'));
  await s.waitFor(tid('booking-dialog'), T);
  await s.type(tid('booking-patient-search'), 'احمد');
  await s.click(tid('booking-patient-option'), T);
  await s.waitFor(tid('booking-patient-card'), T);
  await s.type(tid('booking-start'), '10:00');
  await s.click(tid('booking-submit'));
  // Once today's 10:00 has gone by, the booking asks first whether to book in the past.
  const asked = await waitFor(
    async () => ((await s.find(tid('booking-conflict-confirm'))) ? 'asked' : (await s.find(tid('booking-dialog'))) ? null : 'saved'),
    { timeout: T, what: 'the booking saved or asked about' },
  );
  if (asked === 'asked') await s.click(`${tid('booking-conflict-confirm')} ${tid('confirm-accept')}`);
  await s.waitGone(tid('booking-dialog'), T);
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="day-card"]')].some((c) => c.innerText.includes('أحمد الخطيب'));`), {
    timeout: T,
    what: "the appointment in the day's list",
  });
  await snap(ctx, s, 'appointments');

  // A backup to the default folder, then the clinic brought back from it through the database
  // history: the file's digest is checked, the typed password, a safety snapshot, the report.
  await go(s, '/settings');
  await s.click('[data-tab="backup"]');
  // Opening the section may start the first automatic backup; either one leaves the health good.
  await s.click(tid('backup-now'), T);
  await waitFor(() => s.execute(`const b = document.querySelector('[data-testid="backup-now"]');
      return b && !b.disabled && document.querySelector('[data-testid="backup-health"]')?.dataset.health === 'good';`), {
    timeout: 90_000,
    what: 'the backup written',
  });
  await snap(ctx, s, 'backup');
  await go(s, '/patients');
  await go(s, '/settings');
  await s.click('[data-tab="dbHistory"]');
  await s.waitFor(tid('db-history-entry'), 60_000);
  await snap(ctx, s, 'db-history');
  await s.click(tid('db-history-restore'));
  const integrity = await waitFor(
    async () => {
      const status = await s.execute(`return document.querySelector('[data-testid="restore-selected-entry"]')?.dataset.status;`);
      return status && status !== 'checking' ? status : null;
    },
    { timeout: T, what: 'the integrity check of the backup' },
  );
  assert.equal(integrity, 'ok');
  await s.type(tid('restore-password'), PASSWORD);
  await s.click(tid('restore-dialog-restore'));
  // The clinic already holds every record of the backup, so a merge keeps them all; the report
  // then waits for the LAN (none here) before it settles.
  const outcome = await waitFor(
    () =>
      s.execute(`const r = document.querySelector('[data-testid="restore-report"]');
        const e = document.querySelector('[data-testid="restore-dialog-error"]');
        return r ? 'report:' + r.dataset.stage : e ? 'error:' + e.innerText : null;`),
    { timeout: 90_000, what: 'the restore report' },
  );
  assert.match(outcome, /^report:(syncing|settled|timedOut|held)$/, `the restore ended with ${outcome}`);
  await snap(ctx, s, 'restore-report');

  // Quit and start again on the same data folder.
  await s.end();
  s = await ctx.launch();
  await s.waitFor(tid('unlock-form'), 60_000);
  await unlockWithPassword(s);

  // Opening an existing database in WebKit takes the longest on a loaded machine.
  await s.waitFor(tid('page-dashboard'), 90_000);

  // The idle lock: its timers (10 and 60 minutes) run 300 times faster from here on, and a key
  // press re-arms them. With staff on the clinic the lock asks who signs in; the PIN opens it.
  await s.execute(`
    const original = window.setTimeout;
    window.__realSetTimeout = original;
    window.setTimeout = (fn, ms, ...rest) => original.call(window, fn, ms >= 600000 ? ms / 300 : ms, ...rest);`);
  await pressKey(s, '\uE008'); // Shift: only a trusted event re-arms the lock
  await s.waitFor(tid('lock-blur'), T);
  await s.waitFor(tid('lock-pin'), T);
  await s.waitFor(tid('lock-staff-picker'), T);
  await snap(ctx, s, 'lock');
  await s.execute('window.setTimeout = window.__realSetTimeout;');
  await s.execute(
    `[...document.querySelectorAll('[data-testid="lock-staff-picker"] button')].find((b) => b.innerText.includes('سلمى')).click();`,
  );
  await s.type(tid('pin-input'), '1357');
  await s.click(tid('pin-submit'));
  assert.ok((await s.text(tid('pin-error'))).length > 0, 'a wrong PIN is refused with a message');
  await s.type(tid('pin-input'), '2468');
  await s.click(tid('pin-submit'));
  await s.waitGone(tid('lock-pin'), T);

  await go(s, '/patients');
  await waitFor(() => s.execute(`return document.querySelector('[data-testid="patients-table"]')?.innerText.includes('أحمد الخطيب');`), {
    timeout: T,
    what: 'the patient after the restart',
  });
  await s.click(`${tid('patient-row')} ${tid('patient-name')}`);
  await s.waitFor(tid('patient-cover'), T);
  await waitFor(() => s.execute(`return document.body.innerText.includes('التهاب البلعوم');`), { timeout: T, what: 'the visit after the restart' });
  await snap(ctx, s, 'patient-cover');

  await go(s, '/appointments');
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="day-card"]')].some((c) => c.innerText.includes('أحمد الخطيب'));`), {
    timeout: T,
    what: 'the appointment after the restart',
  });
}
