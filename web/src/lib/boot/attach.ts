/**
 * The post-open set-up of every open (creation, unlock, orphan recovery, recovery reset, join): the
 * session password, the device certificate once per page, audit and clock hooks, then the sync
 * runtime's hooks.
 */

import { attachAuditMiddleware, attachHlcMiddleware, ensureAuditClientId, type ClinicDatabase } from '../../db';
import { invoke, isDesktopShell } from '../desktop';
import { getClinicId } from '../identity/clinicId';
import { getDeviceId } from '../identity/deviceId';
import { isBlankPassword } from '../keys/keyMaterial';
import { sessionDbPassword } from '../keys/resolve';
import { errorMessage, logInfo } from '../log';
import { rehydrateConflictQueue, setConflictDatabase, wireSyncRuntime } from '../sync/runtime';

let certificateAttempted = false;
// A database whose open is retried after a later step failed must not get its hooks twice.
const hooked = new WeakSet<ClinicDatabase>();

/** Called once per page after the first unlock, awaited; the UI goes on whatever the outcome. */
async function ensureDeviceCertificateOnce(password: string): Promise<void> {
  if (certificateAttempted || !isDesktopShell() || isBlankPassword(password)) return;
  certificateAttempted = true;
  try {
    await invoke('device_auth_ensure_certificate', { dbPassword: password, clinicId: getClinicId(), deviceId: getDeviceId() });
    logInfo({ context: 'ensure-device-certificate', action: 'ensured' });
  } catch (err) {
    logInfo({ context: 'ensure-device-certificate', action: 'ensure-failed', error: errorMessage(err) });
  }
}

/** Tests start a fresh page. */
export function resetDeviceCertificateOnceForTests(): void {
  certificateAttempted = false;
}

export async function attachDatabaseMiddlewares(db: ClinicDatabase, password: string): Promise<void> {
  sessionDbPassword.next(password);
  await ensureDeviceCertificateOnce(password);
  await ensureAuditClientId(db);
  if (!hooked.has(db)) {
    hooked.add(db);
    attachAuditMiddleware(db);
    attachHlcMiddleware(db, getDeviceId());
  }
  setConflictDatabase(db);
  await rehydrateConflictQueue(db);
  wireSyncRuntime(db);
}
