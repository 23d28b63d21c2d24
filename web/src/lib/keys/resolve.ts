/**
 * From typed text to the database password to try, and the in-memory holder of the unlocked
 * password. A resolved password is never trusted by itself: callers compare its hash with keyHash,
 * and the database refuses a wrong password on open.
 */

import { BehaviorSubject } from 'rxjs';
import { invoke, isDesktopShell } from '../desktop';
import { errorMessage, logInfo } from '../log';
import { readBootstrapRecord, type BootstrapRecord } from './bootstrapStore';
import { deriveDbPassword, isBlankPassword, sha256Hex, unwrapSecret } from './keyMaterial';

/** The database password of the unlocked clinic; null at start and after a PIN lock. */
export const sessionDbPassword = new BehaviorSubject<string | null>(null);

export function hasClinicKey(): boolean {
  return !isBlankPassword(sessionDbPassword.getValue());
}

export async function resolveDbPassword(record: BootstrapRecord, typed: string): Promise<string> {
  if (record.passwordWrappedDbPassword) {
    try {
      return await unwrapSecret(record.passwordWrappedDbPassword, typed);
    } catch {
      // Not the reset password: try the other ways.
    }
  }
  if (record.kdVersion === 1 && record.salt) return deriveDbPassword(typed, record.salt);
  if (record.encryptedDbPassword) {
    try {
      return await unwrapSecret(record.encryptedDbPassword, typed);
    } catch {
      return typed;
    }
  }
  return typed;
}

/** Whether the prompts ask for this device's own password rather than the clinic password. */
export function isDevicePasswordMode(record: BootstrapRecord | null): boolean {
  if (!record) return false;
  if (record.joinedDevice === true) return true;
  return record.isSetUp === true && record.kdVersion === 0 && !record.salt;
}

export interface VerifyOptions {
  onMissingKeyHash?: () => Promise<boolean>;
}

/** Re-checks a typed password against keyHash; on success holds it again and hands it to the hub. */
export async function verifySessionPassword(typed: string, options: VerifyOptions = {}): Promise<boolean> {
  let password: string;
  try {
    if (isBlankPassword(typed)) return false;
    const record = await readBootstrapRecord();
    if (!record) return false;
    if (!record.keyHash) {
      if (options.onMissingKeyHash) {
        const ok = await options.onMissingKeyHash();
        logInfo({ context: 'session-lock', action: 'verify-degraded-no-keyhash', ok });
        return ok;
      }
      logInfo({ context: 'session-lock', action: 'verify-failed-no-keyhash' });
      return false;
    }
    password = await resolveDbPassword(record, typed);
    if ((await sha256Hex(password)) !== record.keyHash) return false;
    sessionDbPassword.next(password);
  } catch {
    return false;
  }
  if (isDesktopShell()) {
    try {
      await invoke('supply_clinic_keys', { dbPassword: password });
    } catch (err) {
      logInfo({ context: 'session-lock', action: 'supply-clinic-keys-failed', error: errorMessage(err) });
    }
  }
  return true;
}
