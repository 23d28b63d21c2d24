// The front desk's day in the desktop program (WebKitGTK), in Arabic: a patient created from inside
// the booking dialog and booked (never the patient chosen before); a time typed "0830" reads 08:30
// left to right (its picture compared with the field holding 08:30, and unlike one holding
// 30:08); a booking outside the doctor's sessions asked about once; a recurrence count typed as 4
// means 4; a follow-up date recorded today is on the dashboard today; a walk-in added for a
// registered patient, edited from the day list (it keeps its number and arrival) and completed
// from there, the queue following. Then the same screens in English.

import assert from 'node:assert/strict';
import { addDoctorWorkingEveryDay, addWalkInFor, createClinic, dateText, setDate, go, pressKey, snap, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'reception-pass-24';
const DIGITS = '٠١٢٣٤٥٦٧٨٩';
const ascii = (text) => String(text ?? '').replace(/[٠-٩]/g, (d) => String(DIGITS.indexOf(d)));

/** Keys typed into whatever has the focus (a click put it there), as a person types them. */
async function typeKeys(s, text) {
  for (const key of text) await pressKey(s, key);
}

async function textOf(s, css) {
  return s.execute('return document.querySelector(arguments[0])?.innerText ?? null;', [css]);
}

async function dayCard(s, name) {
  return waitFor(
    () =>
      s.execute(
        `const card = [...document.querySelectorAll('[data-testid="day-card"]')].find((c) => c.innerText.includes(arguments[0]));
         return card ? { id: card.dataset.appointmentId, time: card.querySelector('[data-testid="day-card-time"]')?.innerText ?? '', text: card.innerText } : null;`,
        [name],
      ),
    { timeout: T, what: `the day card of ${name}` },
  );
}

export default async function receptionDay(ctx) {
  const s = await ctx.launch();
  await createClinic(s, PASSWORD);

  // A doctor working every day (the default sessions, 09:00-13:00 and 17:00-21:00).
  await addDoctorWorkingEveryDay(s, 'د. سامي الحلبي');

  // A booking for a new patient made from inside the booking dialog, tomorrow.
  const tomorrow = new Date();
  tomorrow.setDate(tomorrow.getDate() + 1);
  await go(s, '/appointments');
  await s.waitFor(tid('appointment-calendar'), T);
  await s.click(tid('new-appointment'));
  await s.waitFor(tid('booking-dialog'), T);
  await setDate(s, tid('booking-date'), dateText(tomorrow));
  await s.click(tid('booking-create-patient-empty'));
  await s.waitFor(tid('quick-patient-dialog'), T);
  await s.type(tid('quick-fullName'), 'ليلى حداد');
  await s.type(tid('quick-phone'), '0944 555 123');
  await s.click(tid('quick-save'));
  await s.waitGone(tid('quick-patient-dialog'), T);
  await waitFor(() => s.execute(`return document.querySelector('[data-testid="booking-patient-card"]')?.innerText.includes('ليلى حداد');`), {
    timeout: T,
    what: 'the new patient picked in the booking',
  });
  assert.ok(await s.find(tid('booking-dialog')), 'saving the new patient did not submit the booking');

  // "0830" typed from the keyboard is 08:30, drawn left to right like a field that holds 08:30.
  await s.click(tid('booking-start'));
  await typeKeys(s, '0830');
  await s.click('#booking-notes');
  assert.equal(await s.execute(`return document.querySelector('[data-testid="booking-start"]').value;`), '08:30');
  assert.equal(await s.execute(`return document.querySelector('[data-testid="booking-end"]').value;`), '09:00', 'the end follows the start');
  assert.equal(await s.execute(`return getComputedStyle(document.querySelector('[data-testid="booking-start"]')).direction;`), 'ltr');
  await s.execute(
    `const field = document.querySelector('[data-testid="booking-start"]');
     for (const [id, value] of [['reference-right', '08:30'], ['reference-wrong', '30:08']]) {
       const copy = field.cloneNode();
       copy.dataset.testid = id;
       copy.removeAttribute('id');
       copy.value = value;
       field.parentElement.appendChild(copy);
     }`,
  );
  const typed = await s.elementScreenshot(tid('booking-start'));
  const right = await s.elementScreenshot(tid('reference-right'));
  const wrong = await s.elementScreenshot(tid('reference-wrong'));
  assert.ok(typed.equals(right), 'the typed time is drawn as 08:30');
  assert.ok(!typed.equals(wrong), 'and not as 30:08 (the comparison tells the two apart)');
  await s.execute(`document.querySelectorAll('[data-testid^="reference-"]').forEach((e) => e.remove());`);
  await snap(ctx, s, 'booking-typed-time');

  // 08:30 is before the morning session: asked once, then booked.
  await s.click(tid('booking-submit'));
  await s.waitFor(tid('booking-conflict-confirm'), T);
  assert.ok(await s.find(`${tid('booking-conflict-confirm')} ${tid('booking-hours-outsideSessions')}`), 'the reason is given');
  await snap(ctx, s, 'booking-hours-question');
  await s.click(tid('confirm-accept'));
  await s.waitGone(tid('booking-dialog'), T);

  // A weekly series whose count is typed as 4: four more after the first, five in all.
  await s.click(tid('new-appointment'));
  await s.waitFor(tid('booking-dialog'), T);
  await setDate(s, tid('booking-date'), dateText(tomorrow));
  await s.type(tid('booking-patient-search'), 'ليلى');
  await s.click(tid('booking-patient-option'), T);
  await s.waitFor(tid('booking-patient-card'), T);
  await s.click(tid('booking-start'));
  await typeKeys(s, '1000');
  await s.click(tid('recurrence-toggle'));
  await s.click(tid('recurrence-count'));
  await typeKeys(s, '4');
  assert.equal(await s.execute(`return document.querySelector('[data-testid="recurrence-count"]').value;`), '4', 'typing 4 gives 4, not 124');
  await waitFor(async () => ascii(await textOf(s, tid('recurrence-total'))).includes('5'), { timeout: T, what: 'the series total of 5' });
  await snap(ctx, s, 'recurrence');
  await s.click(tid('booking-submit'));
  await s.waitGone(tid('booking-dialog'), T);

  // Tomorrow's list: 08:30 and the series' first at 10:00, one patient file only.
  await s.click(tid('calendar-next'));
  const early = await dayCard(s, 'ليلى حداد');
  assert.match(ascii(early.time), /08:30/, `the booking reads 08:30: ${early.time}`);
  await snap(ctx, s, 'tomorrow');
  await s.click(tid('calendar-today'));

  // A patient created from the patients page; the visit dialog that follows records a follow-up today.
  await go(s, '/patients');
  await s.click(tid('patients-create'));
  await s.waitFor(tid('create-patient-dialog'), T);
  await s.type(tid('patient-fullName'), 'سامر يوسف');
  await s.type(tid('patient-yearOfBirth'), '1979');
  await s.click(tid('patient-submit'));
  await s.waitGone(tid('create-patient-dialog'), T);
  await s.waitFor(tid('visit-dialog'), T);
  assert.equal(await s.execute(`return document.querySelector('[data-testid="visit-followUp"]').dataset.empty ?? null;`), 'true', 'an empty follow-up reads empty');
  await snap(ctx, s, 'visit-after-new-patient');
  await s.type(tid('visit-doctorNotes'), 'مراجعة بعد الظهر');
  await setDate(s, tid('visit-followUp'), dateText(new Date()));
  await s.click(tid('visit-submit'));
  await s.waitGone(tid('visit-dialog'), T);
  await go(s, '/');
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="follow-up"]')].some((f) => f.innerText.includes('سامر يوسف'));`), {
    timeout: T,
    what: "today's follow-up on the dashboard",
  });
  await snap(ctx, s, 'dashboard-follow-up');

  // A walk-in for the registered patient, through the picker: no second file.
  await addWalkInFor(s, 'ليلى');
  await waitFor(() => s.execute(`return document.querySelector('[data-testid="walkin-entry"]')?.innerText.includes('ليلى حداد');`), { timeout: T, what: 'the walk-in in the queue' });
  assert.equal(ascii(await textOf(s, tid('walkin-number'))).trim(), '1');
  await snap(ctx, s, 'queue');

  // Edited from the day list (its payment): same number, same arrival; then completed from there.
  await s.click(tid('appointments-tab-scheduled'));
  const before = await dayCard(s, 'ليلى حداد');
  await s.click(`[data-appointment-id="${before.id}"] ${tid('day-edit')}`);
  await s.waitFor(tid('booking-dialog'), T);
  await s.type(tid('booking-amount'), '2500');
  await s.click(tid('booking-submit'));
  await s.waitGone(tid('booking-dialog'), T);
  const after = await dayCard(s, 'ليلى حداد');
  assert.equal(after.time, before.time, 'the walk-in keeps its arrival time');
  await s.click(`[data-appointment-id="${before.id}"] ${tid('day-complete')}`);
  await waitFor(() => s.execute(`return !document.querySelector('[data-appointment-id="${before.id}"] [data-testid="day-complete"]');`), { timeout: T, what: 'the walk-in completed' });
  await s.click(tid('appointments-tab-walkin'));
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="walkin-done-entry"]')].some((e) => e.innerText.includes('ليلى حداد'));`), {
    timeout: T,
    what: 'the queue shows the walk-in done',
  });
  assert.equal(await s.find(tid('walkin-entry')), null, 'no longer waiting in the queue');

  // One file for ليلى throughout.
  await go(s, '/patients');
  const files = await waitFor(
    () => s.execute(`const rows = [...document.querySelectorAll('[data-testid="patient-row"]')]; return rows.length ? rows.filter((r) => r.innerText.includes('ليلى حداد')).length : null;`),
    { timeout: T, what: 'the patients list' },
  );
  assert.equal(files, 1);

  // The same screens in English.
  await s.click(`header ${tid('language-toggle')}`);
  await waitFor(() => s.execute('return document.documentElement.lang === "en";'), { timeout: T, what: 'the English UI' });
  await go(s, '/');
  // The day's figures once read: the walk-in seen today, the follow-up with its patient's name.
  await waitFor(async () => ascii(await textOf(s, tid('stat-today-appointments-value'))).trim() === '1', { timeout: T, what: "today's one appointment" });
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="follow-up"]')].some((f) => f.innerText.includes('سامر يوسف'));`), {
    timeout: T,
    what: 'the follow-up in English',
  });
  await snap(ctx, s, 'dashboard-en');
  await go(s, '/appointments');
  await s.click(tid('new-appointment'));
  await s.waitFor(tid('booking-dialog'), T);
  await s.click(tid('booking-start'));
  await typeKeys(s, '1300');
  await s.click('#booking-notes');
  assert.equal(await s.execute(`return document.querySelector('[data-testid="booking-start"]').value;`), '13:00');
  await snap(ctx, s, 'booking-en');
}
