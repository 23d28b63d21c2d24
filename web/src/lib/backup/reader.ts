/**
 * Reading backup files: the stream reader of the desktop restore (one frame in memory at a time,
 * read through the shell's file handles), the prefix that is enough to check a passphrase, and the
 * whole-file reader for files already in memory or picked in the browser.
 *
 * The stream reader makes every check that needs no key before it hands out a frame: magic,
 * version, footer, header and its age. Frames are then decrypted and checked one by one, and the
 * caller applies each before the next is read.
 */

import {
  asV2Header,
  concatBytes,
  decodeV2BackupFromBytes,
  decryptBackup,
  hasV2Footer,
  headerSaltBytes,
  isEncryptedBackup,
  isPreHlcBackupVersion,
  openFrame,
  readEncryptedBackupMetadata,
  readU32,
  splitFrameBody,
  writeU32,
} from './codec';
import { deriveBackupKey, utf8Decode } from './crypto';
import { BackupError, frameLenInvalid, isUnsupportedVersionError, truncatedRead, unsupportedVersion, errorCode } from './errors';
import { BackupFileReader } from './fileio';
import { walkFrameLengths } from './frameWalk';
import {
  BACKUP_FORMAT_VERSION_V1,
  BACKUP_FORMAT_VERSION_V2,
  BACKUP_MAGIC,
  V2_FOOTER_LENGTH,
  type BackupFramePayload,
  type BackupHeader,
  type FrameLayoutEntry,
  type ParsedBackup,
} from './format';

export interface StreamedFrame {
  entry: FrameLayoutEntry;
  /** Index within its collection. */
  frameIndex: number;
  /** Index among all frames of the file. */
  frameInFile: number;
  /** The frame is the last one of its collection. */
  lastOfEntry: boolean;
  payload: BackupFramePayload;
}

function parseHeaderBytes(bytes: Uint8Array): BackupHeader {
  let parsed: unknown;
  try {
    parsed = JSON.parse(utf8Decode(bytes));
  } catch {
    throw new Error(BackupError.v2HeaderInvalid);
  }
  const header = parsed !== null && typeof parsed === 'object' ? asV2Header(parsed as Record<string, unknown>) : null;
  if (!header) throw new Error(BackupError.v2HeaderInvalid);
  return header;
}

export type OpenedBackupFile =
  | { version: 1; bytes: Uint8Array }
  | { version: 2; header: BackupHeader; stream: V2BackupStream };

/** A version 2 file opened for streaming; close it when done, whatever happened. */
export class V2BackupStream {
  constructor(
    private readonly reader: BackupFileReader,
    readonly header: BackupHeader,
    private readonly framesStart: number,
  ) {}

  /** The key of this file for a passphrase. */
  deriveKey(passphrase: string): Promise<CryptoKey> {
    return deriveBackupKey(passphrase, headerSaltBytes(this.header));
  }

  /** Every frame in header order, decrypted and checked; the next is read once the caller asks. */
  async *frames(key: CryptoKey): AsyncGenerator<StreamedFrame> {
    await this.reader.seek(this.framesStart, true);
    const limit = this.reader.size - V2_FOOTER_LENGTH;
    let frameInFile = 0;
    for (const entry of this.header.framesPerCollection) {
      for (let frameIndex = 0; frameIndex < entry.frameCount; frameIndex += 1) {
        const length = readU32(await this.reader.readExact(4), 0);
        if (this.reader.position + length > limit) throw new Error(frameLenInvalid(frameInFile, length));
        const body = await this.reader.readExact(length);
        const { iv, ciphertext } = splitFrameBody(body, BackupError.corruptFrame);
        const payload = await openFrame(key, iv, ciphertext, { collection: entry.collection, frameIndex }, BackupError.corruptFrame);
        yield { entry, frameIndex, frameInFile, lastOfEntry: frameIndex === entry.frameCount - 1, payload };
        frameInFile += 1;
      }
    }
    // Bytes between the last frame and the footer: the file is not the one its header describes.
    if (this.reader.position !== limit) throw new Error(BackupError.v2TrailingBytes);
  }

  close(): Promise<void> {
    return this.reader.close();
  }
}

/**
 * Opens a backup file for the desktop restore: a version 1 file comes back whole (it is one blob),
 * a version 2 file as a stream whose header has passed every check that needs no key.
 */
export async function openBackupFile(path: string): Promise<OpenedBackupFile> {
  const reader = await BackupFileReader.open(path);
  try {
    const prefix = await reader.readExact(5);
    if (!isEncryptedBackup(prefix)) throw new Error(BackupError.notEncrypted);
    const version = prefix[4];
    if (version === BACKUP_FORMAT_VERSION_V1) {
      await reader.seek(0);
      const bytes = await reader.readExact(reader.size);
      await reader.close();
      return { version: 1, bytes };
    }
    if (version !== BACKUP_FORMAT_VERSION_V2) throw new Error(unsupportedVersion(version));
    await reader.seek(Math.max(0, reader.size - V2_FOOTER_LENGTH));
    if (!hasV2Footer(await reader.readExact(V2_FOOTER_LENGTH))) throw new Error(BackupError.missingFooter);
    await reader.seek(5);
    const headerLength = readU32(await reader.readExact(4), 0);
    // A forged length is refused before anything of that size is allocated.
    if (9 + headerLength + V2_FOOTER_LENGTH > reader.size) throw new Error(BackupError.v2HeaderInvalid);
    const header = parseHeaderBytes(await reader.readExact(headerLength));
    if (isPreHlcBackupVersion(header.appVersion)) throw new Error(BackupError.legacyNoHlc);
    // Every frame the header announces must lie before the footer, and the last end right at it,
    // before a restore writes anything: a file that does not is refused whole.
    const limit = reader.size - V2_FOOTER_LENGTH;
    const walk = await walkFrameLengths((o, c) => reader.readAt(o, c), header, 9 + headerLength, limit);
    if (walk.overrun) throw new Error(frameLenInvalid(walk.overrun.frameInFile, walk.overrun.length));
    if (walk.end !== limit) throw new Error(BackupError.v2TrailingBytes);
    return { version: 2, header, stream: new V2BackupStream(reader, header, 9 + headerLength) };
  } catch (err) {
    await reader.close().catch(() => undefined);
    throw err;
  }
}

/**
 * The start of a backup file: for version 2 the magic, version byte, header length, header and
 * (when some entry has frames) the first frame with its length field; the whole file otherwise.
 */
export async function readBackupPrefixNative(path: string): Promise<Uint8Array> {
  const reader = await BackupFileReader.open(path);
  try {
    const prefix = await reader.readExact(5);
    if (!isEncryptedBackup(prefix)) throw new Error(BackupError.notEncrypted);
    if (prefix[4] !== BACKUP_FORMAT_VERSION_V2) {
      await reader.seek(0);
      return await reader.readExact(reader.size);
    }
    const lengthField = await reader.readExact(4);
    const headerLength = readU32(lengthField, 0);
    // Lengths read from the file are checked against its size before anything is allocated.
    if (9 + headerLength > reader.size) throw new Error(truncatedRead(headerLength, reader.size - 9));
    const header = await reader.readExact(headerLength);
    const parts: Uint8Array[] = [prefix, lengthField, header];
    const parsed = asV2Header(readEncryptedBackupMetadata(concatBytes(parts)));
    if (parsed?.framesPerCollection.some((e) => e.frameCount > 0)) {
      const frameLength = await reader.readExact(4);
      const length = readU32(frameLength, 0);
      if (reader.position + length > reader.size) throw new Error(frameLenInvalid(0, length));
      parts.push(frameLength, await reader.readExact(length));
    }
    return concatBytes(parts);
  } finally {
    await reader.close().catch(() => undefined);
  }
}

async function bytesOf(file: Blob | Uint8Array): Promise<Uint8Array> {
  return file instanceof Uint8Array ? file : new Uint8Array(await file.arrayBuffer());
}

// Errors a caller must see; every other failure means "not a backup this reader can use".
function passesThrough(message: string): boolean {
  return message === BackupError.decryptionFailed || message === BackupError.legacyNoHlc || isUnsupportedVersionError(message);
}

/**
 * Reads a whole file: an encrypted backup of either version with the passphrase, or a JSON export.
 * Answers null for anything that is not a usable backup, except for the errors the screens name.
 */
export async function parseBackupFile(file: Blob | Uint8Array, passphrase: string | null): Promise<ParsedBackup | null> {
  try {
    const bytes = await bytesOf(file);
    if (isEncryptedBackup(bytes)) {
      if (!passphrase) throw new Error(BackupError.decryptionFailed);
      const version = bytes[4];
      if (version === BACKUP_FORMAT_VERSION_V2) {
        const header = asV2Header(readEncryptedBackupMetadata(bytes));
        if (!header) throw new Error(BackupError.v2HeaderInvalid);
        const key = await deriveBackupKey(passphrase, headerSaltBytes(header));
        return await decodeV2BackupFromBytes(key, bytes);
      }
      if (version === BACKUP_FORMAT_VERSION_V1) return await decryptBackup(bytes, passphrase);
      throw new Error(unsupportedVersion(version));
    }
    const parsed = JSON.parse(utf8Decode(bytes)) as Partial<ParsedBackup> | null;
    const metadata = parsed?.metadata;
    if (!metadata || metadata.version === undefined || metadata.createdAt === undefined || !parsed.data) return null;
    return parsed as ParsedBackup;
  } catch (err) {
    const message = errorCode(err);
    if (passesThrough(message)) throw new Error(message);
    return null;
  }
}

/** The magic and version byte of a version 2 file followed by a u32 length (used by writers and tests). */
export function v2Prefix(headerLength: number): Uint8Array {
  const out = new Uint8Array(9);
  out.set(BACKUP_MAGIC, 0);
  out[4] = BACKUP_FORMAT_VERSION_V2;
  writeU32(out, 5, headerLength);
  return out;
}
