/**
 * What later layers hand the clinic database before it is opened: the sync client's conflict
 * handler for the replicated collections, and the migration steps of each collection. Both are
 * needed when the collections are created, so they are registered here once per page (the sync and
 * migration modules register themselves when they load) and read by openClinicDatabase.
 */

import type { MigrationStrategies, RxCollectionCreator } from 'rxdb';
import type { ClinicCollectionName, ReplicatedCollectionName } from './collections';

export interface ConflictHandlerRequest {
  collection: ReplicatedCollectionName;
  /** "unknown" at creation: the handler learns the real ids later. */
  deviceId: string;
  userId: string;
  /** The database password, from which the patients' duplicate-detection key is derived; empty when none. */
  password: string;
}

/** A collection's conflict handler, whatever its document type. */
export type CollectionConflictHandler = NonNullable<RxCollectionCreator['conflictHandler']>;

export type ConflictHandlerFactory = (
  request: ConflictHandlerRequest,
) => CollectionConflictHandler | Promise<CollectionConflictHandler>;

let conflictHandlerFactory: ConflictHandlerFactory | null = null;
const migrationStrategies = new Map<ClinicCollectionName, MigrationStrategies>();

export function registerConflictHandlerFactory(factory: ConflictHandlerFactory | null): void {
  conflictHandlerFactory = factory;
}

export function registeredConflictHandlerFactory(): ConflictHandlerFactory | null {
  return conflictHandlerFactory;
}

/** The migration steps of one collection, keyed by the version they migrate to. */
export function registerMigrationStrategies(collection: ClinicCollectionName, strategies: MigrationStrategies): void {
  migrationStrategies.set(collection, strategies);
}

export function registeredMigrationStrategies(collection: ClinicCollectionName): MigrationStrategies {
  return migrationStrategies.get(collection) ?? {};
}
