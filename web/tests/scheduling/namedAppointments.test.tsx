// @vitest-environment jsdom
// Live appointments handed on with their names (useNamedAppointments): shown once the names are
// read, names read again only when the set of ids changes, and a result whose names arrive after a
// newer result's is dropped rather than drawn over it.
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLOSED_DATABASE, DatabaseContext } from '../../src/lib/dbContext';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase } from '../../src/db';
import { useNamedAppointments } from '../../src/lib/appointments/hooks';
import { PASSWORD, memoryStorage, sampleDocs, samplePatient } from '../db/helpers';

// Each names read can be held until the test lets it finish.
const held: { ids: readonly string[]; release: () => void; done: Promise<unknown> }[] = [];
let holding = false;
vi.mock('../../src/db/fieldsById', async (original) => {
  const real = (await original()) as typeof import('../../src/db/fieldsById');
  return {
    findFieldsByIds: (...args: Parameters<typeof real.findFieldsByIds>) => {
      if (!holding || args[0].name !== 'patients') return real.findFieldsByIds(...args);
      let release = () => undefined as void;
      const gate = new Promise<void>((resolve) => (release = resolve));
      const done = gate.then(() => real.findFieldsByIds(...args));
      held.push({ ids: args[1], release, done });
      return done;
    },
  };
});

const T = new Date(2026, 11, 16, 9, 0).getTime();
let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  cleanup();
  holding = false;
  held.length = 0;
  await db?.remove();
  db = null;
});

async function open(): Promise<ClinicDatabase> {
  db = await createClinicDatabase(PASSWORD, { name: `named${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await db.patients.bulkInsert([samplePatient('p1', { fullName: 'سارة خليل' }), samplePatient('p2', { fullName: 'Omar Haddad' })] as never);
  await db.doctors.insert({ ...sampleDocs().doctors, id: 'd1', fullName: 'د. سامر' } as never);
  return db;
}

function appointment(id: string, patientId: string, startTime: number) {
  return { ...sampleDocs().appointments, id, patientId, doctorId: 'd1', startTime, endTime: startTime + 1_800_000 };
}

function mount(database: ClinicDatabase) {
  const wrapper = ({ children }: { children?: ReactNode }) => (
    <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db: database, isOpen: true, isReady: true }}>{children}</DatabaseContext.Provider>
  );
  return renderHook(() => useNamedAppointments('mv-1', T - 3_600_000, T + 86_400_000), { wrapper });
}

const deadline = { timeout: 5_000 };

describe('useNamedAppointments', () => {
  it('shows a result with its names, and reads names again only for a new set of ids', async () => {
    const database = await open();
    await database.appointments.insert(appointment('a1', 'p1', T) as never);
    const { result } = mount(database);
    await waitFor(() => expect(result.current.loading).toBe(false), deadline);
    expect(result.current.appointments.map((a) => a.id)).toEqual(['a1']);
    expect(result.current.patientNames.get('p1')).toBe('سارة خليل');
    expect(result.current.doctorNames.get('d1')).toBe('د. سامر');

    // A change of status keeps the same ids: shown at once with the names in hand.
    holding = true;
    await (await database.appointments.findOne('a1').exec())!.incrementalPatch({ status: 'checked_in' });
    await waitFor(() => expect(result.current.appointments[0]?.status).toBe('checked_in'), deadline);
    expect(held).toHaveLength(0);

    // A new patient in the window: drawn only once the new names are read.
    await database.appointments.insert(appointment('a2', 'p2', T + 3_600_000) as never);
    await waitFor(() => expect(held).toHaveLength(1), deadline);
    expect(result.current.appointments.map((a) => a.id)).toEqual(['a1']);
    held[0].release();
    await waitFor(() => expect(result.current.appointments.map((a) => a.id)).toEqual(['a1', 'a2']), deadline);
    expect(result.current.patientNames.get('p2')).toBe('Omar Haddad');
  });

  it('drops a result whose names arrive after a newer result is shown', async () => {
    const database = await open();
    await database.appointments.insert(appointment('a1', 'p1', T) as never);
    const { result } = mount(database);
    await waitFor(() => expect(result.current.loading).toBe(false), deadline);

    holding = true;
    // Newer result first: p2 joins (names held), then leaves again (the ids in hand: shown at once).
    await database.appointments.insert(appointment('a2', 'p2', T + 3_600_000) as never);
    await waitFor(() => expect(held).toHaveLength(1), deadline);
    await (await database.appointments.findOne('a2').exec())!.incrementalPatch({ startTime: T + 3 * 86_400_000 });
    await waitFor(() => expect(result.current.appointments[0]?.id).toBe('a1'), deadline);
    // The held names finish and every update they cause is drawn; what is shown stays the newer result.
    await act(async () => {
      held[0].release();
      await held[0].done;
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(result.current.appointments.map((a) => a.id)).toEqual(['a1']);
  });
});
