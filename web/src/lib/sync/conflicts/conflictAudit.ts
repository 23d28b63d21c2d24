/**
 * The audit rows that conflict decisions leave in auditLogs: one per recorded decision and one when
 * a newer local write was superseded. They name the clinic's entity by collection (collections
 * without an entity of their own are filed under "patient") and carry no clinic id.
 */

import type { AuditEntityType, ClinicDatabase } from '../../../db';

const ENTITY_TYPE_OF: Readonly<Record<string, AuditEntityType>> = {
  patients: 'patient',
  visits: 'visit',
  appointments: 'appointment',
  staff: 'staff',
  importProfiles: 'import_profile',
  doctors: 'doctor',
  clinicSettings: 'clinic_settings',
};

export function conflictEntityType(collection: string): AuditEntityType {
  return ENTITY_TYPE_OF[collection] ?? 'patient';
}

export interface ConflictAuditRow {
  userId: string;
  collection: string;
  documentId: string;
  field: string;
  oldValue: string | null;
  newValue: string | null;
  timestamp: number;
}

/** An ordinary insert into auditLogs; it may fail, and the caller logs the failure its own way. */
export async function insertConflictAuditRow(db: ClinicDatabase, row: ConflictAuditRow): Promise<void> {
  await db.auditLogs.insert({
    id: crypto.randomUUID(),
    userId: row.userId,
    action: 'update',
    entityType: conflictEntityType(row.collection),
    entityId: row.documentId,
    patientId: null,
    field: row.field,
    oldValue: row.oldValue,
    newValue: row.newValue,
    timestamp: row.timestamp,
    clinicId: '',
  });
}

/** JSON text of a value; an absent value is stored as null. */
export function jsonText(value: unknown): string | null {
  return value === undefined ? null : JSON.stringify(value);
}
