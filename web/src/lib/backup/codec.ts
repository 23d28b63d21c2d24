/**
 * The byte layouts of the encrypted backup formats and their whole-file readers: the version 2
 * header and frames (`encodeV2Header`, `encodeV2Frame`, `decodeV2Frame`, `decodeV2BackupFromBytes`),
 * the version 1 single blob (`encryptBackup`, `decryptBackup`), the plain prefix every encrypted
 * file starts with (`readEncryptedBackupMetadata`) and the check for files too old to carry clock
 * stamps (`isPreHlcBackupVersion`). Integers are big-endian throughout.
 *
 * The whole-file reader checks in a fixed order (magic, version, header bounds, header age, footer,
 * each frame's decryption and place, then that nothing sits between the last frame and the
 * footer) and writes nothing anywhere: a failed read leaves the database untouched.
 */

import { base64ToBytes, bytesToBase64 } from '../desktop';
import { deriveBackupKey, newBackupSalt, open, seal, utf8Decode, utf8Encode } from './crypto';
import {
  BACKUP_FORMAT_VERSION_V1,
  BACKUP_FORMAT_VERSION_V2,
  BACKUP_MAGIC,
  CLINIC_ID_ENTRY,
  FIRST_HLC_APP_VERSION,
  IV_LENGTH,
  MIN_BACKUP_PASSPHRASE_LENGTH,
  SALT_LENGTH,
  V2_FOOTER_LENGTH,
  V2_FOOTER_MAGIC,
  V2_PREFIX_LENGTH,
  type BackupData,
  type BackupFramePayload,
  type BackupHeader,
  type BackupMetadata,
  type FrameLayoutEntry,
  type ParsedBackup,
} from './format';
import { BackupError, V1_NOT_ENCRYPTED, unsupportedVersion, v1UnsupportedVersion } from './errors';

// ---- small byte helpers ----

export function readU32(bytes: Uint8Array, offset: number): number {
  return ((bytes[offset] << 24) >>> 0) + (bytes[offset + 1] << 16) + (bytes[offset + 2] << 8) + bytes[offset + 3];
}

export function writeU32(target: Uint8Array, offset: number, value: number): void {
  target[offset] = (value >>> 24) & 0xff;
  target[offset + 1] = (value >>> 16) & 0xff;
  target[offset + 2] = (value >>> 8) & 0xff;
  target[offset + 3] = value & 0xff;
}

function startsWith(bytes: Uint8Array, offset: number, magic: Uint8Array): boolean {
  if (bytes.length < offset + magic.length) return false;
  for (let i = 0; i < magic.length; i += 1) if (bytes[offset + i] !== magic[i]) return false;
  return true;
}

export function concatBytes(parts: readonly Uint8Array[]): Uint8Array<ArrayBuffer> {
  let total = 0;
  for (const p of parts) total += p.length;
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function isEncryptedBackup(bytes: Uint8Array): boolean {
  return startsWith(bytes, 0, BACKUP_MAGIC);
}

export function hasV2Footer(lastFive: Uint8Array): boolean {
  return startsWith(lastFive, 0, V2_FOOTER_MAGIC);
}

export function v2Footer(): Uint8Array<ArrayBuffer> {
  return concatBytes([V2_FOOTER_MAGIC, new Uint8Array([0x00])]);
}

// ---- headers ----

/** magic, 0x02, u32 length, the header JSON with its keys in the written order. */
export function encodeV2Header(header: BackupHeader): Uint8Array<ArrayBuffer> {
  const ordered: BackupHeader = {
    version: header.version,
    createdAt: header.createdAt,
    appVersion: header.appVersion,
    collections: header.collections,
    frameCount: header.frameCount,
    framesPerCollection: header.framesPerCollection.map((e) => ({
      collection: e.collection,
      frameCount: e.frameCount,
      recordCount: e.recordCount,
    })),
    salt: header.salt,
  };
  if (header.bootstrapMeta) ordered.bootstrapMeta = { salt: header.bootstrapMeta.salt, kdVersion: header.bootstrapMeta.kdVersion };
  if (header.schemaVersions) ordered.schemaVersions = { ...header.schemaVersions };
  const json = utf8Encode(JSON.stringify(ordered));
  const out = new Uint8Array(V2_PREFIX_LENGTH + json.length);
  out.set(BACKUP_MAGIC, 0);
  out[4] = BACKUP_FORMAT_VERSION_V2;
  writeU32(out, 5, json.length);
  out.set(json, V2_PREFIX_LENGTH);
  return out;
}

/** The JSON at offset 9 whose length is the u32 at offset 5; null when any of it is missing. */
export function readEncryptedBackupMetadata(bytes: Uint8Array): Record<string, unknown> | null {
  if (!isEncryptedBackup(bytes) || bytes.length < V2_PREFIX_LENGTH) return null;
  const length = readU32(bytes, 5);
  if (bytes.length < V2_PREFIX_LENGTH + length) return null;
  try {
    const parsed: unknown = JSON.parse(utf8Decode(bytes.subarray(V2_PREFIX_LENGTH, V2_PREFIX_LENGTH + length)));
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function isLayoutEntry(value: unknown): value is FrameLayoutEntry {
  if (value === null || typeof value !== 'object') return false;
  const e = value as Record<string, unknown>;
  return (
    typeof e.collection === 'string' &&
    Number.isSafeInteger(e.frameCount) &&
    (e.frameCount as number) >= 0 &&
    Number.isSafeInteger(e.recordCount) &&
    (e.recordCount as number) >= 0
  );
}

/**
 * A parsed version 2 header, or null when it lacks what the readers walk by: the entries of its
 * layout and the salt of its key.
 */
export function asV2Header(value: Record<string, unknown> | null): BackupHeader | null {
  if (!value) return null;
  if (!Array.isArray(value.framesPerCollection) || !value.framesPerCollection.every(isLayoutEntry)) return null;
  if (typeof value.salt !== 'string' || value.salt === '') return null;
  return value as unknown as BackupHeader;
}

export function headerSaltBytes(header: BackupHeader): Uint8Array {
  let salt: Uint8Array;
  try {
    salt = base64ToBytes(header.salt);
  } catch {
    throw new Error(BackupError.v2HeaderInvalid);
  }
  if (salt.length !== SALT_LENGTH) throw new Error(BackupError.v2HeaderInvalid);
  return salt;
}

export function encodeSalt(salt: Uint8Array): string {
  return bytesToBase64(salt);
}

/** The metadata of a parsed version 2 header (what `ParsedBackup` carries). */
export function metadataOfHeader(header: BackupHeader): BackupMetadata {
  const metadata: BackupMetadata = {
    version: header.version,
    createdAt: header.createdAt,
    appVersion: header.appVersion,
    collections: header.collections,
  };
  if (header.bootstrapMeta) metadata.bootstrapMeta = header.bootstrapMeta;
  if (header.schemaVersions) metadata.schemaVersions = header.schemaVersions;
  return metadata;
}

// ---- version check ----

function versionParts(text: string): number[] {
  return [0, 1, 2].map((i) => {
    const digits = /^\d+/.exec(text.split('.')[i] ?? '');
    return digits ? parseInt(digits[0], 10) : 0;
  });
}

/** True for a missing or empty version and for every version older than 0.1.1. */
export function isPreHlcBackupVersion(appVersion: unknown): boolean {
  if (typeof appVersion !== 'string' || appVersion === '') return true;
  const mine = versionParts(appVersion);
  const first = versionParts(FIRST_HLC_APP_VERSION);
  for (let i = 0; i < 3; i += 1) if (mine[i] !== first[i]) return mine[i] < first[i];
  return false;
}

// ---- frames ----

/** One frame: u32 N (= 1 + IV length + ciphertext length), the IV length, the IV, the ciphertext. */
export function encodeV2Frame(iv: Uint8Array, ciphertext: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(4 + 1 + iv.length + ciphertext.length);
  writeU32(out, 0, 1 + iv.length + ciphertext.length);
  out[4] = iv.length;
  out.set(iv, 5);
  out.set(ciphertext, 5 + iv.length);
  return out;
}

export interface DecodedFrame {
  iv: Uint8Array;
  ciphertext: Uint8Array;
  nextOffset: number;
}

/** The frame at offset of a whole file (its body is the bytes after the length field). */
export function decodeV2Frame(bytes: Uint8Array, offset: number): DecodedFrame {
  if (bytes.length - offset < 4) throw new Error(BackupError.v2FrameTruncated);
  const length = readU32(bytes, offset);
  const body = offset + 4;
  if (body + length > bytes.length) throw new Error(BackupError.v2FrameTruncated);
  return { ...splitFrameBody(bytes.subarray(body, body + length), BackupError.v2FrameTruncated), nextOffset: body + length };
}

/** IV and ciphertext of a frame body (the N bytes after the length field). */
export function splitFrameBody(body: Uint8Array, malformed: string): { iv: Uint8Array; ciphertext: Uint8Array } {
  if (body.length < 1) throw new Error(malformed);
  const ivLength = body[0];
  if (1 + ivLength > body.length) throw new Error(malformed);
  return { iv: body.subarray(1, 1 + ivLength), ciphertext: body.subarray(1 + ivLength) };
}

/**
 * The payload of a frame as sealed: its collection, its index within the collection, its records.
 * A fresh random IV unless one is given.
 */
export async function sealFrame(key: CryptoKey, payload: BackupFramePayload, iv?: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  const { iv: used, ciphertext } = await seal(key, utf8Encode(JSON.stringify(payload)), iv);
  return encodeV2Frame(used, ciphertext);
}

/**
 * Decrypts a frame and checks it belongs where the header's layout puts it. A frame that does not
 * decrypt or parse fails with `decryptError`; one in the wrong place with "backup.frameMismatch".
 */
export async function openFrame(
  key: CryptoKey,
  iv: Uint8Array,
  ciphertext: Uint8Array,
  expected: { collection: string; frameIndex: number },
  decryptError: string,
): Promise<BackupFramePayload> {
  let payload: BackupFramePayload;
  try {
    payload = JSON.parse(utf8Decode(await open(key, iv, ciphertext))) as BackupFramePayload;
  } catch {
    throw new Error(decryptError);
  }
  if (
    payload === null ||
    typeof payload !== 'object' ||
    payload.collection !== expected.collection ||
    payload.frameIndex !== expected.frameIndex ||
    !Array.isArray(payload.records)
  ) {
    throw new Error(BackupError.frameMismatch);
  }
  return payload;
}

// ---- version 2, whole file ----

/**
 * Reads a whole version 2 file with the key derived from its header salt. Throws the first check
 * that fails; returns every collection's records (and the "__clinicId__" record) otherwise.
 */
export async function decodeV2BackupFromBytes(key: CryptoKey, bytes: Uint8Array): Promise<ParsedBackup> {
  if (!isEncryptedBackup(bytes)) throw new Error(BackupError.notEncrypted);
  if (bytes[4] !== BACKUP_FORMAT_VERSION_V2) throw new Error(unsupportedVersion(bytes[4]));
  if (bytes.length < V2_PREFIX_LENGTH) throw new Error(BackupError.v2HeaderInvalid);
  const headerLength = readU32(bytes, 5);
  if (V2_PREFIX_LENGTH + headerLength + V2_FOOTER_LENGTH > bytes.length) throw new Error(BackupError.v2HeaderInvalid);
  const header = asV2Header(readEncryptedBackupMetadata(bytes));
  if (!header) throw new Error(BackupError.v2HeaderInvalid);
  if (isPreHlcBackupVersion(header.appVersion)) throw new Error(BackupError.legacyNoHlc);
  if (!hasV2Footer(bytes.subarray(bytes.length - V2_FOOTER_LENGTH))) throw new Error(BackupError.v2MissingFooter);

  const data: BackupData = {};
  let offset = V2_PREFIX_LENGTH + headerLength;
  for (const entry of header.framesPerCollection) {
    const records = (data[entry.collection] ??= []);
    for (let frameIndex = 0; frameIndex < entry.frameCount; frameIndex += 1) {
      const frame = decodeV2Frame(bytes, offset);
      const payload = await openFrame(
        key,
        frame.iv,
        frame.ciphertext,
        { collection: entry.collection, frameIndex },
        BackupError.decryptionFailed,
      );
      for (const record of payload.records) records.push(record);
      offset = frame.nextOffset;
    }
  }
  if (offset !== bytes.length - V2_FOOTER_LENGTH) throw new Error(BackupError.v2TrailingBytes);
  return { metadata: metadataOfHeader(header), data };
}

// ---- version 1 ----

export function checkBackupPassphrase(passphrase: string): void {
  if (!passphrase) throw new Error(BackupError.emptyPassword);
  if (passphrase.length < MIN_BACKUP_PASSPHRASE_LENGTH) throw new Error(BackupError.passwordTooShort);
}

/** The single-blob file: plain metadata, then salt, IV and the ciphertext of {metadata, data}. */
export async function encryptBackup(backup: ParsedBackup, passphrase: string): Promise<Uint8Array<ArrayBuffer>> {
  checkBackupPassphrase(passphrase);
  const salt = newBackupSalt();
  const key = await deriveBackupKey(passphrase, salt);
  const metadataJson = utf8Encode(JSON.stringify(backup.metadata));
  const { iv, ciphertext } = await seal(key, utf8Encode(JSON.stringify({ metadata: backup.metadata, data: backup.data })));
  const prefix = new Uint8Array(V2_PREFIX_LENGTH);
  prefix.set(BACKUP_MAGIC, 0);
  prefix[4] = BACKUP_FORMAT_VERSION_V1;
  writeU32(prefix, 5, metadataJson.length);
  return concatBytes([prefix, metadataJson, salt, iv, ciphertext]);
}

export async function decryptBackup(bytes: Uint8Array, passphrase: string): Promise<ParsedBackup> {
  if (!isEncryptedBackup(bytes)) throw new Error(V1_NOT_ENCRYPTED);
  if (bytes[4] !== BACKUP_FORMAT_VERSION_V1) throw new Error(v1UnsupportedVersion(bytes[4]));
  try {
    const saltAt = V2_PREFIX_LENGTH + readU32(bytes, 5);
    const ivAt = saltAt + SALT_LENGTH;
    const cipherAt = ivAt + IV_LENGTH;
    if (cipherAt > bytes.length) throw new Error('short');
    const key = await deriveBackupKey(passphrase, bytes.subarray(saltAt, ivAt));
    const plain = await open(key, bytes.subarray(ivAt, cipherAt), bytes.subarray(cipherAt));
    const parsed = JSON.parse(utf8Decode(plain)) as ParsedBackup;
    if (!parsed || typeof parsed !== 'object' || !parsed.metadata || !parsed.data) throw new Error('shape');
    return parsed;
  } catch {
    throw new Error(BackupError.decryptionFailed);
  }
}

/** The clinic id a parsed backup carries, if any. */
export function clinicIdOfBackup(data: BackupData): string | null {
  const record = data[CLINIC_ID_ENTRY]?.[0];
  return record && typeof record.clinicId === 'string' && record.clinicId !== '' ? record.clinicId : null;
}
