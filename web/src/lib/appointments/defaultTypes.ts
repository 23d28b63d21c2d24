/**
 * The three appointment types every doctor starts with. Their ids are name-based UUIDs (version 5)
 * of "<doctor id>:<type key>" in a fixed namespace, so devices that seed the same doctor on their
 * own produce the same three documents and replication sees one of each, not duplicates. Existing
 * doctors are provisioned once per device after the database opens.
 */

import { v5 as uuidv5 } from 'uuid';
import { findLive, type AppointmentTypeDoc, type ClinicDatabase } from '../../db';
import { errorMessage } from '../log';
import { APPOINTMENT_COLORS, type AppointmentColorName } from './appointmentTypes';

export const APPOINTMENT_TYPE_NAMESPACE = '6f3d1c2e-8b47-5a91-9c0d-4e7a2b5f8d13';
export const APPOINTMENT_TYPES_BACKFILL_KEY = 'morvid:appointment-types-backfill:v1';

export interface DefaultAppointmentType {
  key: string;
  name: string;
  durationMinutes: number;
  color: AppointmentColorName;
}

/** The names are fixed Arabic texts, stored as the type's name. */
export const DEFAULT_APPOINTMENT_TYPES: readonly DefaultAppointmentType[] = [
  { key: 'consultation', name: 'استشارة عامة', durationMinutes: 30, color: 'blue' },
  { key: 'follow-up', name: 'متابعة', durationMinutes: 15, color: 'green' },
  { key: 'emergency', name: 'طوارئ', durationMinutes: 15, color: 'red' },
];

/**
 * A type's name in the UI's language: a type still under one of the default names is shown by that
 * default's label (the stored name is Arabic), any other name as it was typed.
 */
export function appointmentTypeName(type: Pick<AppointmentTypeDoc, 'name'>, t: (key: string) => string): string {
  const known = DEFAULT_APPOINTMENT_TYPES.find((d) => d.name === type.name);
  return known ? t(`appointmentTypes.default.${known.key}`) : type.name;
}

export function defaultAppointmentTypeId(doctorId: string, key: string): string {
  return uuidv5(`${doctorId}:${key}`, APPOINTMENT_TYPE_NAMESPACE);
}

export function buildDefaultAppointmentTypes(doctorId: string, clinicId: string, now: number): AppointmentTypeDoc[] {
  return DEFAULT_APPOINTMENT_TYPES.map((t) => ({
    id: defaultAppointmentTypeId(doctorId, t.key),
    doctorId,
    clinicId,
    name: t.name,
    durationMinutes: t.durationMinutes,
    defaultPaymentAmount: 0,
    color: APPOINTMENT_COLORS.find((c) => c.name === t.color)!.value,
    isActive: true,
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  }));
}

/** The doctor's types (active or not) when there are any; otherwise the three defaults, inserted at once. */
export async function ensureDefaultAppointmentTypes(db: ClinicDatabase, doctorId: string, clinicId: string): Promise<AppointmentTypeDoc[]> {
  const existing = await findLive(db.appointmentTypes, { selector: { doctorId } }).exec();
  if (existing.length > 0) return existing.map((d) => d.toJSON() as AppointmentTypeDoc);
  const types = buildDefaultAppointmentTypes(doctorId, clinicId, Date.now());
  const result = await db.appointmentTypes.bulkInsert(types);
  if (result.error.length > 0) {
    console.warn('[Morvid]', { context: 'appointment-types', action: 'default-types-insert-failed', doctorId, errorCount: result.error.length });
  } else {
    console.info(`[Morvid] Seeded ${result.success.length} appointment types for doctor ${doctorId}`);
  }
  return result.success.map((d) => d.toJSON() as AppointmentTypeDoc);
}

function readFlag(): string | null {
  try {
    return globalThis.localStorage?.getItem(APPOINTMENT_TYPES_BACKFILL_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Once per device: every doctor that is not deleted (active or not) gets the defaults if it has no types. */
export async function backfillAppointmentTypes(db: ClinicDatabase, _clinicId: string): Promise<void> {
  if (readFlag() !== null) return;
  try {
    const doctors = await findLive(db.doctors).exec();
    for (const doctor of doctors) await ensureDefaultAppointmentTypes(db, doctor.id, doctor.clinicId);
    globalThis.localStorage?.setItem(APPOINTMENT_TYPES_BACKFILL_KEY, String(Date.now()));
    console.info('[Morvid]', { context: 'appointment-types', action: 'backfill-complete', doctorCount: doctors.length });
  } catch (err) {
    console.warn('[Morvid]', { context: 'appointment-types', action: 'backfill-failed', error: errorMessage(err) });
  }
}
