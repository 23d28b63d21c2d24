// The scheduling writes on a real (memory) database: a new doctor's three default types and the
// once-per-device provisioning, schedule saves that write the same seven rows over themselves,
// the first settings document made from the defaults, the booking conflict query (back to back,
// other doctors, finished statuses, the edited appointment itself), a weekly series, a walk-in
// booked through the form, the walk-in state machine's writes and queue numbers per day.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, findLive, type AppointmentDoc, type AppointmentStatus, type ClinicDatabase } from '../../src/db';
import { createAppointment, findConflictingAppointments } from '../../src/lib/appointments/appointmentOps';
import { checkBookingConflicts, initialBookingForm, saveBooking } from '../../src/lib/appointments/booking';
import { APPOINTMENT_TYPES_BACKFILL_KEY, backfillAppointmentTypes, defaultAppointmentTypeId } from '../../src/lib/appointments/defaultTypes';
import { createDoctor } from '../../src/lib/doctors/doctorOps';
import { readClinicSettings, saveClinicSettings } from '../../src/lib/schedule/clinicSettings';
import { createDoctorSchedule, saveDoctorWeek, scheduleRowId, weekFromRows } from '../../src/lib/schedule/scheduleOps';
import { defaultWeek } from '../../src/lib/schedule/week';
import { addWalkIn } from '../../src/lib/walkin/addWalkIn';
import { nextQueuePosition, updateWalkinStatus } from '../../src/lib/walkin/walkin';
import { memoryStorage, PASSWORD } from '../db/helpers';

const CLINIC = 'mv-TEST-CLIN-IC00';
let db: ClinicDatabase;
let seq = 0;
const store = new Map<string, string>();

beforeEach(async () => {
  store.clear();
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  });
  db = await createClinicDatabase(PASSWORD, { name: `sched${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
});

afterEach(async () => {
  vi.unstubAllGlobals();
  await db.close();
});

const doctorFields = (fullName: string) => ({ fullName, specialization: 'طب عام', phone: '', isActive: true });
const at = (h: number, m = 0, dayOffset = 0) => new Date(2026, 2, 2 + dayOffset, h, m).getTime();

async function appointment(doctorId: string, start: number, end: number | null, status: AppointmentStatus = 'booked'): Promise<AppointmentDoc> {
  return createAppointment(db, {
    clinicId: CLINIC,
    patientId: 'p1',
    doctorId,
    appointmentTypeId: '',
    startTime: start,
    endTime: end,
    duration: end === null ? null : Math.round((end - start) / 60_000),
    schedulingMode: 'slot',
    status,
    walkinStatus: null,
    isWalkIn: false,
    queuePosition: null,
    recurrenceRule: null,
    recurrenceParentId: null,
    paymentStatus: 'pending',
    paymentAmount: null,
    notes: '',
  });
}

describe('doctors and their default types', () => {
  it('a new doctor gets the three types with name-based ids; provisioning runs once per device', async () => {
    const d = await createDoctor(db, CLINIC, doctorFields('د. سامي'));
    const types = await findLive(db.appointmentTypes, { selector: { doctorId: d.id } }).exec();
    expect(types.map((t) => t.id).sort()).toEqual(['consultation', 'follow-up', 'emergency'].map((k) => defaultAppointmentTypeId(d.id, k)).sort());

    // A doctor from elsewhere without types, and one whose only type is inactive.
    const now = Date.now();
    const bare = { id: 'bare', clinicId: CLINIC, ...doctorFields('د. ليلى'), _deleted: false, deletedAt: null, createdAt: now, updatedAt: now };
    await db.doctors.insert(bare);
    await db.doctors.insert({ ...bare, id: 'inactive-types' });
    await db.appointmentTypes.insert({ id: 'old', doctorId: 'inactive-types', clinicId: CLINIC, name: 'قديم', durationMinutes: 20, defaultPaymentAmount: 0, color: '#3B82F6', isActive: false, _deleted: false, deletedAt: null, createdAt: now, updatedAt: now });

    store.set(APPOINTMENT_TYPES_BACKFILL_KEY, '1');
    await backfillAppointmentTypes(db, CLINIC);
    expect(await findLive(db.appointmentTypes, { selector: { doctorId: 'bare' } }).exec()).toHaveLength(0);
    store.clear();
    await backfillAppointmentTypes(db, CLINIC);
    expect(await findLive(db.appointmentTypes, { selector: { doctorId: 'bare' } }).exec()).toHaveLength(3);
    expect((await findLive(db.appointmentTypes, { selector: { doctorId: 'inactive-types' } }).exec()).map((t) => t.id)).toEqual(['old']);
    expect(await findLive(db.appointmentTypes, { selector: { doctorId: d.id } }).exec()).toHaveLength(3);
    expect(store.get(APPOINTMENT_TYPES_BACKFILL_KEY)).toMatch(/^\d+$/);
  });
});

describe('schedules and settings', () => {
  it('saving a week twice leaves the same seven rows; older random-id rows are retired', async () => {
    await createDoctorSchedule(db, { doctorId: 'd1', clinicId: CLINIC, dayOfWeek: 2, isWorkingDay: true, sessions: [] });
    const week = defaultWeek();
    await saveDoctorWeek(db, 'd1', CLINIC, week);
    week[5] = { dayOfWeek: 5, isWorkingDay: true, sessions: [{ sessionName: 'جمعة', startTime: '10:00', endTime: '12:00' }] };
    await saveDoctorWeek(db, 'd1', CLINIC, week);
    const rows = (await findLive(db.doctorSchedules, { selector: { doctorId: 'd1' } }).exec()).map((r) => r.toJSON());
    expect(rows.map((r) => r.id).sort()).toEqual(Array.from({ length: 7 }, (_, i) => scheduleRowId('d1', i)).sort());
    expect(weekFromRows('d1', rows as never)[5].sessions[0].sessionName).toBe('جمعة');
  });

  it('the first save of one field creates the settings from the defaults; the next patches it', async () => {
    const first = await saveClinicSettings(db, CLINIC, { workingDays: [0, 1, 2] });
    expect(first).toMatchObject({ schedulingMode: 'slot', walkInMode: 'separate_queue', conflictStrictness: 'warn', defaultSlotDuration: 30, workWeekStart: 0, workingDays: [0, 1, 2] });
    const second = await saveClinicSettings(db, CLINIC, { conflictStrictness: 'strict' });
    expect(second.id).toBe(first.id);
    expect((await readClinicSettings(db, CLINIC)).conflictStrictness).toBe('strict');
    expect(await findLive(db.clinicSettings).exec()).toHaveLength(1);
  });
});

describe('booking', () => {
  it('conflicts: overlap only, same doctor, booked or checked in, never itself', async () => {
    const existing = await appointment('d1', at(9), at(9, 30));
    for (const status of ['cancelled', 'completed', 'no_show'] as const) await appointment('d1', at(9), at(9, 30), status);
    await appointment('d1', at(9), null);
    const cases: [string, number, number, string | undefined, number][] = [
      ['back to back', at(9, 30), at(10), undefined, 0],
      ['overlapping', at(9, 15), at(9, 45), undefined, 1],
      ['other doctor', at(9, 15), at(9, 45), undefined, 0],
      ['itself', at(9), at(9, 30), existing.id, 0],
    ];
    for (const [name, start, end, exclude, n] of cases) {
      const doctor = name === 'other doctor' ? 'd2' : 'd1';
      expect(await findConflictingAppointments(db, doctor, start, end, exclude), name).toHaveLength(n);
    }
  });

  it('strict refuses a series when a later occurrence overlaps; warn asks about the first only', async () => {
    await appointment('d1', at(10, 0, 14), at(10, 30, 14));
    const form = { ...initialBookingForm(null, null, [{ id: 'd1' } as never], at(8)), patientId: 'p1', startTime: '10:00', endTime: '10:30', recurring: true, frequency: 'weekly' as const, occurrenceCount: '3' };
    expect((await checkBookingConflicts(db, form, null, 'strict')).kind).toBe('blocked');
    expect((await checkBookingConflicts(db, form, null, 'warn')).kind).toBe('clear');
    expect((await checkBookingConflicts(db, form, null, 'none')).kind).toBe('clear');
  });

  it('a weekly series of 3 gives four Mondays at 10:00, the later ones pointing to the first', async () => {
    const form = { ...initialBookingForm(null, null, [{ id: 'd1' } as never], at(8)), patientId: 'p1', startTime: '10:00', endTime: '10:30', recurring: true, frequency: 'weekly' as const, occurrenceCount: '3' };
    const first = await saveBooking(db, form, null, { clinicId: CLINIC, schedulingMode: 'slot', strictness: 'warn' });
    const all = (await findLive(db.appointments, { sort: [{ startTime: 'asc' }] }).exec()).map((d) => d.toJSON() as AppointmentDoc);
    expect(all.map((a) => [new Date(a.startTime).getDate(), new Date(a.startTime).getHours(), a.endTime! - a.startTime])).toEqual([
      [2, 10, 1_800_000], [9, 10, 1_800_000], [16, 10, 1_800_000], [23, 10, 1_800_000],
    ]);
    expect(all.slice(1).every((a) => a.recurrenceParentId === first.id && a.status === 'booked' && a.recurrenceRule === 'weekly')).toBe(true);
    expect(first.recurrenceParentId).toBeNull();
  });

  it('a walk-in booked through the form starts at midnight with the next number of its own day', async () => {
    await addWalkIn(db, { clinicId: CLINIC, patientId: 'p0', doctors: [], types: [], now: at(9, 0, 1) });
    await addWalkIn(db, { clinicId: CLINIC, patientId: 'p0', doctors: [], types: [], now: at(11) });
    const form = { ...initialBookingForm(null, null, [{ id: 'd1' } as never], at(8)), patientId: 'p1', isWalkIn: true };
    const saved = await saveBooking(db, form, null, { clinicId: CLINIC, schedulingMode: 'slot', strictness: 'strict' });
    expect(saved).toMatchObject({ startTime: at(0), endTime: null, duration: null, status: 'checked_in', walkinStatus: 'waiting', queuePosition: 2, isWalkIn: true });
  });
});

describe('walk-in queue writes', () => {
  it('numbers per day: 1, then after 1..3 with 2 cancelled, 4; the next day starts at 1', async () => {
    const doctors = [{ id: 'd1' } as never];
    const types = [{ id: 't1' } as never];
    expect(await nextQueuePosition(db, at(8))).toBe(1);
    const made = [];
    for (const h of [8, 9, 10]) made.push((await addWalkIn(db, { clinicId: CLINIC, patientId: `p${h}`, doctors, types, now: at(h) }))!);
    expect(made.map((m) => [m.queuePosition, m.doctorId, m.appointmentTypeId, m.schedulingMode, m.status])).toEqual([
      [1, 'd1', 't1', 'queue', 'checked_in'], [2, 'd1', 't1', 'queue', 'checked_in'], [3, 'd1', 't1', 'queue', 'checked_in'],
    ]);
    expect(await updateWalkinStatus(db, { doc: made[1], oldStatus: 'waiting', newStatus: 'left' })).toBe(true);
    expect((await db.appointments.findOne(made[1].id).exec())!.status).toBe('cancelled');
    expect(await nextQueuePosition(db, at(12))).toBe(4);
    expect(await nextQueuePosition(db, at(12, 0, 1))).toBe(1);
  });

  it('refuses moves outside the table and scheduled appointments; being seen back to called keeps checked in', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const w = (await addWalkIn(db, { clinicId: CLINIC, patientId: 'p', doctors: [], types: [], now: at(8) }))!;
    const stored = () => db.appointments.findOne(w.id).exec().then((d) => d!.toJSON() as AppointmentDoc);
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'waiting', newStatus: 'being_seen' })).toBe(false);
    expect(info).toHaveBeenCalledWith('[Morvid] Invalid walk-in status transition', { appointmentId: w.id, from: 'waiting', to: 'being_seen' });
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'waiting', newStatus: 'called' })).toBe(true);
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'called', newStatus: 'completed' })).toBe(false);
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'called', newStatus: 'being_seen' })).toBe(true);
    const before = await stored();
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'being_seen', newStatus: 'called' })).toBe(true);
    const after = await stored();
    expect([after.walkinStatus, after.status, after.updatedAt >= before.updatedAt]).toEqual(['called', 'checked_in', true]);
    await updateWalkinStatus(db, { doc: w, oldStatus: 'called', newStatus: 'being_seen' });
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'being_seen', newStatus: 'completed' })).toBe(true);
    expect((await stored()).status).toBe('completed');
    expect(await updateWalkinStatus(db, { doc: w, oldStatus: 'completed', newStatus: 'called' })).toBe(false);

    const scheduled = await appointment('d1', at(9), at(9, 30));
    expect(await updateWalkinStatus(db, { doc: scheduled, oldStatus: 'waiting', newStatus: 'called' })).toBe(false);
    expect(info).toHaveBeenCalledWith('[Morvid] updateWalkinStatus rejected: not a walk-in', { appointmentId: scheduled.id });
    expect((await db.appointments.findOne(scheduled.id).exec())!.walkinStatus).toBeNull();
    info.mockRestore();
  });
});
