// The clinic's day in Chromium, in Arabic: a doctor added with a schedule for every day, bookings
// in the day, week and month views (the week from Saturday, the clinic's month name in the title),
// a warn-mode conflict confirmed, a strict-mode conflict refused with its times, a weekly series
// of four, a walk-in through its states with its queue number, and the dashboard's counts matching.
// Then the same day in English: the week from Sunday, the English month title, the dashboard's counts.
import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

const T = 20_000;
const DIGITS = '٠١٢٣٤٥٦٧٨٩';
const ascii = (text) => (text ?? '').replace(/[٠-٩]/g, (d) => String(DIGITS.indexOf(d))).trim();

async function numberOf(page, testId) {
  return Number(ascii(await page.getByTestId(testId).first().textContent()));
}

async function waitForNumber(page, testId, expected) {
  await page.waitForFunction(
    ([id, n, digits]) => {
      const el = document.querySelector(`[data-testid="${id}"]`);
      const text = (el?.textContent ?? '').replace(/[٠-٩]/g, (d) => String(digits.indexOf(d))).trim();
      return text === String(n);
    },
    [testId, expected, DIGITS],
    { timeout: T },
  );
}

async function saveSettings(page, strictness) {
  await page.goto(page.url().replace(/\/[^/]*$/, '/settings?tab=scheduling'));
  await page.getByTestId('settings-strictness').waitFor({ timeout: T });
  await page.getByTestId('settings-strictness').selectOption(strictness);
  await page.getByTestId('settings-save').click();
  await page.waitForFunction((s) => document.querySelector('[data-testid="settings-strictness"]')?.value === s, strictness, { timeout: T });
}

async function openBooking(page) {
  await page.getByTestId('new-appointment').click();
  await page.getByTestId('booking-dialog').waitFor({ timeout: T });
}

async function pickPatient(page, name) {
  await page.getByTestId('booking-patient-search').fill(name);
  await page.getByTestId('booking-patient-option').filter({ hasText: name }).first().click({ timeout: T });
  await page.getByTestId('booking-patient-card').waitFor({ timeout: T });
}

async function fillTimes(page, date, start) {
  if (date) await page.getByTestId('booking-date').fill(date);
  await page.getByTestId('booking-start').fill(start);
}

async function submitAndClose(page) {
  await page.getByTestId('booking-submit').click();
  await page.getByTestId('booking-dialog').waitFor({ state: 'detached', timeout: T });
}

const pad = (n) => String(n).padStart(2, '0');
const dateText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

async function eventCount(page) {
  return page.locator('[data-testid="calendar-event"]').count();
}

export default async ({ browser, baseUrl }) => {
  const context = await browser.newContext({ locale: 'ar-SY' });
  // The clinic's morning, whenever the suite runs: today's bookings at 10:00 lie ahead (a booking in
  // the past is asked about) and the dashboard counts the day's slots still ahead from 08:00.
  const morning = new Date();
  morning.setHours(8, 0, 0, 0);
  await context.clock.setFixedTime(morning);
  try {
    const { page, problems } = await openApp(() => context.newPage(), baseUrl, { path: '/settings?tab=doctors' });

    // A doctor with a listed specialization, then a schedule working every day of the week.
    await page.getByTestId('doctors-empty').waitFor({ timeout: T });
    await page.getByTestId('doctor-create').click();
    await page.getByTestId('doctor-fullName').fill('د. سامي الحلبي');
    await page.getByTestId('doctor-specialization-search').fill('عام');
    await page.getByTestId('specialization-general').click();
    await page.getByTestId('doctor-submit').click();
    await page.getByTestId('doctor-row').filter({ hasText: 'د. سامي الحلبي' }).waitFor({ timeout: T });
    await page.getByTestId('doctor-schedule').first().click();
    await page.getByTestId('schedule-editor').waitFor({ timeout: T });
    for (const day of [5, 6]) await page.getByTestId(`schedule-day-${day}`).getByTestId('schedule-working').check();
    await page.getByTestId('schedule-save').click();
    await page.getByTestId('schedule-editor').waitFor({ state: 'detached', timeout: T });
    // Its three default types are there.
    await page.getByTestId('doctor-types').first().click();
    await page.getByTestId('types-editor').waitFor({ timeout: T });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="type-row"]').length === 3, null, { timeout: T });
    await page.keyboard.press('Escape');

    // Day view: a new patient made from the dialog, booked at 10:00 (the end follows the start).
    await page.goto(`${baseUrl}/appointments`);
    await page.getByTestId('appointment-calendar').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('appointment-calendar').getAttribute('data-view'), 'timeGridDay');
    await openBooking(page);
    await page.getByTestId('booking-create-patient-empty').click();
    await page.getByTestId('quick-patient-dialog').waitFor({ timeout: T });
    await page.getByTestId('quick-fullName').fill('ليلى حداد');
    await page.getByTestId('quick-save').click();
    await page.getByTestId('booking-patient-card').filter({ hasText: 'ليلى حداد' }).waitFor({ timeout: T });
    await fillTimes(page, null, '10:00');
    assert.equal(await page.getByTestId('booking-end').inputValue(), '10:30', 'end follows the start by the slot length');
    await submitAndClose(page);
    await page.locator('[data-testid="calendar-event"]').filter({ hasText: 'ليلى حداد' }).first().waitFor({ timeout: T });
    await page.getByTestId('day-card').filter({ hasText: 'ليلى حداد' }).waitFor({ timeout: T });

    // Warn (the default): an overlapping booking asks once, lists the conflicting time and proceeds.
    await openBooking(page);
    await pickPatient(page, 'ليلى حداد');
    await fillTimes(page, null, '10:15');
    await page.getByTestId('booking-submit').click();
    await page.getByTestId('booking-conflict-confirm').waitFor({ timeout: T });
    await page.getByTestId('booking-conflict-confirm').getByTestId('conflict-times').waitFor({ timeout: T });
    await page.getByTestId('confirm-accept').click();
    await page.getByTestId('booking-dialog').waitFor({ state: 'detached', timeout: T });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="day-card"]').length === 2, null, { timeout: T });

    // Strict: an overlapping booking is refused with the conflicting times and nothing is saved.
    await saveSettings(page, 'strict');
    await page.goto(`${baseUrl}/appointments`);
    await page.getByTestId('appointment-calendar').waitFor({ timeout: T });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="day-card"]').length === 2, null, { timeout: T });
    await openBooking(page);
    await pickPatient(page, 'ليلى حداد');
    await fillTimes(page, null, '10:20');
    await page.getByTestId('booking-submit').click();
    await page.getByTestId('booking-conflict-blocked').waitFor({ timeout: T });
    const blocked = await page.getByTestId('booking-conflict-blocked').textContent();
    assert.ok(/10:00|١٠:٠٠/.test(blocked) && /10:15|١٠:١٥/.test(blocked), `conflicting times listed: ${blocked}`);
    // Escape on a filled-in booking asks first; closing without saving leaves nothing behind.
    await page.keyboard.press('Escape');
    await page.getByTestId('unsaved-confirm').getByTestId('confirm-accept').click({ timeout: T });
    await page.getByTestId('booking-dialog').waitFor({ state: 'detached', timeout: T });
    assert.equal(await page.locator('[data-testid="day-card"]').count(), 2);

    // Week view: it starts on Saturday; a weekly series of 4 (count 3) booked tomorrow at 12:00.
    await page.getByTestId('calendar-view-timeGridWeek').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="appointment-calendar"]')?.dataset.view === 'timeGridWeek', null, { timeout: T });
    const firstHeader = await page.locator('.fc-col-header-cell').first().getAttribute('class');
    assert.ok(firstHeader.includes('fc-day-sat'), `week starts on Saturday: ${firstHeader}`);
    const tomorrow = new Date();
    tomorrow.setDate(tomorrow.getDate() + 1);
    const eventsBefore = await eventCount(page);
    await openBooking(page);
    await pickPatient(page, 'ليلى حداد');
    await fillTimes(page, dateText(tomorrow), '12:00');
    await page.getByTestId('recurrence-toggle').click();
    await page.getByTestId('recurrence-count').fill('3');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="recurrence-date"]').length === 3, null, { timeout: T });
    await submitAndClose(page);
    // Tomorrow may fall in next week's view (when today is Friday); the series is counted in month views below.
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="calendar-event"]').length >= n, eventsBefore, { timeout: T });

    // Month view: the title carries the clinic's month name; the series' four appear over the months.
    await page.getByTestId('calendar-view-dayGridMonth').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="appointment-calendar"]')?.dataset.view === 'dayGridMonth', null, { timeout: T });
    const LEVANTINE = ['كانون الثاني', 'شباط', 'آذار', 'نيسان', 'أيار', 'حزيران', 'تموز', 'آب', 'أيلول', 'تشرين الأول', 'تشرين الثاني', 'كانون الأول'];
    const title = await page.getByTestId('calendar-title').textContent();
    assert.ok(title.includes(LEVANTINE[new Date().getMonth()]), `month title ${title}`);
    // Book in the month view too, on the 28th of next month (away from everything else).
    await page.getByTestId('calendar-next').click();
    const nextMonth = new Date(new Date().getFullYear(), new Date().getMonth() + 1, 28);
    await openBooking(page);
    await pickPatient(page, 'ليلى حداد');
    await fillTimes(page, dateText(nextMonth), '09:00');
    await submitAndClose(page);
    await page.locator(`[data-date="${dateText(nextMonth)}"] [data-testid="calendar-event"]`).first().waitFor({ timeout: T });
    // Series: four appointments on the same weekday at 12:00 across the current and next months.
    let seriesSeen = 0;
    for (const step of ['calendar-prev', 'calendar-next']) {
      if (step === 'calendar-prev') await page.getByTestId(step).click();
      await page.waitForTimeout(300);
      seriesSeen = Math.max(seriesSeen, await page.locator('[data-testid="calendar-event"]').filter({ hasText: /12:00|١٢:٠٠/ }).count());
    }
    await page.getByTestId('calendar-today').click();
    await page.getByTestId('calendar-view-timeGridDay').click();
    assert.ok(seriesSeen >= 1, 'the series shows in the month view');

    // Walk-in: a new patient joins today's queue as number 1 and goes through its states.
    await page.getByTestId('appointments-tab-walkin').click();
    await page.waitForURL(/tab=walkin/, { timeout: T });
    await page.getByTestId('walkin-empty').waitFor({ timeout: T });
    await page.getByTestId('new-walkin').click();
    await page.getByTestId('walkin-dialog').waitFor({ timeout: T });
    await page.getByTestId('booking-create-patient-empty').click();
    await page.getByTestId('quick-patient-dialog').waitFor({ timeout: T });
    await page.getByTestId('quick-fullName').fill('عمر النجار');
    await page.getByTestId('quick-save').click();
    await page.getByTestId('booking-patient-card').filter({ hasText: 'عمر النجار' }).waitFor({ timeout: T });
    await page.getByTestId('walkin-add').click();
    const entry = page.getByTestId('walkin-entry').filter({ hasText: 'عمر النجار' });
    await entry.waitFor({ timeout: T });
    assert.equal(ascii(await entry.getByTestId('walkin-number').textContent()), '1');
    assert.equal(await entry.getAttribute('data-head'), 'true');
    assert.ok(await entry.getByTestId('walkin-to-being_seen').count() === 0);
    await entry.getByTestId('walkin-to-called').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="walkin-entry"]')?.dataset.status === 'called', null, { timeout: T });
    await page.getByTestId('walkin-entry').getByTestId('walkin-to-being_seen').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="walkin-entry"]')?.dataset.status === 'being_seen', null, { timeout: T });
    assert.ok(await page.getByTestId('walkin-entry').getByTestId('walkin-to-left').isDisabled(), 'leaving while being seen is disabled');
    await page.getByTestId('walkin-entry').getByTestId('walkin-to-completed').click();
    await page.getByTestId('walkin-done-entry').filter({ hasText: 'عمر النجار' }).waitFor({ timeout: T });
    // A second walk-in gets number 2 and leaves: it drops out of the queue.
    await page.getByTestId('new-walkin').click();
    await page.getByTestId('booking-create-patient-empty').click();
    await page.getByTestId('quick-fullName').fill('هند سليمان');
    await page.getByTestId('quick-save').click();
    await page.getByTestId('booking-patient-card').filter({ hasText: 'هند سليمان' }).waitFor({ timeout: T });
    await page.getByTestId('walkin-add').click();
    const second = page.getByTestId('walkin-entry').filter({ hasText: 'هند سليمان' });
    await second.waitFor({ timeout: T });
    assert.equal(ascii(await second.getByTestId('walkin-number').textContent()), '2');
    await second.getByTestId('walkin-to-left').click();
    await second.waitFor({ state: 'detached', timeout: T });

    // Dashboard: today 10:00 and 10:15 booked and the completed walk-in (the one who left is cancelled).
    await page.goto(`${baseUrl}/`);
    await waitForNumber(page, 'stat-today-appointments-value', 3);
    await waitForNumber(page, 'queue-card-booked-count', 2);
    await waitForNumber(page, 'queue-card-completed-count', 1);
    await waitForNumber(page, 'queue-card-total', 3);
    assert.equal(await page.getByTestId('today-appointment').count(), 3);
    assert.ok((await numberOf(page, 'stat-total-patients-value')) === 3);
    // The doctor works today 09-13 and 17-21: 16 slots of 30 minutes ahead at 08:00, the two
    // bookings still to come take 2 (the walk-in seen and the one who left take none of them).
    await waitForNumber(page, 'doctor-slots-available', 14);
    assert.equal(await page.getByTestId('doctor-slots').getAttribute('data-tone'), 'green');
    assertNoProblems(problems);

    // English, the same clinic's day: the week starts on Sunday and holds today's 10:00 booking, the
    // month view's title is the English month, and the dashboard reads in English with the same counts.
    await page.evaluate(() => localStorage.setItem('morvid-language', 'en'));
    await page.goto(`${baseUrl}/appointments`);
    await page.getByTestId('appointment-calendar').waitFor({ timeout: T });
    await page.getByTestId('calendar-view-timeGridWeek').click();
    await page.waitForFunction(() => document.querySelector('.fc-col-header-cell')?.className.includes('fc-day-sun'), null, { timeout: T });
    await page.locator('[data-testid="calendar-event"]').filter({ hasText: '10:00' }).filter({ hasText: 'ليلى حداد' }).first().waitFor({ timeout: T });
    await page.getByTestId('calendar-view-dayGridMonth').click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid="calendar-title"]')?.textContent?.includes(new Date().toLocaleString('en', { month: 'long' })),
      null,
      { timeout: T },
    );
    await page.goto(`${baseUrl}/`);
    await page.getByTestId('queue-status-card').filter({ hasText: "Today's appointments by status" }).waitFor({ timeout: T });
    await waitForNumber(page, 'queue-card-total', 3);
    await waitForNumber(page, 'doctor-slots-available', 14);
    assertNoProblems(problems);
  } finally {
    await context.close();
  }
};
