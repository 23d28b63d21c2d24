// @vitest-environment jsdom
// The day's actions: a cancel offers its undo, and the undo puts the appointment back as it was; a
// walk-in is added for a patient already registered through the booking's own picker (no second
// file for the same person) and, when two doctors work that day, only once a doctor is chosen; the
// queue's arrival time and a new appointment's day follow the day shown.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { Toaster } from 'sonner';
import { describe, expect, it } from 'vitest';
import { DayAppointmentList } from '../../src/components/appointments/DayAppointmentList';
import { WalkInDialog, walkInArrival } from '../../src/components/walkin/WalkInDialog';
import type { AppointmentDoc, AppointmentTypeDoc, ClinicDatabase, DoctorDoc } from '../../src/db';
import { i18n } from '../../src/i18n';
import { newAppointmentDay } from '../../src/pages/AppointmentsPage';
import { sampleDocs, samplePatient } from '../db/helpers';
import { addDoctor, deadline, openClinicDb, renderWithDb, screenTestHooks, stored } from './harness';

screenTestHooks('en');

const DAY = new Date(2026, 11, 16).getTime(); // a Wednesday
const at = (d: number, h: number, m = 0) => new Date(2026, 11, d, h, m).getTime();

async function clinic(doctorCount = 1): Promise<{ db: ClinicDatabase; doctors: DoctorDoc[]; types: AppointmentTypeDoc[] }> {
  const db = await openClinicDb();
  for (let i = 1; i <= doctorCount; i++) {
    await addDoctor(db, `d${i}`, `د. ${i}`);
    // Both work on Wednesdays.
    await db.doctorSchedules.insert({ ...sampleDocs().doctorSchedules, id: `s${i}`, doctorId: `d${i}`, dayOfWeek: 3 } as never);
    await db.appointmentTypes.insert({ ...sampleDocs().appointmentTypes, id: `t${i}`, doctorId: `d${i}` } as never);
  }
  await db.patients.insert(samplePatient('p1', { fullName: 'سعاد خليل', searchTokens: 'سعاد خليل محمد' }) as never);
  const doctors = (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc).sort((a, b) => a.id.localeCompare(b.id));
  const types = (await db.appointmentTypes.find().exec()).map((d) => d.toJSON() as AppointmentTypeDoc).sort((a, b) => a.id.localeCompare(b.id));
  return { db, doctors, types };
}

describe('cancel from the day list', () => {
  it('cancels at once, and the undo it offers restores the status', async () => {
    const { db } = await clinic();
    const booked = { ...(sampleDocs().appointments as unknown as AppointmentDoc), id: 'a1', patientId: 'p1', doctorId: 'd1', startTime: at(16, 10), endTime: at(16, 10, 30), status: 'booked' as const };
    await db.appointments.insert(booked as never);
    renderWithDb(
      db,
      <>
        <Toaster />
        <DayAppointmentList appointments={[booked]} dayStart={DAY} loading={false} patientNames={new Map()} doctorNames={new Map()} types={[]} onEdit={() => undefined} />
      </>,
    );
    fireEvent.click(await screen.findByTestId('day-cancel'));
    await waitFor(async () => expect((await stored<AppointmentDoc>(db.appointments, 'a1'))?.status).toBe('cancelled'), deadline);
    const undo = await screen.findByRole('button', { name: i18n.t('appointment.undoCancel') }, deadline);
    fireEvent.click(undo);
    await waitFor(async () => expect((await stored<AppointmentDoc>(db.appointments, 'a1'))?.status).toBe('booked'), deadline);
  });
});

describe('new walk-in', () => {
  async function pickExisting(query: string) {
    fireEvent.change(await screen.findByTestId('booking-patient-search'), { target: { value: query } });
    fireEvent.click(await screen.findByTestId('booking-patient-option', {}, deadline));
    await waitFor(() => expect(screen.getByTestId('booking-patient-card').textContent).toContain('سعاد خليل'), deadline);
  }

  it('for a registered patient: found through the picker, queued, no new patient file', async () => {
    const { db, doctors, types } = await clinic();
    let closed = false;
    renderWithDb(db, <WalkInDialog day={localToday()} doctors={doctors} types={types} onClose={() => (closed = true)} />);
    await pickExisting('سعاد');
    fireEvent.click(screen.getByTestId('walkin-add'));
    await waitFor(() => expect(closed).toBe(true), deadline);
    const [walkIn] = (await db.appointments.find().exec()).map((a) => a.toJSON() as AppointmentDoc);
    expect(walkIn).toMatchObject({ patientId: 'p1', isWalkIn: true, walkinStatus: 'waiting', queuePosition: 1 });
    expect(await db.patients.count().exec()).toBe(1);
  });

  it('asks for the doctor when two work that day, and queues with the one chosen and his type', async () => {
    const { db, doctors, types } = await clinic(2);
    let closed = false;
    renderWithDb(db, <WalkInDialog day={DAY} doctors={doctors} types={types} onClose={() => (closed = true)} />);
    await pickExisting('3456');
    fireEvent.click(await screen.findByTestId('walkin-add'));
    await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain(i18n.t('validation.required')), deadline);
    expect(await db.appointments.count().exec()).toBe(0);

    fireEvent.change(await screen.findByTestId('walkin-doctor', {}, deadline), { target: { value: 'd2' } });
    fireEvent.click(screen.getByTestId('walkin-add'));
    await waitFor(() => expect(closed).toBe(true), deadline);
    const [walkIn] = (await db.appointments.find().exec()).map((a) => a.toJSON() as AppointmentDoc);
    expect(walkIn).toMatchObject({ doctorId: 'd2', appointmentTypeId: 't2' });
    // Added to another day's queue: that day, at the clock time of now.
    expect(new Date(walkIn.startTime).toDateString()).toBe(new Date(DAY).toDateString());
  });
});

function localToday(): number {
  const n = new Date();
  return new Date(n.getFullYear(), n.getMonth(), n.getDate()).getTime();
}

describe('days followed', () => {
  const now = at(16, 14, 35);
  it.each([
    ['today shown', at(14, 0), at(21, 0), at(16, 0)],
    ['another week shown', at(21, 0), at(28, 0), at(21, 0)],
    ['one other day shown', at(18, 0), at(19, 0), at(18, 0)],
  ])('a new appointment starts on the calendar day (%s)', (_, start, end, expected) => {
    expect(newAppointmentDay(start, end, now)).toBe(expected);
  });

  it.each([
    ['today', at(16, 0), now],
    ['another day', at(18, 0), at(18, 14, 35)],
  ])("a walk-in added to %s's queue arrives then", (_, day, expected) => {
    expect(walkInArrival(day, now)).toBe(expected);
  });
});

describe('the day card', () => {
  it('names a default type in the UI language, and its range follows the page with each time isolated', async () => {
    const { db } = await clinic();
    const followUp = { ...(sampleDocs().appointmentTypes as unknown as AppointmentTypeDoc), id: 'tf', doctorId: 'd1', name: 'متابعة' };
    const booked = { ...(sampleDocs().appointments as unknown as AppointmentDoc), id: 'a2', patientId: 'p1', doctorId: 'd1', appointmentTypeId: 'tf', startTime: at(16, 9), endTime: at(16, 9, 15), status: 'booked' as const };
    renderWithDb(db, <DayAppointmentList appointments={[booked]} dayStart={DAY} loading={false} patientNames={new Map()} doctorNames={new Map()} types={[followUp]} onEdit={() => undefined} />);
    const card = await screen.findByTestId('day-card-time', {}, deadline);
    expect(card.parentElement?.textContent).toContain('Follow-up');
    // A left-to-right range would put the start on the left in Arabic, against the calendar beside it.
    expect(card.getAttribute('dir')).toBeNull();
    const times = [...card.querySelectorAll('bdi')];
    expect(times.map((b) => [b.getAttribute('dir'), b.textContent])).toEqual([
      ['ltr', '09:00'],
      ['ltr', '09:15'],
    ]);
  });
});
