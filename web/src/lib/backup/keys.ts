/**
 * Which passphrase opens a backup. Backups to destinations are encrypted with the session's
 * database password, pre-migration backups with the clinic password typed at unlock, safety
 * snapshots with the session's database password, so a reader tries the session password first
 * and a typed one second. A backup made on another computer (the clinic's computer died, this is
 * a new install) was encrypted with that computer's database password, which is derived from the
 * clinic password and that computer's salt: the header's bootstrap metadata carries the salt, so
 * the typed clinic password is also tried through that derivation. Only the first frame is tried,
 * which is why a prefix of the file (the header and that frame, `readBackupPrefixNative`) is enough.
 */

import { deriveDbPassword } from '../keys/keyMaterial';
import { sessionDbPassword } from '../keys/resolve';
import { asV2Header, decodeV2Frame, decryptBackup, headerSaltBytes, isEncryptedBackup, readEncryptedBackupMetadata, readU32 } from './codec';
import { deriveBackupKey, open } from './crypto';
import { BACKUP_FORMAT_VERSION_V1, BACKUP_FORMAT_VERSION_V2, V2_PREFIX_LENGTH, type BackupHeader } from './format';

export type KeyVia = 'session' | 'typed' | 'clinic-password';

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

const HEX_SALT = /^[0-9a-f]{32}$/i;

/** The derivation a backup's writer used for its database password: {salt, kdVersion} when usable. */
export function backupBootstrapMeta(bytes: Uint8Array): { salt: string; kdVersion: number } | null {
  const meta = readEncryptedBackupMetadata(bytes)?.bootstrapMeta as { salt?: unknown; kdVersion?: unknown } | undefined;
  if (!meta || typeof meta.salt !== 'string' || typeof meta.kdVersion !== 'number') return null;
  return { salt: meta.salt, kdVersion: meta.kdVersion };
}

/** The database password of the computer that wrote the backup, from the clinic password typed here. */
async function writersDatabasePassword(bytes: Uint8Array, typed: string): Promise<string | null> {
  const meta = backupBootstrapMeta(bytes);
  if (!meta || meta.kdVersion !== 1 || !HEX_SALT.test(meta.salt)) return null;
  return deriveDbPassword(typed, meta.salt.toLowerCase());
}

/**
 * Tries the session password, then the typed one as it stands, then the typed clinic password
 * through the writer's derivation; the first that opens the file wins.
 */
export async function resolveRestoreKey(bytes: Uint8Array, typed: string): Promise<ResolvedRestoreKey> {
  if (!hasVerifiableFrame(bytes)) return { key: null, via: null, attempts: [], refused: 'no-verifiable-frames' };
  const session = sessionDbPassword.getValue();
  const candidates: { via: KeyVia; passphrase: () => Promise<string | null> }[] = [];
  if (session) candidates.push({ via: 'session', passphrase: async () => session });
  if (typed && typed !== session) {
    candidates.push({ via: 'typed', passphrase: async () => typed });
    candidates.push({ via: 'clinic-password', passphrase: () => writersDatabasePassword(bytes, typed) });
  }
  const attempts: KeyAttempt[] = [];
  const tried = new Set<string>();
  for (const candidate of candidates) {
    const started = performance.now();
    const passphrase = await candidate.passphrase();
    if (passphrase === null || tried.has(passphrase)) continue;
    tried.add(passphrase);
    const ok = await validateBackupPassword(bytes, passphrase);
    attempts.push({ via: candidate.via, ok, ms: Math.round(performance.now() - started) });
    if (ok) return { key: passphrase, via: candidate.via, attempts };
  }
  return { key: null, via: null, attempts };
}

/** A file written by an early build that protected its backups with an empty passphrase. */
export async function isEmptyPasswordVintage(bytes: Uint8Array): Promise<boolean> {
  const header = isEncryptedBackup(bytes) && bytes[4] === BACKUP_FORMAT_VERSION_V2 ? v2HeaderOf(bytes) : null;
  if (header && !hasFrames(header)) return false;
  return validateBackupPassword(bytes, '');
}
