/**
 * The error codes of the backup readers and writers, thrown as error messages. The codes that are
 * translation keys are shown by the restore screens; the others carry their details in the text.
 */

export const BackupError = {
  notEncrypted: 'backup.notEncrypted',
  v2HeaderInvalid: 'backup.v2HeaderInvalid',
  legacyNoHlc: 'backup.legacyNoHlc',
  v2MissingFooter: 'backup.v2MissingFooter',
  missingFooter: 'backup.missingFooter',
  v2FrameTruncated: 'backup.v2FrameTruncated',
  decryptionFailed: 'backup.decryptionFailed',
  corruptFrame: 'backup.corruptFrame',
  frameMismatch: 'backup.frameMismatch',
  v2TrailingBytes: 'backup.v2TrailingBytes',
  emptyPassword: 'backup.emptyPassword',
  passwordTooShort: 'backup.passwordTooShort',
  preMigrationBackupShaMissing: 'backup.preMigrationBackupShaMissing',
  safetySnapshotShaMissing: 'backup.safetySnapshotShaMissing',
  lockedByBackup: 'backup.error.lockedByBackup',
  lockedByRestore: 'backup.error.lockedByRestore',
  destinationEmpty: 'backup.error.destinationEmpty',
  destinationNotWritable: 'backup.error.destinationNotWritable',
  sessionLocked: 'backup.error.sessionLocked',
  createFailed: 'backup.error.createFailed',
} as const;

/** The version 1 reader's own plain texts. */
export const V1_NOT_ENCRYPTED = 'Not an encrypted backup';

export function unsupportedVersion(version: number): string {
  return `backup.unsupportedVersion:${version}`;
}

export function v1UnsupportedVersion(version: number): string {
  return `Unsupported backup format version: ${version}`;
}

export function frameLenInvalid(frameIndexInFile: number, length: number): string {
  return `backup.frameLenInvalid: frame ${frameIndexInFile} length ${length} exceeds file bounds`;
}

export function truncatedRead(expected: number, got: number): string {
  return `backup.truncated: expected ${expected} bytes, got ${got}`;
}

export function shortWrite(written: number, total: number): string {
  return `backup.writeFailed: short write (${written}/${total} bytes)`;
}

export const FRAME_LAYOUT_DESYNC = '[Morvid] writeV2BackupNative frame-layout desync — header/stream mismatch; .tmp left for cleanup';

/** The message of a thrown value as the screens compare it. */
export function errorCode(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : String(err);
}

export function isUnsupportedVersionError(message: string): boolean {
  return message.startsWith('backup.unsupportedVersion');
}
