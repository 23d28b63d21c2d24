/**
 * A clinic brought back on a new computer from one of its backups: the first-run road for a clinic
 * whose computer died. The backup opens with the clinic password it was made under (through the
 * derivation its header carries); this device is then set up as that clinic: the same salt and
 * key-derivation version, so the same clinic password gives the same database password, the
 * backup's clinic identifier, and every record of the backup restored in full mode. Other devices
 * of the clinic can pair with it afterwards as with the clinic's founding computer.
 *
 * The set-up record is written before the database is created: a computer that is switched off
 * during the restore starts on the unlock form of that clinic, with the restore marker that keeps
 * it from sharing until a restore finishes (the banner offers it again).
 */

import { openClinicDatabase, type ClinicDatabase, type ClinicSettingsDoc } from '../../db';
import { attachDatabaseMiddlewares } from '../boot/attach';
import { getHostnameOrDefault } from '../boot/hostname';
import { generateAndStoreRecoveryKey } from '../boot/openSequence';
import { adoptJoinedClinicId, getClinicId } from '../identity/clinicId';
import { getDeviceId } from '../identity/deviceId';
import { clearBootstrapRecord, mergeBootstrapRecord } from '../keys/bootstrapStore';
import { deriveDbPassword, SENTINEL_MARKER, sha256Hex } from '../keys/keyMaterial';
import { errorMessage, logInfo } from '../log';
import { upsertDevice } from '../sync/devices';
import { pickedClinicId, restorePicked, type PickedBackup } from './pickedBackup';
import type { RestoreProgressCallback, RestoreResult } from './restore';

export interface RestoredClinic {
  db: ClinicDatabase;
  recoveryKey: string | null;
  result: RestoreResult;
  clinicId: string | null;
}

const HEX_SALT = /^[0-9a-f]{32}$/i;

/**
 * The database password this device takes: the writer's own (derived from the typed clinic
 * password and the writer's salt when the writer derived it; else the passphrase that opened the
 * backup, which for a clinic that derives nothing is its password as typed).
 */
async function databasePasswordFor(picked: PickedBackup, typed: string, key: string): Promise<string> {
  const meta = picked.metadata.bootstrapMeta;
  if (meta && meta.kdVersion === 1 && HEX_SALT.test(meta.salt) && typed) return deriveDbPassword(typed, meta.salt.toLowerCase());
  return key;
}

export async function restoreClinicFromBackup(
  picked: PickedBackup,
  typed: string,
  key: string,
  onProgress?: RestoreProgressCallback,
): Promise<RestoredClinic> {
  const meta = picked.metadata.bootstrapMeta;
  const dbPassword = await databasePasswordFor(picked, typed, key);
  const clinicId = await pickedClinicId(picked, key);
  logInfo({ context: 'restore-clinic', action: 'start', kdVersion: meta?.kdVersion ?? 0, hasClinicId: clinicId !== null });

  await clearBootstrapRecord();
  if (clinicId) await adoptJoinedClinicId(clinicId);
  const derived = meta?.kdVersion === 1 && HEX_SALT.test(meta.salt) && typed !== '';
  await mergeBootstrapRecord({
    isSetUp: true,
    salt: derived ? meta!.salt.toLowerCase() : '',
    kdVersion: derived ? 1 : 0,
    keyHash: await sha256Hex(dbPassword),
  });

  const db = await openClinicDatabase(dbPassword);
  await attachDatabaseMiddlewares(db, dbPassword);
  const result = await restorePicked(db, picked, key, 'full', 'bootstrap', getClinicId(), onProgress);
  logInfo({ context: 'restore-clinic', action: 'restored', ...result });

  const [settings] = await db.clinicSettings.find({ limit: 1 }).exec();
  if (settings && !(settings.toJSON() as ClinicSettingsDoc).sentinel) await settings.incrementalPatch({ sentinel: SENTINEL_MARKER, updatedAt: Date.now() });
  try {
    await upsertDevice(db, { deviceId: getDeviceId(), name: await getHostnameOrDefault(), isPrimary: true, clinicId: getClinicId() });
  } catch (err) {
    logInfo({ context: 'restore-clinic', action: 'device-upsert-failed', error: errorMessage(err) });
  }
  const recoveryKey = await generateAndStoreRecoveryKey(db, dbPassword);
  return { db, recoveryKey, result, clinicId };
}
