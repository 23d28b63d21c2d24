/**
 * The ways from typed text to an open clinic database: a new clinic on this device, the unlock of a
 * set-up device, the recovery of a database without a set-up record, and the reset with the
 * recovery key. Each leaves the database open with its post-open set-up done; the provider decides
 * what to show next.
 */

import {
  closeClinicDatabase,
  openClinicDatabase,
  type ClinicDatabase,
  type ClinicSettingsDoc,
} from '../../db';
import { getHostnameOrDefault } from './hostname';
import { claimClinicId, getClinicId, requestNewClinicId } from '../identity/clinicId';
import { getDeviceId } from '../identity/deviceId';
import {
  clearBootstrapRecord,
  mergeBootstrapRecord,
  readBootstrapRecord,
  type BootstrapRecord,
} from '../keys/bootstrapStore';
import {
  checkSentinel,
  deriveDbPassword,
  generateRecoveryKey,
  hashRecoveryKey,
  KEY_HASH_MISMATCH,
  newSaltHex,
  SENTINEL_MARKER,
  SENTINEL_MISMATCH,
  sha256Hex,
  unwrapSecret,
  wrapSecret,
  bytesToHex,
} from '../keys/keyMaterial';
import { resolveDbPassword } from '../keys/resolve';
import { errorMessage, logInfo } from '../log';
import { upsertDevice } from '../sync/devices';
import { attachDatabaseMiddlewares } from './attach';

/** A typed password that does not open this clinic. */
export class WrongPasswordError extends Error {
  constructor(message = 'db.invalidPassword') {
    super(message);
    this.name = 'WrongPasswordError';
  }
}

/** Whether an open failed because the password is not the database's. */
export function isWrongPasswordFailure(err: unknown): boolean {
  if (err instanceof WrongPasswordError) return true;
  if (err instanceof Error && (err.message === SENTINEL_MISMATCH || err.message === KEY_HASH_MISMATCH)) return true;
  return typeof err === 'object' && err !== null && (err as { code?: unknown }).code === 'DB1';
}

const SETTINGS_QUERY_LIMIT = 10;

/** The clinic settings documents that exist (normally one), deleted ones left out. */
async function settingsDocuments(db: ClinicDatabase) {
  return db.clinicSettings.find({ limit: SETTINGS_QUERY_LIMIT }).exec();
}

async function readSentinel(db: ClinicDatabase): Promise<string | undefined> {
  const [settings] = await settingsDocuments(db);
  return settings ? (settings.toJSON() as ClinicSettingsDoc).sentinel : undefined;
}

async function patchSettings(db: ClinicDatabase, patch: Partial<ClinicSettingsDoc>): Promise<void> {
  for (const doc of await settingsDocuments(db)) await doc.incrementalPatch({ ...patch, updatedAt: Date.now() });
}

/** Opens with a password and closes again on a wrong sentinel, so the next attempt starts fresh. */
async function openChecked(password: string): Promise<ClinicDatabase> {
  const db = await openClinicDatabase(password);
  try {
    checkSentinel(await readSentinel(db));
  } catch (err) {
    await closeClinicDatabase();
    throw err;
  }
  return db;
}

export interface NewRecoveryKey {
  key: string;
  recoveryKeySalt: string;
  recoveryKeyHash: string;
  wrapped: string;
}

/** A new recovery key, its salt and hash, and the database password wrapped under it. */
export async function makeRecoveryKey(password: string): Promise<NewRecoveryKey> {
  const key = generateRecoveryKey();
  const recoveryKeySalt = bytesToHex(crypto.getRandomValues(new Uint8Array(16)));
  const recoveryKeyHash = await hashRecoveryKey(key, recoveryKeySalt);
  const wrapped = await wrapSecret(password, key);
  return { key, recoveryKeySalt, recoveryKeyHash, wrapped };
}

/** Stores a new recovery key's material in the record (when one exists) and the clinic settings. */
export async function storeRecoveryKey(db: ClinicDatabase, made: NewRecoveryKey): Promise<void> {
  if (await readBootstrapRecord()) {
    await mergeBootstrapRecord({
      recoveryKeyHash: made.recoveryKeyHash,
      recoveryKeySalt: made.recoveryKeySalt,
      encryptedDbPassword: made.wrapped,
    });
  }
  await patchSettings(db, { recoveryKeyHash: made.recoveryKeyHash, encryptedDbPassword: made.wrapped });
}

/** The recovery key to show, or null when generating it failed (the clinic opens without one). */
export async function generateAndStoreRecoveryKey(db: ClinicDatabase, password: string): Promise<string | null> {
  try {
    const made = await makeRecoveryKey(password);
    await storeRecoveryKey(db, made);
    logInfo({ context: 'recovery', action: 'recovery-key-generated' });
    return made.key;
  } catch (err) {
    logInfo({ context: 'recovery', action: 'recovery-key-generation-failed', error: errorMessage(err) });
    return null;
  }
}

export interface CreatedClinic {
  db: ClinicDatabase;
  recoveryKey: string | null;
}

/**
 * A new clinic from the first-run password. A retry after an attempt that already wrote the record
 * reuses its salt and clinic id: when the clinic database exists, the stored keyHash decides whether
 * the password is the one it was made with; when it does not exist yet, keyHash is written anew.
 */
export async function createClinic(password: string, clinicDbExists: () => Promise<boolean>): Promise<CreatedClinic> {
  const record = await readBootstrapRecord();
  let dbPassword: string;
  if (record?.isSetUp === true && record.salt) {
    dbPassword = await deriveDbPassword(password, record.salt);
    logInfo({ context: 'initDb', action: 'first-run-reuse-existing-salt', saltPrefix: record.salt.slice(0, 8) });
    const keyHash = await sha256Hex(dbPassword);
    if (record.keyHash && record.keyHash !== keyHash) {
      if (await clinicDbExists()) {
        logInfo({ context: 'encryption', action: 'key-hash-mismatch' });
        throw new WrongPasswordError();
      }
      await mergeBootstrapRecord({ keyHash });
    } else if (!record.keyHash) {
      await mergeBootstrapRecord({ keyHash });
    }
  } else {
    const salt = newSaltHex();
    dbPassword = await deriveDbPassword(password, salt);
    logInfo({ context: 'initDb', action: 'first-run-new-salt', saltPrefix: salt.slice(0, 8) });
    const clinicId = await requestNewClinicId();
    await clearBootstrapRecord();
    await claimClinicId(clinicId);
    await mergeBootstrapRecord({ isSetUp: true, salt, kdVersion: 1, keyHash: await sha256Hex(dbPassword) });
  }
  const db = await openClinicDatabase(dbPassword);
  await attachDatabaseMiddlewares(db, dbPassword);
  try {
    await upsertDevice(db, {
      deviceId: getDeviceId(),
      name: await getHostnameOrDefault(),
      isPrimary: true,
      clinicId: getClinicId(),
    });
  } catch (err) {
    logInfo({ context: 'DatabaseProvider', action: 'founder-upsert-failed', error: errorMessage(err) });
  }
  await patchSettings(db, { sentinel: SENTINEL_MARKER });
  const recoveryKey = await generateAndStoreRecoveryKey(db, dbPassword);
  return { db, recoveryKey };
}

/** The unlock of a set-up device; the caller finishes the open. */
export async function unlockReturning(record: BootstrapRecord, typed: string): Promise<ClinicDatabase> {
  const password = await resolveDbPassword(record, typed);
  logInfo({
    context: 'initDb',
    action: 'returning-key-resolved',
    kdVersion: record.kdVersion,
    hasSalt: Boolean(record.salt),
    hasWrappedKey: Boolean(record.encryptedDbPassword),
  });
  const keyHash = await sha256Hex(password);
  if (record.keyHash && keyHash !== record.keyHash) {
    logInfo({ context: 'encryption', action: 'key-hash-mismatch' });
    throw new WrongPasswordError();
  }
  logInfo({ context: 'initDb', action: 'opening-database...' });
  const db = await openChecked(password);
  logInfo({ context: 'initDb', action: 'database-opened-ok' });
  if (!(await readSentinel(db))) await patchSettings(db, { sentinel: SENTINEL_MARKER });
  if (!record.keyHash) await mergeBootstrapRecord({ keyHash });
  await attachDatabaseMiddlewares(db, password);
  return db;
}

/** A clinic database without a set-up record, opened with the typed text as its own password. */
export async function recoverOrphanedDatabase(typed: string): Promise<CreatedClinic> {
  const db = await openChecked(typed);
  await attachDatabaseMiddlewares(db, typed);
  await mergeBootstrapRecord({ isSetUp: true, salt: '', kdVersion: 0, keyHash: await sha256Hex(typed) });
  logInfo({ context: 'orphaned-recovery', action: 'bootstrap-rebuilt', kdVersion: 0 });
  const recoveryKey = await generateAndStoreRecoveryKey(db, typed);
  return { db, recoveryKey };
}

/** Opens with the password the recovery key unwraps and sets a new password for this device. */
export async function resetPasswordWithRecoveryKey(key: string, newPassword: string): Promise<ClinicDatabase> {
  const record = await readBootstrapRecord();
  if (!record?.encryptedDbPassword) throw new Error('No encrypted DB password stored');
  const password = await unwrapSecret(record.encryptedDbPassword, key);
  logInfo({ context: 'recovery', action: 'db-password-decrypted' });
  const keyHash = await sha256Hex(password);
  if (record.keyHash && keyHash !== record.keyHash) {
    logInfo({ context: 'encryption', action: 'key-hash-mismatch' });
    throw new Error(KEY_HASH_MISMATCH);
  }
  const db = await openClinicDatabase(password);
  await attachDatabaseMiddlewares(db, password);
  await mergeBootstrapRecord({
    salt: '',
    kdVersion: 0,
    keyHash,
    passwordWrappedDbPassword: await wrapSecret(password, newPassword),
  });
  return db;
}

/**
 * A new recovery key from the security tab, after the current password was checked. The device
 * password wrap of a joined device stays: the new key goes where a founding device keeps it, and
 * the device password wrap moves to passwordWrappedDbPassword when nothing is stored there yet.
 */
export async function regenerateRecoveryKey(db: ClinicDatabase, typed: string): Promise<string | null> {
  const record = await readBootstrapRecord();
  if (!record?.keyHash) return null;
  const password = await resolveDbPassword(record, typed);
  if ((await sha256Hex(password)) !== record.keyHash) return null;
  const made = await makeRecoveryKey(password);
  if (record.joinedDevice && record.encryptedDbPassword && !record.passwordWrappedDbPassword) {
    await mergeBootstrapRecord({ passwordWrappedDbPassword: record.encryptedDbPassword });
  }
  await storeRecoveryKey(db, made);
  logInfo({ context: 'recovery', action: 'recovery-key-regenerated' });
  return made.key;
}
