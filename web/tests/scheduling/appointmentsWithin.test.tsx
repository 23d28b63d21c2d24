// @vitest-environment jsdom
// A day's appointments taken from the calendar's wider read (useNamedAppointmentsWithin): the same
// appointments, order and names as the day's own read, following changes, for a day inside the
// wider window and for one outside it; with a doctor filter too.
import { cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, expect, it } from 'vitest';
import { CLOSED_DATABASE, DatabaseContext } from '../../src/lib/dbContext';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase } from '../../src/db';
import { useNamedAppointments, useNamedAppointmentsWithin } from '../../src/lib/appointments/hooks';
import { PASSWORD, memoryStorage, sampleDocs, samplePatient } from '../db/helpers';

const DAY = 86_400_000;
const WEEK = new Date(2026, 11, 14).getTime();
let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  cleanup();
  await db?.remove();
  db = null;
});

function appointment(id: string, patientId: string, doctorId: string, startTime: number) {
  return { ...sampleDocs().appointments, id, patientId, doctorId, startTime, endTime: startTime + 1_800_000 };
}

const shape = (r: { appointments: { id: string }[]; patientNames: ReadonlyMap<string, string>; loading: boolean }) => ({
  ids: r.appointments.map((a) => a.id),
  names: r.appointments.map((a) => r.patientNames.get((a as unknown as { patientId: string }).patientId)),
  loading: r.loading,
});

it.each([
  ['a day inside the window', 2, null],
  ['the window\'s last day', 6, null],
  ['a day outside the window', 9, null],
  ['a day inside, one doctor', 2, 'd2'],
] as const)('%s: the same as its own read, before and after a change', async (_label, dayNo, doctorId) => {
  db = await createClinicDatabase(PASSWORD, { name: `within${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  const database = db;
  await database.patients.bulkInsert([samplePatient('p1', { fullName: 'سارة خليل' }), samplePatient('p2', { fullName: 'Omar Haddad' })] as never);
  const day = WEEK + dayNo * DAY;
  // Around the day's edges, on two doctors, out of order.
  await database.appointments.bulkInsert(
    [
      appointment('late', 'p2', 'd1', day + DAY - 60_000),
      appointment('next', 'p1', 'd1', day + DAY),
      appointment('first', 'p1', 'd2', day),
      appointment('before', 'p2', 'd2', day - 60_000),
      appointment('noon', 'p2', 'd2', day + DAY / 2),
    ] as never,
  );
  const wrapper = ({ children }: { children?: ReactNode }) => (
    <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db: database, isOpen: true, isReady: true }}>{children}</DatabaseContext.Provider>
  );
  const { result } = renderHook(
    () => {
      const week = useNamedAppointments('mv-1', WEEK, WEEK + 7 * DAY, doctorId);
      return {
        taken: useNamedAppointmentsWithin(week, WEEK, WEEK + 7 * DAY, 'mv-1', day, day + DAY, doctorId),
        own: useNamedAppointments('mv-1', day, day + DAY, doctorId),
      };
    },
    { wrapper },
  );
  const deadline = { timeout: 5_000 };
  await waitFor(() => expect(result.current.taken.loading || result.current.own.loading).toBe(false), deadline);
  await waitFor(() => expect(shape(result.current.taken)).toEqual(shape(result.current.own)), deadline);
  expect(result.current.own.appointments.length).toBeGreaterThan(0);
  await database.appointments.insert(appointment('added', 'p1', 'd2', day + 3_600_000) as never);
  await waitFor(() => expect(result.current.own.appointments.map((a) => a.id)).toContain('added'), deadline);
  await waitFor(() => expect(shape(result.current.taken)).toEqual(shape(result.current.own)), deadline);
});
