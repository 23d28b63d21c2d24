/** Rows of sessionEvents: every lock, unlock and failed sign-in attempt of this device. */

import { auditId, getAuditClientId, type ClinicDatabase, type SessionEventType } from '../../db';
import { getClinicId } from '../identity/clinicId';

/** The staff id recorded when nobody is signed in (password unlock). */
export const BOOTSTRAP_ADMIN_ID = 'bootstrap-admin';

export async function recordSessionEvent(
  db: ClinicDatabase | null,
  eventType: SessionEventType,
  staffId: string | null | undefined,
  clinicId?: string | null,
): Promise<void> {
  if (!db) return;
  const staff = staffId || BOOTSTRAP_ADMIN_ID;
  const clinic = clinicId || getClinicId();
  const now = Date.now();
  const id = await auditId(clinic, staff, eventType, 'staff', staff, now);
  await db.sessionEvents.insert({
    id,
    clinicId: clinic,
    staffId: staff,
    eventType,
    timestamp: now,
    clientId: getAuditClientId(),
    _deleted: false,
    deletedAt: null,
  });
}
