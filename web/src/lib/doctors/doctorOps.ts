/**
 * The clinic's doctors: the live list of active doctors in creation order, the writes of the
 * doctor form, and the form's rules. A new doctor gets the three default appointment types at
 * once; a failure there is logged and does not undo the doctor.
 */

import { findLive, softDeleteDocument, type ClinicDatabase, type DoctorDoc } from '../../db';
import { ensureDefaultAppointmentTypes } from '../appointments/defaultTypes';
import { useLiveList } from '../appointments/liveQuery';
import { RecordGoneError } from '../forms/saveFailure';
import { errorMessage } from '../log';
import { toAsciiDigits } from '../normalize';

export interface DoctorFields {
  fullName: string;
  specialization: string;
  phone: string;
  isActive: boolean;
}

export function useDoctors(clinicId: string | null): { doctors: DoctorDoc[]; loading: boolean; error: string | null } {
  const { docs, loading, error } = useLiveList<DoctorDoc>(
    (db) => findLive(db.doctors, { selector: { isActive: true }, sort: [{ createdAt: 'asc' }] }),
    `doctors:${clinicId ?? ''}`,
    'Failed to load doctors',
  );
  return { doctors: docs, loading, error };
}

export async function createDoctor(db: ClinicDatabase, clinicId: string, fields: DoctorFields): Promise<DoctorDoc> {
  const now = Date.now();
  const inserted = await db.doctors.insert({
    id: crypto.randomUUID(),
    clinicId,
    fullName: fields.fullName,
    specialization: fields.specialization,
    phone: fields.phone,
    isActive: fields.isActive,
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  });
  const doctor = inserted.toJSON() as DoctorDoc;
  try {
    await ensureDefaultAppointmentTypes(db, doctor.id, clinicId);
  } catch (err) {
    console.warn('[Morvid]', { context: 'appointment-types', action: 'default-types-provisioning-threw', doctorId: doctor.id, error: errorMessage(err) });
  }
  return doctor;
}

async function liveDoctor(db: ClinicDatabase, id: string) {
  const doc = await db.doctors.findOne(id).exec();
  if (!doc) throw new RecordGoneError('doctors', id);
  return doc;
}

export async function updateDoctor(db: ClinicDatabase, id: string, fields: Partial<DoctorFields>): Promise<void> {
  if (Object.keys(fields).length === 0) return;
  await (await liveDoctor(db, id)).incrementalPatch({ ...fields, updatedAt: Date.now() });
}

/** Soft delete; the doctor's schedules, types and appointments stay as they are. */
export async function deleteDoctor(db: ClinicDatabase, id: string): Promise<void> {
  await softDeleteDocument(await liveDoctor(db, id));
}

/** The phone as stored: Arabic-Indic digits folded, surrounding blanks dropped. */
export function doctorPhoneValue(text: string): string {
  return toAsciiDigits(text ?? '').trim();
}

/** 7 to 20 characters of digits, spaces and + ( ) -, after digit folding; an empty phone passes. */
export function isValidDoctorPhone(text: string): boolean {
  const phone = doctorPhoneValue(text);
  return phone === '' || /^[0-9 +()-]{7,20}$/.test(phone);
}

/** The listed doctors other than `exceptId` whose trimmed name is exactly the trimmed `name`. */
export function hasDuplicateDoctorName(name: string, doctors: readonly DoctorDoc[], exceptId: string | null): boolean {
  const wanted = name.trim();
  return wanted !== '' && doctors.some((d) => d.id !== exceptId && d.fullName.trim() === wanted);
}
