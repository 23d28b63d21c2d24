/**
 * What a successful pairing leaves on this device. A first launch keeps the handed-over clinic
 * password wrapped under the device password the user chose, adopts the clinic id, proves the
 * stored record by unwrapping it, opens the database and registers the device, then replicates
 * with the hub it paired with and starts the back-fill of the history. A repair keeps the local
 * database and its password as they are and only links the device to the hub again, refusing a
 * hub of another clinic or of another password.
 */

import { openClinicDatabase, type ClinicDatabase } from '../../db';
import { attachDatabaseMiddlewares } from '../boot/attach';
import { adoptJoinedClinicId, getClinicId } from '../identity/clinicId';
import { getDeviceId } from '../identity/deviceId';
import { clearLeftClinicMarker } from '../identity/leftClinic';
import { mergeBootstrapRecord, readBootstrapRecord } from '../keys/bootstrapStore';
import { sha256Hex, unwrapSecret, wrapSecret } from '../keys/keyMaterial';
import { errorMessage, logInfo } from '../log';
import { cancelLanSync, ensureBackfillWatcher, startLanSync } from '../sync';
import { upsertDevice } from '../sync/devices';
import { MANUAL_DEVICE_ID, saveLanHost, saveLegacyLanHostUrl } from '../sync/lanHostStore';
import { entryPort, type JoinResult } from './joinForm';

/** Wraps the clinic password under the device password and marks the device set up and joined. */
export async function storeJoinedKey(dbPassword: string, deviceUnlockSecret: string): Promise<void> {
  const wrapped = await wrapSecret(dbPassword, deviceUnlockSecret);
  const record = await readBootstrapRecord();
  await mergeBootstrapRecord({
    isSetUp: true,
    salt: record?.salt ?? '',
    kdVersion: record?.kdVersion ?? 0,
    encryptedDbPassword: wrapped,
    joinedDevice: true,
  });
  logInfo({ context: 'join-key-store', action: 'joined-key-wrapped-and-stored' });
}

/**
 * The first launch's join up to the open database with its hooks, keyHash and device row; the
 * boot screen then finishes the open (migration check, smoke test) and calls startJoinerSync.
 */
export async function openJoinedDatabase(result: JoinResult): Promise<ClinicDatabase> {
  await storeJoinedKey(result.dbPassword, result.deviceUnlockSecret);
  await adoptJoinedClinicId(result.clinicId);
  const record = await readBootstrapRecord();
  if (!record?.encryptedDbPassword) throw new Error('No encrypted DB password stored after wrap');
  // From here on the password is the one read back from the record, so the record is proven.
  const password = await unwrapSecret(record.encryptedDbPassword, result.deviceUnlockSecret);
  logInfo({ context: 'join-complete', action: 'db-password-decrypted' });
  const db = await openClinicDatabase(password);
  await attachDatabaseMiddlewares(db, password);
  await mergeBootstrapRecord({ keyHash: await sha256Hex(password) });
  try {
    await upsertDevice(db, { deviceId: getDeviceId(), name: result.deviceName, isPrimary: false, clinicId: getClinicId() });
  } catch (err) {
    logInfo({ context: 'join-complete', action: 'joiner-upsert-failed', error: errorMessage(err) });
  }
  return db;
}

function rememberHub(result: JoinResult, clinicId: string): void {
  saveLanHost({
    deviceId: result.hostDeviceId ?? MANUAL_DEVICE_ID,
    clinicId,
    ip: result.hostIp,
    port: entryPort(result.hostPort),
    lastSeen: Date.now(),
  });
}

/** Replication with the hub of the join; a failure is logged and swallowed. */
export async function startJoinerSync(db: ClinicDatabase, result: JoinResult): Promise<void> {
  if (!result.hostIp) return;
  const hubBaseUrl = `http://${result.hostIp}:${result.hostPort}`;
  const clinicId = getClinicId();
  rememberHub(result, clinicId);
  saveLegacyLanHostUrl(hubBaseUrl);
  try {
    await startLanSync(db, hubBaseUrl, clinicId);
    // The history beyond the working set comes down behind the live sync.
    ensureBackfillWatcher(db, hubBaseUrl, clinicId);
    logInfo({ context: 'lan-sync-leg', leg: 'joiner-start', role: 'joiner', hubBaseUrl, clinicId });
  } catch (err) {
    logInfo({ context: 'join-complete', action: 'joiner-lan-sync-failed', error: errorMessage(err) });
  }
}

export type RepairOutcome = { ok: true } | { ok: false; error: 'clinic-mismatch' | 'key-mismatch' | 'no-open-db' };

function repairLog(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'repair-clinic', action, ...fields });
}

/**
 * Links this device to the hub it re-paired with. Refused, with nothing changed, when the hub
 * belongs to another clinic or hands over a password other than this device's (its keyHash).
 */
export async function completeRepair(result: JoinResult, db: ClinicDatabase | null): Promise<RepairOutcome> {
  const localClinicId = getClinicId();
  if (result.clinicId !== localClinicId) {
    repairLog('clinic-mismatch-refused', { resolvedClinicId: result.clinicId, localClinicId });
    return { ok: false, error: 'clinic-mismatch' };
  }
  const keyHash = (await readBootstrapRecord())?.keyHash;
  if (!keyHash || (await sha256Hex(result.dbPassword)) !== keyHash) {
    repairLog('key-mismatch-refused', { hasKeyHash: Boolean(keyHash) });
    return { ok: false, error: 'key-mismatch' };
  }
  if (!db) {
    repairLog('no-open-db');
    return { ok: false, error: 'no-open-db' };
  }
  clearLeftClinicMarker();
  try {
    await upsertDevice(db, { deviceId: getDeviceId(), name: result.deviceName, isPrimary: false, clinicId: localClinicId });
  } catch (err) {
    repairLog('upsert-device-failed', { error: errorMessage(err) });
  }
  if (result.hostIp) {
    try {
      rememberHub(result, localClinicId);
      await cancelLanSync('repair-clinic-repair', { reason: 'repair-clinic-teardown-before-repair' });
      const hubBaseUrl = `http://${result.hostIp}:${result.hostPort}`;
      await startLanSync(db, hubBaseUrl, localClinicId);
      ensureBackfillWatcher(db, hubBaseUrl, localClinicId);
      repairLog('reconnect-lan-sync-started');
    } catch (err) {
      repairLog('reconnect-lan-sync-failed', { error: errorMessage(err) });
    }
  }
  return { ok: true };
}
