/**
 * The backup file formats: which collections a backup holds and in what order, the constants of
 * the framed format (version 2) and the single-blob format (version 1), and the shapes of their
 * headers, frames and parsed contents. The byte layouts themselves are in codec.ts.
 *
 * Version 2: "MRVD" 0x02, u32 header length, header JSON, frames of at most 1000 records each
 * (u32 length, IV length, IV, AES-GCM ciphertext with tag), the "__clinicId__" frame last, then
 * the footer "MVND" 0x00. Only the frames are authenticated; the header is plain JSON.
 */

/** Backed-up collections in their fixed order: the order of the header entries and of the frames. */
export const BACKUP_COLLECTIONS = [
  'patients',
  'visits',
  'appointments',
  'doctors',
  'doctorSchedules',
  'appointmentTypes',
  'clinicSettings',
  'staff',
  'auditLogs',
  'auditLogsArchive',
  'errorLogs',
] as const;

export type BackupCollectionName = (typeof BACKUP_COLLECTIONS)[number];

/** The collection left out of backups written without the audit archive. */
export const ARCHIVE_COLLECTION = 'auditLogsArchive';

/** The entry (and, in version 1, the data key) that carries the writing device's clinic id. */
export const CLINIC_ID_ENTRY = '__clinicId__';

export const BACKUP_MAGIC = new Uint8Array([0x4d, 0x52, 0x56, 0x44]); // "MRVD"
export const BACKUP_FORMAT_VERSION_V1 = 1;
export const BACKUP_FORMAT_VERSION_V2 = 2;
export const V2_FOOTER_MAGIC = new Uint8Array([0x4d, 0x56, 0x4e, 0x44]); // "MVND"
export const V2_FOOTER_LENGTH = 5;
/** Magic, version byte and the u32 length of the header (or of the version 1 metadata). */
export const V2_PREFIX_LENGTH = 9;
/** Records per frame. */
export const EXPORT_CHUNK_SIZE = 1000;

export const PBKDF2_ITERATIONS = 310_000;
export const SALT_LENGTH = 16;
export const IV_LENGTH = 12;
export const GCM_TAG_LENGTH = 16;

/** Backups written by versions older than this carry no hybrid-logical-clock stamps. */
export const FIRST_HLC_APP_VERSION = '0.1.1';

/** The header's and metadata's own format text. */
export const BACKUP_METADATA_VERSION = '1.0';

export const MIN_BACKUP_PASSPHRASE_LENGTH = 8;

export interface BootstrapMeta {
  /** As the bootstrap record stores it: hex text, possibly empty. */
  salt: string;
  kdVersion: number;
}

export interface FrameLayoutEntry {
  collection: string;
  frameCount: number;
  recordCount: number;
}

export interface BackupHeader {
  version: string;
  createdAt: number;
  appVersion: string;
  collections: Record<string, number>;
  frameCount: number;
  framesPerCollection: FrameLayoutEntry[];
  /** Standard base64 of the 16 salt bytes of this file's key. */
  salt: string;
  bootstrapMeta?: BootstrapMeta;
  /**
   * Collection name -> the schema version of its records in this file. Written from this version
   * on; a file without it is read as the version its records fit (restore migrates them).
   */
  schemaVersions?: Record<string, number>;
}

export interface BackupFramePayload {
  collection: string;
  frameIndex: number;
  records: BackupRecord[];
}

export type BackupRecord = Record<string, unknown>;

export interface BackupMetadata {
  version: string;
  createdAt: number;
  appVersion: string;
  collections: Record<string, number>;
  bootstrapMeta?: BootstrapMeta;
  schemaVersions?: Record<string, number>;
}

/** Collection name -> records, and "__clinicId__" -> [{clinicId}]. */
export type BackupData = Record<string, BackupRecord[]>;

/** What every whole-file reader returns. */
export interface ParsedBackup {
  metadata: BackupMetadata;
  data: BackupData;
}

/** The frames an entry of `recordCount` records takes. */
export function framesFor(recordCount: number): number {
  return Math.ceil(recordCount / EXPORT_CHUNK_SIZE);
}

/** The collections a backup holds, in order, for an open database's collection names. */
export function backupCollectionsOf(present: (name: string) => boolean, includeArchive = true): BackupCollectionName[] {
  return BACKUP_COLLECTIONS.filter((name) => (includeArchive || name !== ARCHIVE_COLLECTION) && present(name));
}
