// A clinic's computer dies: computer A's clinic, with patients and visits, is backed up to its
// backup folder; the file is carried to computer B (a fresh data folder), whose first launch
// offers "restore a clinic from a backup file". The backup is picked through the program's own
// file chooser, A's clinic password opens it, and B becomes that clinic: every patient and visit
// is there, and after a restart A's clinic password unlocks it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { acceptConsent, createClinic, go, snap, T, tid, unlockWithPassword } from './steps.mjs';
import { Session, sleep, startDriver, waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';
const PATIENTS = [
  { fullName: 'أحمد الخطيب', yearOfBirth: 1980, diagnosis: 'التهاب البلعوم' },
  { fullName: 'سلمى حداد', yearOfBirth: 1992, diagnosis: 'صداع نصفي' },
];

async function patientWithVisit(s, { fullName, yearOfBirth, diagnosis }) {
  await go(s, '/patients');
  await s.click(tid('patients-create'));
  await s.waitFor(tid('create-patient-dialog'), T);
  await s.type(tid('patient-fullName'), fullName);
  await s.type(tid('patient-yearOfBirth'), String(yearOfBirth));
  await s.type(tid('patient-phone'), '0944123456');
  await s.click(tid('patient-submit'));
  await s.waitGone(tid('create-patient-dialog'), T);
  await s.waitFor(tid('visit-dialog'), T);
  await s.click(tid('visit-more'));
  await s.type(tid('visit-diagnosis'), diagnosis);
  await s.click(tid('visit-submit'));
  await s.waitGone(tid('visit-dialog'), T);
}

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10_000 }).trim();
}

/** Answers the program's GTK file chooser: its location field takes the file's path. */
async function answerFileChooser(title, file) {
  const id = await waitFor(
    () => {
      try {
        return xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { timeout: T, what: `the file chooser "${title}"` },
  );
  xdotool('windowfocus', '--sync', id);
  await sleep(300);
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  await sleep(300);
  xdotool('type', '--delay', '15', file);
  await sleep(300);
  xdotool('key', 'Return');
}

export default async function restoreNewComputer(ctx) {
  // Computer A.
  let a = await ctx.launch();
  await createClinic(a, PASSWORD);
  for (const p of PATIENTS) await patientWithVisit(a, p);
  await go(a, '/settings');
  await a.click('[data-tab="backup"]');
  await a.click(tid('backup-now'), T);
  const backups = join(ctx.folder, 'home/Documents/Morvid/backups');
  const written = await waitFor(
    () => {
      try {
        return readdirSync(backups).find((n) => /^morvid-backup-.*\.morvid$/.test(n)) ?? null;
      } catch {
        return null;
      }
    },
    { timeout: 90_000, what: 'the backup file in the backup folder' },
  );
  await a.end();

  // The file, carried over on a stick.
  // Short names: the program's instance socket lives under the runtime folder (108 bytes at most).
  const stick = join(ctx.folder, '..', 'stick');
  mkdirSync(stick, { recursive: true });
  const carried = join(stick, written);
  copyFileSync(join(backups, written), carried);

  // Computer B: another data folder, another driver.
  const folderB = join(ctx.folder, '..', 'computer-b');
  const driverB = await startDriver(ctx.folderEnv(folderB));
  let b = null;
  try {
    b = await Session.start(driverB, ctx.bin);
    await b.click(tid('fork-restore'), 60_000);
    await b.waitFor(tid('restore-clinic-screen'), T);
    await snap(ctx, b, 'restore-clinic');
    await b.click(tid('restore-clinic-pick'));
    // The chooser speaks the screen's language (Arabic, the default).
    await answerFileChooser('اختر ملف النسخة الاحتياطية', carried);
    await b.waitFor(tid('restore-clinic-summary'), T);
    await b.type(tid('restore-clinic-password'), 'not-the-password');
    await b.click(tid('restore-clinic-submit'));
    await waitFor(async () => (await b.text(tid('restore-clinic-error')).catch(() => '')).length > 0, { timeout: 60_000, what: 'the wrong password refused' });
    await b.type(tid('restore-clinic-password'), PASSWORD);
    await b.click(tid('restore-clinic-submit'));
    await b.waitFor(tid('recovery-key-screen'), 120_000);
    await b.click(tid('recovery-confirm'));
    await b.click(tid('recovery-continue'));
    await acceptConsent(b);
    await go(b, '/patients');
    for (const p of PATIENTS) {
      await waitFor(() => b.execute(`return document.querySelector('[data-testid="patients-table"]')?.innerText.includes(arguments[0]);`, [p.fullName]), {
        timeout: T,
        what: `${p.fullName} on computer B`,
      });
    }
    await snap(ctx, b, 'patients-on-b');
    await b.end();

    // A restart of B: computer A's clinic password opens it, and the visits are there.
    b = await Session.start(driverB, ctx.bin);
    await b.waitFor(tid('unlock-form'), 60_000);
    await unlockWithPassword(b, PASSWORD);
    await b.waitFor(tid('page-dashboard'), 90_000);
    await go(b, '/patients');
    await waitFor(() => b.execute(`return document.querySelector('[data-testid="patients-table"]')?.innerText.includes(arguments[0]);`, [PATIENTS[0].fullName]), {
      timeout: T,
      what: 'the patient after the restart',
    });
    await b.execute(
      `[...document.querySelectorAll('[data-testid="patient-row"] [data-testid="patient-name"]')].find((n) => n.innerText.includes(arguments[0])).click();`,
      [PATIENTS[0].fullName],
    );
    await b.waitFor(tid('patient-cover'), T);
    await waitFor(() => b.execute(`return document.body.innerText.includes(arguments[0]);`, [PATIENTS[0].diagnosis]), { timeout: T, what: 'the visit on computer B' });
    await snap(ctx, b, 'visit-on-b');
    assert.ok(true);
  } finally {
    if (b) await b.end().catch(() => undefined);
    await driverB.stop();
  }
}
