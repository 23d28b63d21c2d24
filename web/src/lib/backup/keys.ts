/**
 * Which passphrase opens a backup. Backups to destinations are encrypted with the session's
 * database password, pre-migration backups with the clinic password typed at unlock, safety
 * snapshots with whatever opened the restored file, so a reader tries the session password first
 * and a typed one second. Only the first frame is tried, which is why a prefix of the file (the
 * header and that frame, `readBackupPrefixNative`) is enough.
 */

import { sessionDbPassword } from '../keys/resolve';
import { asV2Header, decodeV2Frame, decryptBackup, headerSaltBytes, isEncryptedBackup, readEncryptedBackupMetadata, readU32 } from './codec';
import { deriveBackupKey, open } from './crypto';
import { BACKUP_FORMAT_VERSION_V1, BACKUP_FORMAT_VERSION_V2, V2_PREFIX_LENGTH, type BackupHeader } from './format';

export type KeyVia = 'session' | 'typed';

export interface KeyAttempt {
  via: KeyVia;
  ok: boolean;
  ms: number;
}

export interface ResolvedRestoreKey {
  key: string | null;
  via: KeyVia | null;
  attempts: KeyAttempt[];
  refused?: 'no-verifiable-frames';
}

function v2HeaderOf(bytes: Uint8Array): BackupHeader | null {
  return asV2Header(readEncryptedBackupMetadata(bytes));
}

function hasFrames(header: BackupHeader): boolean {
  return header.framesPerCollection.some((e) => e.frameCount > 0);
}

/** True when the passphrase decrypts the file's first frame (or, in version 1, the whole blob). */
export async function validateBackupPassword(bytes: Uint8Array, passphrase: string): Promise<boolean> {
  try {
    if (!isEncryptedBackup(bytes)) return false;
    if (bytes[4] === BACKUP_FORMAT_VERSION_V1) {
      await decryptBackup(bytes, passphrase);
      return true;
    }
    if (bytes[4] !== BACKUP_FORMAT_VERSION_V2) return false;
    const header = v2HeaderOf(bytes);
    if (!header) return false;
    const key = await deriveBackupKey(passphrase, headerSaltBytes(header));
    if (!hasFrames(header)) return true;
    const frame = decodeV2Frame(bytes, V2_PREFIX_LENGTH + readU32(bytes, 5));
    await open(key, frame.iv, frame.ciphertext);
    return true;
  } catch {
    return false;
  }
}

/** A version 2 file none of whose entries has a frame cannot prove any passphrase. */
function hasVerifiableFrame(bytes: Uint8Array): boolean {
  if (!isEncryptedBackup(bytes) || bytes[4] !== BACKUP_FORMAT_VERSION_V2) return true;
  const header = v2HeaderOf(bytes);
  return header === null || hasFrames(header);
}

/** Tries the session password, then the typed one; the first that opens the file wins. */
export async function resolveRestoreKey(bytes: Uint8Array, typed: string): Promise<ResolvedRestoreKey> {
  if (!hasVerifiableFrame(bytes)) return { key: null, via: null, attempts: [], refused: 'no-verifiable-frames' };
  const session = sessionDbPassword.getValue();
  const candidates: { via: KeyVia; passphrase: string }[] = [];
  if (session) candidates.push({ via: 'session', passphrase: session });
  if (typed && typed !== session) candidates.push({ via: 'typed', passphrase: typed });
  const attempts: KeyAttempt[] = [];
  for (const candidate of candidates) {
    const started = performance.now();
    const ok = await validateBackupPassword(bytes, candidate.passphrase);
    attempts.push({ via: candidate.via, ok, ms: Math.round(performance.now() - started) });
    if (ok) return { key: candidate.passphrase, via: candidate.via, attempts };
  }
  return { key: null, via: null, attempts };
}

/** A file written by an early build that protected its backups with an empty passphrase. */
export async function isEmptyPasswordVintage(bytes: Uint8Array): Promise<boolean> {
  const header = isEncryptedBackup(bytes) && bytes[4] === BACKUP_FORMAT_VERSION_V2 ? v2HeaderOf(bytes) : null;
  if (header && !hasFrames(header)) return false;
  return validateBackupPassword(bytes, '');
}
