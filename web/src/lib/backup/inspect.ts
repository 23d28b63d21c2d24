/**
 * What a picked file is, before anything is restored from it: empty, not a backup at all, a
 * format this program does not know, cut off (a copy that stopped part-way), damaged (its layout
 * does not hold together), too old to restore, or a backup whose structure is whole. For a whole
 * version 2 file the frames are walked by their length fields only (nothing is decrypted or held
 * in memory): every frame the header announces must be there and the last must end right at the
 * footer. Every length read from the file is checked against the file's size before anything of
 * that length is read, so a forged header or frame length costs nothing.
 *
 * The walk also keeps where the second frame and the clinic identifier's frame are: a passphrase
 * that fails on the first frame is tried on the second (a damaged first frame is then told apart
 * from a wrong password), and the clinic identifier tells whose backup it is.
 */

import {
  asV2Header,
  concatBytes,
  decryptBackup,
  hasV2Footer,
  headerSaltBytes,
  isPreHlcBackupVersion,
  metadataOfHeader,
  openFrame,
  readEncryptedBackupMetadata,
  readU32,
  splitFrameBody,
} from './codec';
import { deriveBackupKey } from './crypto';
import { BackupError } from './errors';
import { BackupFileReader } from './fileio';
import { walkFrameLengths, type FramePlace } from './frameWalk';
import {
  BACKUP_FORMAT_VERSION_V1,
  BACKUP_FORMAT_VERSION_V2,
  BACKUP_MAGIC,
  CLINIC_ID_ENTRY,
  V2_FOOTER_LENGTH,
  V2_PREFIX_LENGTH,
  type BackupHeader,
  type BackupMetadata,
} from './format';

/** Why a picked file cannot be restored; each is its own message (translation keys). */
export const PickRefusal = {
  empty: 'restoreFile.empty',
  notBackup: 'restoreFile.notBackup',
  unsupportedVersion: 'restoreFile.unsupportedVersion',
  truncated: 'restoreFile.truncated',
  damaged: 'restoreFile.damaged',
  legacy: 'backup.legacyNoHlc',
  unreadable: 'restoreFile.unreadable',
} as const;

export type PickRefusalKey = (typeof PickRefusal)[keyof typeof PickRefusal];

/** A file that is not a restorable backup, with the message key and its values. */
export class BackupPickError extends Error {
  constructor(
    readonly reason: PickRefusalKey,
    readonly values: Record<string, string | number> = {},
  ) {
    super(reason);
    this.name = 'BackupPickError';
  }
}

/** Reads of a file at given offsets: the shell's file handle, or bytes already in memory. */
export interface RandomAccessFile {
  readonly size: number;
  readAt(offset: number, count: number): Promise<Uint8Array>;
  close(): Promise<void>;
}

export function bytesFile(bytes: Uint8Array): RandomAccessFile {
  return {
    size: bytes.length,
    readAt: async (offset, count) => {
      if (offset < 0 || offset + count > bytes.length) throw new Error(BackupError.v2FrameTruncated);
      return bytes.subarray(offset, offset + count);
    },
    close: async () => undefined,
  };
}

export async function nativeFile(path: string): Promise<RandomAccessFile> {
  const reader = await BackupFileReader.open(path);
  return {
    size: reader.size,
    readAt: (offset, count) => reader.readAt(offset, count),
    close: () => reader.close(),
  };
}

export interface InspectedV2 {
  version: 2;
  size: number;
  header: BackupHeader;
  headerLength: number;
  /** Magic, version, header length, header and the first frame: enough to check a passphrase. */
  prefix: Uint8Array;
  /** The same with the second frame in the first frame's place, when the file has two. */
  secondFramePrefix: Uint8Array | null;
  clinicIdFrame: FramePlace | null;
  /** Index within its entry of the clinic identifier's frame (0). */
  clinicIdEntryIndex: number;
}

export interface InspectedV1 {
  version: 1;
  size: number;
  metadata: BackupMetadata;
  /** The whole file (a version 1 backup is one blob). */
  prefix: Uint8Array;
}

export type InspectedBackup = InspectedV1 | InspectedV2;

/** Metadata of either version in the shape the screens show. */
export function inspectedMetadata(inspected: InspectedBackup): BackupMetadata {
  if (inspected.version === 1) return inspected.metadata;
  return metadataOfHeader(inspected.header);
}

function startsWithMagic(bytes: Uint8Array): boolean {
  return BACKUP_MAGIC.every((b, i) => bytes[i] === b);
}

async function inspectV1(file: RandomAccessFile): Promise<InspectedV1> {
  if (file.size < V2_PREFIX_LENGTH) throw new BackupPickError(PickRefusal.truncated, { percent: 0 });
  const lengthField = await file.readAt(5, 4);
  const metadataLength = readU32(lengthField, 0);
  // Metadata, salt and IV must fit before anything else is read.
  if (V2_PREFIX_LENGTH + metadataLength + 28 > file.size) throw new BackupPickError(PickRefusal.damaged);
  const bytes = await file.readAt(0, file.size);
  const metadata = readEncryptedBackupMetadata(bytes) as BackupMetadata | null;
  if (!metadata || typeof metadata.createdAt !== 'number') throw new BackupPickError(PickRefusal.damaged);
  if (isPreHlcBackupVersion(metadata.appVersion)) throw new BackupPickError(PickRefusal.legacy);
  return { version: 1, size: file.size, metadata, prefix: bytes };
}

function percentOf(size: number, expected: number): number {
  return Math.max(0, Math.min(99, Math.floor((size / Math.max(1, expected)) * 100)));
}

async function inspectV2(file: RandomAccessFile): Promise<InspectedV2> {
  const { size } = file;
  if (size < V2_PREFIX_LENGTH) throw new BackupPickError(PickRefusal.truncated, { percent: 0 });
  // A file that ends in its footer was written whole: lengths that reach past it were changed.
  const footerAt = size - V2_FOOTER_LENGTH;
  const footerPresent = size >= V2_PREFIX_LENGTH + V2_FOOTER_LENGTH && hasV2Footer(await file.readAt(footerAt, V2_FOOTER_LENGTH));
  const headerLength = readU32(await file.readAt(5, 4), 0);
  if (V2_PREFIX_LENGTH + headerLength + (footerPresent ? V2_FOOTER_LENGTH : 0) > size) {
    throw new BackupPickError(footerPresent ? PickRefusal.damaged : PickRefusal.truncated, { percent: 0 });
  }
  const headerBytes = await file.readAt(V2_PREFIX_LENGTH, headerLength);
  const head = concatBytes([await file.readAt(0, V2_PREFIX_LENGTH), headerBytes]);
  const header = asV2Header(readEncryptedBackupMetadata(head));
  if (!header) throw new BackupPickError(PickRefusal.damaged);
  try {
    headerSaltBytes(header);
  } catch {
    throw new BackupPickError(PickRefusal.damaged);
  }
  if (isPreHlcBackupVersion(header.appVersion)) throw new BackupPickError(PickRefusal.legacy);

  // The frames by their length fields alone. A file cut off part-way has no footer: how far its
  // frames reach tells how much of it is there.
  const limit = footerPresent ? footerAt : size;
  const framesStart = V2_PREFIX_LENGTH + headerLength;
  const walk = await walkFrameLengths((o, c) => file.readAt(o, c), header, framesStart, limit);
  if (!footerPresent || walk.overrun) {
    // Without a footer the file was cut off; with one, frames that run into it mean a changed layout.
    if (footerPresent) throw new BackupPickError(PickRefusal.damaged);
    const expected = expectedSize(header, framesStart, walk.end, walk.walked);
    throw new BackupPickError(PickRefusal.truncated, { percent: percentOf(size, expected) });
  }
  if (walk.end !== footerAt) throw new BackupPickError(PickRefusal.damaged);
  const places = walk.first;
  const clinicIdFrame = walk.clinicIdFrame;

  const frameBytes = async (place: FramePlace) => file.readAt(place.offset, 4 + place.length);
  const prefix = places[0] ? concatBytes([head, await frameBytes(places[0])]) : head;
  const secondFramePrefix = places[1] ? concatBytes([head, await frameBytes(places[1])]) : null;
  return { version: 2, size, header, headerLength, prefix, secondFramePrefix, clinicIdFrame, clinicIdEntryIndex: 0 };
}

/** The size the whole file would have, from the frames walked (frames are of much the same size). */
function expectedSize(header: BackupHeader, framesStart: number, walkedTo: number, walked: number): number {
  const frames = header.framesPerCollection.reduce((n, e) => n + e.frameCount, 0);
  const perFrame = walked > 0 ? (walkedTo - framesStart) / walked : 0;
  return framesStart + perFrame * frames + V2_FOOTER_LENGTH;
}

/** Inspects an opened file; closes it in every case. */
export async function inspectBackup(file: RandomAccessFile): Promise<InspectedBackup> {
  try {
    if (file.size === 0) throw new BackupPickError(PickRefusal.empty);
    const start = await file.readAt(0, Math.min(5, file.size));
    if (start.length < 4 || !startsWithMagic(start)) throw new BackupPickError(PickRefusal.notBackup);
    if (start.length < 5) throw new BackupPickError(PickRefusal.truncated, { percent: 0 });
    const version = start[4];
    if (version === BACKUP_FORMAT_VERSION_V1) return await inspectV1(file);
    if (version === BACKUP_FORMAT_VERSION_V2) return await inspectV2(file);
    throw new BackupPickError(PickRefusal.unsupportedVersion, { version });
  } catch (err) {
    if (err instanceof BackupPickError) throw err;
    throw new BackupPickError(PickRefusal.unreadable);
  } finally {
    await file.close().catch(() => undefined);
  }
}

export function inspectBackupPath(path: string): Promise<InspectedBackup> {
  return nativeFile(path).then(inspectBackup, () => {
    throw new BackupPickError(PickRefusal.unreadable);
  });
}

export function inspectBackupBytes(bytes: Uint8Array): Promise<InspectedBackup> {
  return inspectBackup(bytesFile(bytes));
}

/**
 * The clinic identifier a backup carries, read with the passphrase that opens it: the frame
 * "__clinicId__" of version 2 (read alone), the data key of version 1. Null when it has none.
 */
export async function backupClinicId(inspected: InspectedBackup, open: () => Promise<RandomAccessFile>, passphrase: string): Promise<string | null> {
  try {
    if (inspected.version === 1) {
      const parsed = await decryptBackup(inspected.prefix, passphrase);
      const id = parsed.data[CLINIC_ID_ENTRY]?.[0]?.clinicId;
      return typeof id === 'string' && id !== '' ? id : null;
    }
    if (!inspected.clinicIdFrame) return null;
    const file = await open();
    let body: Uint8Array;
    try {
      body = await file.readAt(inspected.clinicIdFrame.offset + 4, inspected.clinicIdFrame.length);
    } finally {
      await file.close().catch(() => undefined);
    }
    const key = await deriveBackupKey(passphrase, headerSaltBytes(inspected.header));
    const { iv, ciphertext } = splitFrameBody(body, BackupError.corruptFrame);
    const payload = await openFrame(key, iv, ciphertext, { collection: CLINIC_ID_ENTRY, frameIndex: inspected.clinicIdEntryIndex }, BackupError.corruptFrame);
    const id = payload.records[0]?.clinicId;
    return typeof id === 'string' && id !== '' ? id : null;
  } catch {
    return null;
  }
}
