/**
 * The clinic database's public surface. Screens and later layers import from here; the database
 * library itself stays behind this folder.
 */

export * from './access';
export {
  AUDIT_ENTITY_TYPES,
  attachAuditMiddleware,
  auditId,
  clearAuditContext,
  ensureAuditClientId,
  getAuditClientId,
  getAuditContext,
  isAuditSuppressed,
  setAuditContext,
  setAuditSuppressed,
  writeAuditEntry,
  type AuditContext,
} from './audit';
export * from './collections';
export {
  closeClinicDatabase,
  openClinicDatabase,
  openPreflightDatabase,
  preflightDatabaseName,
  MIN_DATABASE_PASSWORD_LENGTH,
  newPreflightPassword,
} from './database';
export * from './extensions';
export * from './hlc';
export { deleteIndexedDbDatabase } from './indexedDb';
export { attachHlcMiddleware, unclockedCollections } from './hlcMiddleware';
export {
  STORAGE_WRITE_ATTEMPTS,
  STORAGE_WRITE_CHUNK,
  writeDocumentsAtStorage,
  type StorageWriteError,
  type StorageWriteOptions,
  type StorageWriteOutcome,
  type StoredVersionPolicy,
} from './storageWrite';
export { REPLICATION_META_PREFIX, replicationMetaHandles, replicationMetaHandleTotal, type ReplicationMetaHandle } from './storage';
export * from './types';
export * from './writeBlock';
export { plainRecordOf, scanLiveFields, storedProjectionBuilt, walkStorageByLastWrite, type ScanLiveFieldsOptions } from './storageWalk';
export { PATIENT_SEARCH_FIELDS } from './storedProjection';
export { findFieldsByIds } from './fieldsById';
export { isMigrationPending, openPreviousVersionStorage, storedPreviousVersions, type PreviousVersionStorage } from './previousVersions';
