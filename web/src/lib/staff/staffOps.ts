/**
 * Adding, editing and removing staff members. An edit without a new PIN keeps the member's PIN. The
 * last administrator of the clinic can neither be removed nor given another role: otherwise the
 * clinic would fall back into the fully open set-up mode.
 */

import { countLive, type ClinicDatabase, type StaffDoc, type StaffRole } from '../../db';
import { editedValues } from '../forms/editedFields';
import { RecordGoneError } from '../forms/saveFailure';
import { getClinicId } from '../identity/clinicId';
import { logInfo } from '../log';
import { loginStaff } from './currentStaffId';

export const LAST_ADMIN_ERROR = 'staff.lastAdminRefused';

export interface StaffInput {
  name: string;
  phone: string;
  role: StaffRole;
  /** The new PIN's hash; absent on an edit that keeps the current PIN (required for a new member). */
  pinHash?: string;
  isActive: boolean;
}

export const PIN_REQUIRED_ERROR = 'staff.pinError';

async function liveAdminCount(db: ClinicDatabase): Promise<number> {
  return countLive(db.staff, { selector: { role: 'admin' } }).exec();
}

/**
 * Saves a member; a new administrator made in set-up mode becomes this device's signed-in member.
 * An edit given the dialog's starting values (`start`) writes only the fields changed in it (and a
 * new PIN), so what another computer changed meanwhile is never written back.
 */
export async function saveStaff(
  db: ClinicDatabase,
  input: StaffInput,
  options: { editingId?: string | null; isBootstrap: boolean; start?: Omit<StaffInput, 'pinHash'> },
): Promise<string> {
  const now = Date.now();
  if (options.editingId) {
    const doc = await db.staff.findOne(options.editingId).exec();
    if (!doc) throw new RecordGoneError('staff', options.editingId);
    const { pinHash, ...rest } = input;
    const changes = options.start ? editedValues(options.start, rest) : rest;
    if (doc.role === 'admin' && changes.role !== undefined && changes.role !== 'admin' && (await liveAdminCount(db)) <= 1) throw new Error(LAST_ADMIN_ERROR);
    if (Object.keys(changes).length === 0 && !pinHash) return options.editingId;
    await doc.incrementalPatch({ ...changes, ...(pinHash ? { pinHash } : {}), updatedAt: now });
    return options.editingId;
  }
  if (!input.pinHash) throw new Error(PIN_REQUIRED_ERROR);
  const id = crypto.randomUUID();
  const row: StaffDoc = {
    id,
    ...input,
    clinicId: getClinicId(),
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  } as StaffDoc;
  await db.staff.insert(row);
  if (options.isBootstrap && input.role === 'admin') {
    loginStaff(id);
    logInfo({ context: 'auth', action: 'bootstrap-admin-auto-login', staffId: id });
  }
  return id;
}

export async function deleteStaff(db: ClinicDatabase, id: string): Promise<void> {
  const doc = await db.staff.findOne(id).exec();
  if (!doc) return;
  if (doc.role === 'admin' && (await liveAdminCount(db)) <= 1) throw new Error(LAST_ADMIN_ERROR);
  const now = Date.now();
  await doc.incrementalPatch({ _deleted: true, deletedAt: now, updatedAt: now } as Partial<StaffDoc>);
}
