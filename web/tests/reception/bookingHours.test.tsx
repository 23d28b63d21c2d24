// @vitest-environment jsdom
// A booking in the past, on the doctor's day off or outside his sessions is asked about once
// before it is saved (refused under "strict", saved without a word under "none"), like an
// overlap; an edit that keeps its time is not asked about, nor is a doctor without a schedule.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BookingDialog } from '../../src/components/appointments/BookingDialog';
import type { AppointmentDoc, ClinicDatabase, ConflictStrictness, DoctorDoc } from '../../src/db';
import { initialBookingForm, type BookingForm } from '../../src/lib/appointments/booking';
import { bookingHoursIssues, type HoursIssue } from '../../src/lib/appointments/bookingHours';
import { saveClinicSettings } from '../../src/lib/schedule/clinicSettings';
import { sampleDocs, samplePatient } from '../db/helpers';
import { addDoctor, CLINIC, deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');

// A Wednesday a year ahead of any clock the suite runs on; the doctor works Wednesdays 09-13 and 17-21.
const YEAR = new Date().getFullYear() + 1;
const WEDNESDAY = (() => {
  const d = new Date(YEAR, 11, 1);
  while (d.getDay() !== 3) d.setDate(d.getDate() + 1);
  return d.getDate();
})();
const at = (h: number, m = 0, day = WEDNESDAY) => new Date(YEAR, 11, day, h, m).getTime();

async function clinic(withSchedule = true): Promise<{ db: ClinicDatabase; doctors: DoctorDoc[] }> {
  const db = await openClinicDb();
  await addDoctor(db);
  await db.patients.insert(samplePatient('p1') as never);
  if (withSchedule) {
    await db.doctorSchedules.insert({
      ...sampleDocs().doctorSchedules,
      id: 's3',
      dayOfWeek: 3,
      sessions: [
        { startTime: '09:00', endTime: '13:00', sessionName: 'صباحية' },
        { startTime: '17:00', endTime: '21:00', sessionName: 'مسائية' },
      ],
    } as never);
  }
  return { db, doctors: (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc) };
}

function form(start: number, end: number, extra: Partial<BookingForm> = {}): BookingForm {
  return { ...initialBookingForm(null, { patientId: 'p1', start, end }, [{ id: 'd1' } as DoctorDoc]), ...extra };
}

describe('the hours of a booking', () => {
  const now = at(9, 30, WEDNESDAY);
  it.each([
    ['inside the morning session', at(10), at(10, 30), []],
    ['across the sessions', at(12, 45), at(13, 15), ['outsideSessions']],
    ['between the sessions', at(14), at(14, 30), ['outsideSessions']],
    ['the minute under way', at(9, 30), at(10), []],
    ['in the past and inside', at(9), at(9, 30), ['past']],
    ['on the day off (Thursday)', at(10, 0, WEDNESDAY + 1), at(10, 30, WEDNESDAY + 1), ['dayOff']],
    ['in the past, on the day off', at(10, 0, WEDNESDAY - 1), at(10, 30, WEDNESDAY - 1), ['past', 'dayOff']],
  ] as [string, number, number, HoursIssue[]][])('%s: %j', async (_, start, end, issues) => {
    const { db } = await clinic();
    expect(await bookingHoursIssues(db, form(start, end), null, now)).toEqual(issues);
  });

  it('an edit keeping its time is not asked about, moved it is', async () => {
    const { db } = await clinic();
    const stored = { ...(sampleDocs().appointments as unknown as AppointmentDoc), id: 'a1', doctorId: 'd1', startTime: at(8), endTime: at(8, 30) };
    const edit = initialBookingForm(stored, null, [{ id: 'd1' } as DoctorDoc]);
    expect(await bookingHoursIssues(db, edit, stored, now)).toEqual([]);
    expect(await bookingHoursIssues(db, { ...edit, startTime: '14:00', endTime: '14:30' }, stored, now)).toEqual(['outsideSessions']);
  });

  it('a doctor with no schedule set up has no hours to be outside of', async () => {
    const { db } = await clinic(false);
    expect(await bookingHoursIssues(db, form(at(14), at(14, 30)), null, now)).toEqual([]);
  });
});

describe('the booking dialog asks about the hours', () => {
  async function book(strictness: ConflictStrictness) {
    const { db, doctors } = await clinic();
    await saveClinicSettings(db, CLINIC, { conflictStrictness: strictness });
    let closed = false;
    renderWithDb(db, <BookingDialog editing={null} prefill={{ patientId: 'p1', start: at(14), end: at(14, 30) }} doctors={doctors} onClose={() => (closed = true)} />);
    await screen.findByTestId('booking-patient-card', {}, deadline);
    fireEvent.click(screen.getByTestId('booking-submit'));
    return { db, closed: () => closed };
  }

  it('warn: asks once, and books on "book anyway"', async () => {
    const { db, closed } = await book('warn');
    const ask = await screen.findByTestId('booking-conflict-confirm', {}, deadline);
    expect(ask.textContent).toContain("This time is outside the doctor's sessions that day.");
    expect(await db.appointments.count().exec()).toBe(0);
    fireEvent.click(screen.getByTestId('confirm-accept'));
    await waitFor(() => expect(closed()).toBe(true), deadline);
    expect(await db.appointments.count().exec()).toBe(1);
  });

  it('strict: refused with the reason, nothing saved', async () => {
    const { db } = await book('strict');
    const refused = await screen.findByTestId('booking-conflict-blocked', {}, deadline);
    expect(refused.querySelector('[data-testid="booking-hours-outsideSessions"]')).not.toBeNull();
    expect(await db.appointments.count().exec()).toBe(0);
  });

  it('none: saved without a word', async () => {
    const { db, closed } = await book('none');
    await waitFor(() => expect(closed()).toBe(true), deadline);
    expect(await db.appointments.count().exec()).toBe(1);
  });
});
