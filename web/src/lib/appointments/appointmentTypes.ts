/**
 * Appointment types: each belongs to one doctor and carries its length, default fee and colour.
 * The live lists of active types (all doctors, or one), the editor's colour palette and presets,
 * and the type writes.
 */

import { findLive, softDeleteDocument, type AppointmentTypeDoc, type ClinicDatabase } from '../../db';
import { toAsciiDigits } from '../normalize';
import { RecordGoneError } from '../forms/saveFailure';
import { useLiveList } from './liveQuery';

export type AppointmentColorName = 'blue' | 'green' | 'teal' | 'purple' | 'orange' | 'pink' | 'red' | 'yellow';

export const APPOINTMENT_COLORS: readonly { name: AppointmentColorName; value: string }[] = [
  { name: 'blue', value: '#3B82F6' },
  { name: 'green', value: '#10B981' },
  { name: 'teal', value: '#14B8A6' },
  { name: 'purple', value: '#8B5CF6' },
  { name: 'orange', value: '#F97316' },
  { name: 'pink', value: '#EC4899' },
  { name: 'red', value: '#EF4444' },
  { name: 'yellow', value: '#EAB308' },
];

export const DEFAULT_APPOINTMENT_COLOR = '#3B82F6';

export interface TypePreset {
  nameKey: string;
  durationMinutes: number;
  color: AppointmentColorName;
}

export const TYPE_PRESETS: readonly TypePreset[] = [
  { nameKey: 'doctor.preset.generalConsultation', durationMinutes: 30, color: 'blue' },
  { nameKey: 'doctor.preset.followup', durationMinutes: 15, color: 'green' },
  { nameKey: 'doctor.preset.emergency', durationMinutes: 15, color: 'red' },
  { nameKey: 'doctor.preset.minorProcedure', durationMinutes: 60, color: 'purple' },
];

export function colorValue(name: AppointmentColorName): string {
  return APPOINTMENT_COLORS.find((c) => c.name === name)?.value ?? DEFAULT_APPOINTMENT_COLOR;
}

export function useAppointmentTypes(clinicId: string | null): { types: AppointmentTypeDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<AppointmentTypeDoc>(
    (db) => findLive(db.appointmentTypes, { selector: { isActive: true }, sort: [{ createdAt: 'asc' }] }),
    `types:${clinicId ?? ''}`,
    'Failed to load appointment types',
  );
  return { types: docs, loading };
}

export function useDoctorAppointmentTypes(doctorId: string): { types: AppointmentTypeDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<AppointmentTypeDoc>(
    (db) => (doctorId ? findLive(db.appointmentTypes, { selector: { doctorId, isActive: true }, sort: [{ createdAt: 'asc' }] }) : null),
    `types-of:${doctorId}`,
    'Failed to load appointment types',
  );
  return { types: docs, loading };
}

export interface AppointmentTypeFields {
  doctorId: string;
  clinicId: string;
  name: string;
  durationMinutes: number;
  defaultPaymentAmount: number;
  color: string;
  isActive: boolean;
}

export async function createAppointmentType(db: ClinicDatabase, fields: AppointmentTypeFields): Promise<AppointmentTypeDoc> {
  const now = Date.now();
  const doc = await db.appointmentTypes.insert({ id: crypto.randomUUID(), ...fields, _deleted: false, deletedAt: null, createdAt: now, updatedAt: now });
  return doc.toJSON() as AppointmentTypeDoc;
}

async function liveType(db: ClinicDatabase, id: string) {
  const doc = await db.appointmentTypes.findOne(id).exec();
  if (!doc) throw new RecordGoneError('appointmentTypes', id);
  return doc;
}

export async function updateAppointmentType(
  db: ClinicDatabase,
  id: string,
  fields: Partial<Omit<AppointmentTypeFields, 'doctorId' | 'clinicId'>>,
): Promise<void> {
  if (Object.keys(fields).length === 0) return;
  await (await liveType(db, id)).incrementalPatch({ ...fields, updatedAt: Date.now() });
}

export async function deleteAppointmentType(db: ClinicDatabase, id: string): Promise<void> {
  await softDeleteDocument(await liveType(db, id));
}

/** Whole minutes 5 to 480 (Arabic-Indic digits accepted); null otherwise. */
export function parseTypeDuration(text: string): number | null {
  const folded = toAsciiDigits(text).trim();
  if (!/^\d+$/.test(folded)) return null;
  const n = Number(folded);
  return n >= 5 && n <= 480 ? n : null;
}
