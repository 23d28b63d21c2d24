// @vitest-environment jsdom
// The dashboard's free slots count only what is still ahead: the sessions' minutes from now on,
// less the appointments still to come (booked from this minute on, walk-ins still waiting); after
// the day's last session nothing is offered.
import { screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppointmentDoc, DoctorDoc, DoctorScheduleDoc } from '../../src/db';
import { bookedAhead, slotsToday, todayWindow } from '../../src/lib/dashboard/stats';
import { WalkInAvailabilityCard } from '../../src/pages/DashboardPage';
import { sampleDocs } from '../db/helpers';
import { addDoctor, deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');
afterEach(() => vi.useRealTimers());

const DAY = new Date(2026, 11, 16); // a Wednesday
const at = (h: number, m = 0) => new Date(2026, 11, 16, h, m).getTime();
const SESSIONS = [
  { startTime: '09:00', endTime: '13:00', sessionName: 'صباحية' },
  { startTime: '17:00', endTime: '21:00', sessionName: 'مسائية' },
];
const row = { ...sampleDocs().doctorSchedules, id: 's3', doctorId: 'd1', dayOfWeek: 3, sessions: SESSIONS } as unknown as DoctorScheduleDoc;
const doctor = { id: 'd1', fullName: 'د. سامر' } as DoctorDoc;

describe('slots still ahead', () => {
  it.each([
    ['before the day', 0, 16],
    ['at 09:10', 9 * 60 + 10, 15],
    ['between the sessions', 14 * 60, 8],
    ['in the last half hour', 20 * 60 + 45, 0],
    ['after the last session', 21 * 60 + 5, 0],
  ])('%s: %i', (_, nowMinutes, ahead) => {
    const [w] = slotsToday([doctor], [row], 3, 30, nowMinutes);
    expect([w.totalSlots, w.slotsAhead]).toEqual([16, ahead]);
  });

  it('appointments still to come: booked from this minute on, walk-ins still waiting or called', () => {
    const a = (id: string, startTime: number, extra: Partial<AppointmentDoc> = {}) =>
      ({ ...(sampleDocs().appointments as unknown as AppointmentDoc), id, doctorId: 'd1', startTime, status: 'booked', isWalkIn: false, ...extra }) as AppointmentDoc;
    const day = [
      a('past', at(9)),
      a('now', at(10, 30)),
      a('later', at(18)),
      a('cancelled', at(18, 30), { status: 'cancelled' }),
      a('waiting', at(8), { isWalkIn: true, status: 'checked_in', walkinStatus: 'waiting' }),
      a('seen', at(8), { isWalkIn: true, status: 'completed', walkinStatus: 'completed' }),
    ];
    expect(bookedAhead(day, at(10, 30) + 20_000).get('d1')).toBe(3);
  });
});

describe('the dashboard card', () => {
  it.each([
    ['in the morning', at(8), '16'],
    ['after the last session', at(21, 30), '0'],
  ])('%s offers %s slots', async (_, now, shown) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    const db = await openClinicDb();
    await addDoctor(db);
    await db.doctorSchedules.insert(row as never);
    const doctors = (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc);
    renderWithDb(
      db,
      <MemoryRouter>
        <WalkInAvailabilityCard today={todayWindow()} appointments={[]} doctors={doctors} loading={false} />
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getByTestId('slots-total-available').textContent).toBe(shown), deadline);
    expect(new Date(now).toDateString()).toBe(DAY.toDateString());
  });
});
