/**
 * The write block: while this device's schema is older than the one the clinic's hub declares, local
 * writes of clinic data are refused so that an out-of-date device cannot write documents the rest
 * of the clinic would misread. The sync client feeds the state; the hooks and the writers that
 * bypass them consult assertWritesAllowed.
 */

import { BehaviorSubject } from 'rxjs';
import type { CollectionsOfDatabase, RxDatabase } from 'rxdb';
import type { SchemaVersionMap } from './collections';

export const WRITE_BLOCKED_ERROR = 'sync.versionMismatch.writeBlocked';
export const WRITE_BLOCKED_TOAST_KEY = 'sync.versionMismatch.writeBlocked.toast';

/** Audit and error-log writes pass even while clinic writes are blocked. */
export const writeBlockExemptCollections: ReadonlySet<string> = new Set(['auditLogs', 'auditLogsArchive', 'errorLogs']);

export type SchemaRole = 'equal' | 'older' | 'newer';

export const schemaMismatch = new BehaviorSubject<boolean>(false);
export const schemaRole = new BehaviorSubject<SchemaRole>('equal');
export const hubSchemaVersions = new BehaviorSubject<SchemaVersionMap | null>(null);
export const blockedCollections = new BehaviorSubject<ReadonlySet<string>>(new Set());

/** Throws "sync.versionMismatch.writeBlocked" when writes to this collection are blocked. */
export function assertWritesAllowed(collectionName: string): void {
  if (writeBlockExemptCollections.has(collectionName)) return;
  if (schemaMismatch.getValue() && schemaRole.getValue() === 'older') throw new Error(WRITE_BLOCKED_ERROR);
}

export function isWriteBlockedError(error: unknown): boolean {
  return error instanceof Error ? error.message === WRITE_BLOCKED_ERROR : false;
}

/** The translation key a screen shows when a save fails. */
export function writeErrorToastKey(error: unknown, fallbackKey: string): string {
  return isWriteBlockedError(error) ? WRITE_BLOCKED_TOAST_KEY : fallbackKey;
}

/** Refuses inserts and saves of every collection but the exempt ones while the block holds. */
export function attachWriteBlock<C extends CollectionsOfDatabase>(db: RxDatabase<C>): void {
  for (const [name, collection] of Object.entries(db.collections)) {
    if (writeBlockExemptCollections.has(name)) continue;
    collection.preInsert(() => assertWritesAllowed(name), false);
    collection.preSave(() => assertWritesAllowed(name), false);
  }
}

export interface SchemaComparison {
  blockedCollections: Set<string>;
  role: SchemaRole;
  mismatch: boolean;
}

/**
 * Compares this device's schema versions of the replicated collections with the hub's map.
 * Only a declared map blocks collections; any version in both maps decides the role.
 */
export function compareSchemaVersions(
  localVersions: SchemaVersionMap,
  hubVersions: SchemaVersionMap | null | undefined,
  hubDeclared: boolean,
): SchemaComparison {
  const hub = hubVersions ?? {};
  const blocked = new Set<string>();
  if (hubDeclared) {
    for (const [name, version] of Object.entries(localVersions)) if (hub[name] !== version) blocked.add(name);
  }
  let anyLower = false;
  let anyHigher = false;
  for (const [name, version] of Object.entries(localVersions)) {
    const theirs = hub[name];
    if (typeof theirs !== 'number') continue;
    if (version < theirs) anyLower = true;
    else if (version > theirs) anyHigher = true;
  }
  const role: SchemaRole = anyLower ? 'older' : anyHigher ? 'newer' : 'equal';
  return { blockedCollections: blocked, role, mismatch: role !== 'equal' };
}
