/**
 * A backup file the user picked to restore from (the restore card, the first-run "restore a
 * clinic" screen): what it is, which passphrase opens it, whose clinic it is, and applying it.
 *
 * The passphrase: this session's database password first; then the clinic password the user
 * types, as it stands and through the derivation of the computer that wrote the backup (its
 * header's bootstrap metadata), so a backup made on a computer that is gone opens on a new one.
 * When nothing opens the first frame, the second is tried with the same passphrases: if it opens,
 * the file is damaged, not the password wrong.
 */

import type { ClinicDatabase } from '../../db';
import { decryptBackup, isEncryptedBackup } from '../backup/codec';
import type { BackupMetadata, ParsedBackup } from '../backup/format';
import {
  backupClinicId,
  bytesFile,
  inspectBackupBytes,
  inspectBackupPath,
  inspectedMetadata,
  nativeFile,
  type InspectedBackup,
  type RandomAccessFile,
} from '../backup/inspect';
import { isEmptyPasswordVintage, resolveRestoreKey, type KeyVia } from '../backup/keys';
import { parseBackupFile } from '../backup/reader';
import { logInfo } from '../log';
import type { RestoreMode } from './marker';
import { parseBackupFileNative, restoreFromBackup, type RestoreProgressCallback, type RestoreResult } from './restore';

export type PickedSource = { kind: 'native'; path: string } | { kind: 'bytes'; bytes: Uint8Array };

export interface PickedBackup {
  source: PickedSource;
  inspected: InspectedBackup;
  metadata: BackupMetadata;
  /** A plain JSON export (picked outside the desktop): already parsed, opened by no passphrase. */
  json?: ParsedBackup;
}

/** Why no passphrase opened the backup; each is its own message (translation keys). */
export const KeyRefusal = {
  noVerifiableFrames: 'backup.error.noVerifiableFrames',
  emptyPasswordVintage: 'backup.error.emptyPasswordVintage',
  needsPassword: 'restoreFile.needsPassword',
  wrongPassword: 'restoreFile.wrongPassword',
  damaged: 'restoreFile.damaged',
  joinedDevice: 'restoreFile.joinedDeviceBackup',
} as const;

export type KeyRefusalKey = (typeof KeyRefusal)[keyof typeof KeyRefusal];

export type UnlockOutcome = { ok: true; key: string; via: KeyVia } | { ok: false; refusal: KeyRefusalKey };

/** Checks the picked file's structure; throws `BackupPickError` with the reason when it is not a whole backup. */
export async function inspectPicked(source: PickedSource): Promise<PickedBackup> {
  if (source.kind === 'bytes' && source.bytes.length > 0 && !isEncryptedBackup(source.bytes)) {
    const json = await parseBackupFile(source.bytes, null).catch(() => null);
    if (json) return { source, inspected: { version: 1, size: source.bytes.length, metadata: json.metadata, prefix: new Uint8Array(0) }, metadata: json.metadata, json };
  }
  const inspected = source.kind === 'native' ? await inspectBackupPath(source.path) : await inspectBackupBytes(source.bytes);
  return { source, inspected, metadata: inspectedMetadata(inspected) };
}

/** Finds the passphrase of a picked backup from the session and the typed clinic password (may be empty). */
export async function unlockPicked(picked: PickedBackup, typed: string): Promise<UnlockOutcome> {
  if (picked.json) return { ok: true, key: '', via: 'session' };
  const { inspected } = picked;
  const resolved = await resolveRestoreKey(inspected.prefix, typed);
  if (resolved.refused === 'no-verifiable-frames') return { ok: false, refusal: KeyRefusal.noVerifiableFrames };
  if (resolved.key && resolved.via) return { ok: true, key: resolved.key, via: resolved.via };
  logInfo({ context: 'restore-file-picker', action: 'key-unresolved', attempts: resolved.attempts });
  if (inspected.version === 2 && inspected.secondFramePrefix) {
    const second = await resolveRestoreKey(inspected.secondFramePrefix, typed);
    if (second.key) {
      logInfo({ context: 'restore-file-picker', action: 'first-frame-damaged' });
      return { ok: false, refusal: KeyRefusal.damaged };
    }
  }
  if (await isEmptyPasswordVintage(inspected.prefix)) return { ok: false, refusal: KeyRefusal.emptyPasswordVintage };
  if (!typed) return { ok: false, refusal: KeyRefusal.needsPassword };
  const meta = picked.metadata.bootstrapMeta;
  // A joined device's database password came from the clinic's hub and is derived from nothing typed.
  if (meta && meta.kdVersion === 0 && !meta.salt) return { ok: false, refusal: KeyRefusal.joinedDevice };
  return { ok: false, refusal: KeyRefusal.wrongPassword };
}

function reopen(source: PickedSource): () => Promise<RandomAccessFile> {
  return source.kind === 'native' ? () => nativeFile(source.path) : async () => bytesFile(source.bytes);
}

/** The clinic identifier the backup carries (read with its passphrase), or null. */
export async function pickedClinicId(picked: PickedBackup, key: string): Promise<string | null> {
  if (picked.json) return null;
  return backupClinicId(picked.inspected, reopen(picked.source), key);
}

/** Applies the picked backup: streamed frame by frame from a file, from memory otherwise. */
export async function restorePicked(
  db: ClinicDatabase,
  picked: PickedBackup,
  key: string,
  mode: RestoreMode,
  userId: string,
  clinicId: string,
  onProgress?: RestoreProgressCallback,
  signal?: AbortSignal,
): Promise<RestoreResult> {
  if (picked.json) return restoreFromBackup(db, picked.json, mode, userId, clinicId, onProgress, signal);
  if (picked.source.kind === 'native') return parseBackupFileNative(picked.source.path, key, db, mode, userId, clinicId, onProgress, signal);
  const parsed = picked.inspected.version === 1 ? await decryptBackup(picked.inspected.prefix, key) : await parseBackupFile(picked.source.bytes, key);
  if (!parsed) throw new Error('backup.error.invalidFile');
  return restoreFromBackup(db, parsed, mode, userId, clinicId, onProgress, signal);
}
