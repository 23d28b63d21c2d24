// @vitest-environment jsdom
// Walk-ins stay in step on every screen: completed or no-show from the day list moves the walk-in
// status too; a move made on a screen that had not yet heard of another computer's move is
// refused rather than written over it; editing a walk-in keeps its arrival time and number; ticking
// walk-in on a booked appointment gives it its day's next number.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BookingDialog } from '../../src/components/appointments/BookingDialog';
import { DayAppointmentList } from '../../src/components/appointments/DayAppointmentList';
import type { AppointmentDoc, AppointmentStatus, ClinicDatabase, DoctorDoc, WalkinStatus } from '../../src/db';
import { buildQueue, updateWalkinStatus } from '../../src/lib/walkin/walkin';
import { sampleDocs, samplePatient } from '../db/helpers';
import { addDoctor, deadline, openClinicDb, renderWithDb, screenTestHooks, stored } from './harness';

const DAY = new Date(2026, 11, 16).getTime();
const at = (h: number, m = 0) => new Date(2026, 11, 16, h, m).getTime();

screenTestHooks('en');

function walkIn(id: string, extra: Partial<AppointmentDoc> = {}): AppointmentDoc {
  return {
    ...(sampleDocs().appointments as unknown as AppointmentDoc),
    id,
    patientId: 'p1',
    doctorId: 'd1',
    startTime: at(9, 12),
    endTime: null,
    duration: null,
    schedulingMode: 'queue',
    status: 'checked_in',
    walkinStatus: 'waiting',
    isWalkIn: true,
    queuePosition: 1,
    paymentAmount: null,
    ...extra,
  };
}

async function setUp(...appointments: AppointmentDoc[]): Promise<{ db: ClinicDatabase; doctors: DoctorDoc[] }> {
  const db = await openClinicDb();
  await addDoctor(db);
  await db.patients.insert(samplePatient('p1', { fullName: 'سعاد' }) as never);
  for (const a of appointments) await db.appointments.insert(a as never);
  return { db, doctors: (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc) };
}

describe('day list actions on a walk-in', () => {
  it.each([
    ['day-complete', 'completed', 'completed'],
    ['day-no-show', 'no_show', 'left'],
  ] as [string, AppointmentStatus, WalkinStatus][])('%s sets status %s and walk-in status %s', async (button, status, walkinStatus) => {
    const { db } = await setUp(walkIn('w1', { walkinStatus: 'being_seen' }));
    renderWithDb(db, <DayAppointmentList appointments={[walkIn('w1', { walkinStatus: 'being_seen' })]} dayStart={DAY} loading={false} patientNames={new Map()} doctorNames={new Map()} types={[]} onEdit={() => undefined} />);
    fireEvent.click(await screen.findByTestId(button));
    await waitFor(async () => expect(await stored(db.appointments, 'w1')).toMatchObject({ status, walkinStatus }), deadline);
    // The queue then shows it among the finished ones (or not at all once cancelled), never waiting.
    const queue = buildQueue([(await stored<AppointmentDoc>(db.appointments, 'w1'))!], DAY, new Map());
    expect(queue.every((e) => e.walkinStatus === 'completed' || e.walkinStatus === 'left')).toBe(true);
  });
});

describe('a walk-in moved on another computer first', () => {
  it.each([
    ['left there, "called" here', 'left', 'cancelled', 'waiting', 'called'],
    ['called there, "left" here from waiting', 'called', 'checked_in', 'waiting', 'left'],
  ] as [string, WalkinStatus, AppointmentStatus, WalkinStatus, WalkinStatus][])('%s: refused, the stored move stays', async (_name, storedWalkin, storedStatus, shown, target) => {
    const { db } = await setUp(walkIn('w1', { walkinStatus: storedWalkin, status: storedStatus }));
    const pageCopy = walkIn('w1', { walkinStatus: shown, status: 'checked_in' });
    expect(await updateWalkinStatus(db, { doc: pageCopy, oldStatus: shown, newStatus: target })).toBe(false);
    expect(await stored(db.appointments, 'w1')).toMatchObject({ walkinStatus: storedWalkin, status: storedStatus });
  });
});

describe('editing a walk-in in the booking dialog', () => {
  it('a payment edit keeps its arrival time and queue number', async () => {
    const w = walkIn('w1', { queuePosition: 3 });
    const { db, doctors } = await setUp(w);
    renderWithDb(db, <BookingDialog editing={w} prefill={null} doctors={doctors} onClose={() => undefined} />);
    fireEvent.change(await screen.findByTestId('booking-amount'), { target: { value: '5000' } });
    fireEvent.click(screen.getByTestId('booking-submit'));
    await waitFor(async () => expect((await stored<AppointmentDoc>(db.appointments, 'w1'))?.paymentAmount).toBe(5000), deadline);
    expect(await stored(db.appointments, 'w1')).toMatchObject({ startTime: at(9, 12), queuePosition: 3, walkinStatus: 'waiting', status: 'checked_in' });
  });

  it('ticking walk-in on a booked appointment puts it in its day\'s queue with the next number, at its time', async () => {
    const booked = walkIn('a1', { isWalkIn: false, walkinStatus: null, queuePosition: null, status: 'booked', startTime: at(10), endTime: at(10, 30), duration: 30, schedulingMode: 'slot' });
    const { db, doctors } = await setUp(walkIn('w1', { queuePosition: 1 }), walkIn('w2', { queuePosition: 2, startTime: at(9, 40) }), booked);
    renderWithDb(db, <BookingDialog editing={booked} prefill={null} doctors={doctors} onClose={() => undefined} />);
    fireEvent.click(await screen.findByTestId('booking-walkin'));
    fireEvent.click(screen.getByTestId('booking-submit'));
    await waitFor(async () => expect((await stored<AppointmentDoc>(db.appointments, 'a1'))?.isWalkIn).toBe(true), deadline);
    expect(await stored(db.appointments, 'a1')).toMatchObject({ startTime: at(10), queuePosition: 3, walkinStatus: 'waiting', status: 'checked_in', endTime: null });
  });
});
