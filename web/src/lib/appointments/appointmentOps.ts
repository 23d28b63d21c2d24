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
  type WalkinStatus,
} from '../../db';
import { RecordGoneError } from '../forms/saveFailure';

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
  if (!doc) throw new RecordGoneError('appointments', id);
  return doc;
}

/** Patches the given fields and updatedAt. */
export async function updateAppointment(db: ClinicDatabase, id: string, fields: Partial<NewAppointmentFields>): Promise<AppointmentDoc> {
  const patched = await (await liveAppointment(db, id)).incrementalPatch({ ...fields, updatedAt: Date.now() });
  return patched.toJSON() as AppointmentDoc;
}

/**
 * The walk-in status that goes with an appointment status set from a screen other than the
 * queue (the day list): completed completes the walk-in, no-show and cancelled mean the patient
 * left, back to checked in puts a finished walk-in back to waiting. Null: the walk-in status stays.
 */
export function walkinStatusForAppointmentStatus(status: AppointmentStatus, current: WalkinStatus | null | undefined): WalkinStatus | null {
  const walkin = current ?? 'waiting';
  switch (status) {
    case 'completed':
      return walkin === 'completed' ? null : 'completed';
    case 'no_show':
    case 'cancelled':
      return walkin === 'left' ? null : 'left';
    default:
      return walkin === 'completed' || walkin === 'left' ? 'waiting' : null;
  }
}

/**
 * A status action of the day list: status and updatedAt, and for a walk-in its walk-in status
 * with it, so the queue and the list always tell the same (written on the stored record as it is
 * at the moment of the write).
 */
export async function setAppointmentStatus(db: ClinicDatabase, id: string, status: AppointmentStatus): Promise<void> {
  const doc = await liveAppointment(db, id);
  await doc.incrementalModify((data) => {
    const next = { ...data, status, updatedAt: Date.now() };
    if (data.isWalkIn) {
      const walkinStatus = walkinStatusForAppointmentStatus(status, data.walkinStatus);
      if (walkinStatus) next.walkinStatus = walkinStatus;
    }
    return next;
  });
}

export interface StatusBefore {
  status: AppointmentStatus;
  walkinStatus: WalkinStatus | null;
}

/**
 * Cancels an appointment and hands back what it was, for the undo the screen offers: the undo puts
 * the status (and a walk-in's status) back, unless the appointment was changed again meanwhile.
 */
export async function cancelAppointment(db: ClinicDatabase, id: string): Promise<StatusBefore> {
  const doc = await liveAppointment(db, id);
  const before: StatusBefore = { status: doc.status, walkinStatus: doc.walkinStatus ?? null };
  await setAppointmentStatus(db, id, 'cancelled');
  return before;
}

/** Undoes a cancellation; false when the appointment is gone or no longer cancelled. */
export async function undoCancelAppointment(db: ClinicDatabase, id: string, before: StatusBefore): Promise<boolean> {
  const doc = await db.appointments.findOne(id).exec();
  if (!doc || doc.status !== 'cancelled') return false;
  await doc.incrementalPatch({ status: before.status, walkinStatus: before.walkinStatus, updatedAt: Date.now() });
  return true;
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
