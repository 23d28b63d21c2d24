/**
 * Appointment writes and the booking conflict check. A conflict is another live appointment of
 * the same doctor, booked or checked in, whose time overlaps strictly (back-to-back appointments
 * never conflict); an appointment without an end time never counts. The clinic's strictness
 * decides what a conflict does: nothing (none), a confirmation (warn) or a refusal (strict).
 */

import {
  findLive,
  type AppointmentDoc,
  type AppointmentStatus,
  type ClinicDatabase,
  type ConflictStrictness,
} from '../../db';

/** The declared fields of a document type (without its index signature for undeclared ones). */
type Declared<T> = { [K in keyof T as string extends K ? never : K]: T[K] };

/** What a screen gives for a new appointment; the bookkeeping fields are added here. */
export type NewAppointmentFields = Omit<Declared<AppointmentDoc>, 'id' | '_deleted' | 'deletedAt' | 'createdAt' | 'updatedAt' | 'hlc'>;

export async function createAppointment(db: ClinicDatabase, fields: NewAppointmentFields): Promise<AppointmentDoc> {
  const now = Date.now();
  const doc = await db.appointments.insert({ ...fields, id: crypto.randomUUID(), _deleted: false, deletedAt: null, createdAt: now, updatedAt: now });
  return doc.toJSON() as AppointmentDoc;
}

async function liveAppointment(db: ClinicDatabase, id: string) {
  const doc = await db.appointments.findOne(id).exec();
  if (!doc) throw new Error(`no appointment ${id}`);
  return doc;
}

/** Patches the given fields and updatedAt. */
export async function updateAppointment(db: ClinicDatabase, id: string, fields: Partial<NewAppointmentFields>): Promise<AppointmentDoc> {
  const patched = await (await liveAppointment(db, id)).incrementalPatch({ ...fields, updatedAt: Date.now() });
  return patched.toJSON() as AppointmentDoc;
}

/** A status action of the day list: status and updatedAt, nothing else is checked. */
export async function setAppointmentStatus(db: ClinicDatabase, id: string, status: AppointmentStatus): Promise<void> {
  await updateAppointment(db, id, { status });
}

const BLOCKING_STATUSES: AppointmentStatus[] = ['booked', 'checked_in'];
/** An appointment lasts at most a day (duration 0..1440 minutes): older starts cannot reach `start`. */
const LONGEST_APPOINTMENT_MS = 86_400_000;

export async function findConflictingAppointments(
  db: ClinicDatabase,
  doctorId: string,
  start: number,
  end: number,
  excludeId?: string,
): Promise<AppointmentDoc[]> {
  const docs = await findLive(db.appointments, {
    selector: { doctorId, startTime: { $gt: start - LONGEST_APPOINTMENT_MS, $lt: end } },
    sort: [{ startTime: 'asc' }],
  }).exec();
  return docs
    .map((d) => d.toJSON() as AppointmentDoc)
    .filter(
      (a) =>
        a.id !== excludeId &&
        BLOCKING_STATUSES.includes(a.status) &&
        typeof a.endTime === 'number' &&
        a.startTime < end &&
        a.endTime > start,
    );
}

export interface ConflictVerdict {
  allowed: boolean;
  warnings: AppointmentDoc[];
}

export function evaluateConflicts(conflicts: readonly AppointmentDoc[], strictness: ConflictStrictness): ConflictVerdict {
  switch (strictness) {
    case 'none':
      return { allowed: true, warnings: [] };
    case 'strict':
      return { allowed: conflicts.length === 0, warnings: [...conflicts] };
    default:
      return { allowed: true, warnings: [...conflicts] };
  }
}
