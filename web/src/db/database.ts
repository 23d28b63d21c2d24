/**
 * Opening and closing the clinic database "morvid_clinic": once per page, shared by every screen,
 * with its fifteen collections and field encryption keyed by the database password. Also the
 * throw-away in-memory variant used by the migration dry run.
 */

import { addRxPlugin, createRxDatabase, removeRxDatabase } from 'rxdb';
import type { RxCollectionCreator, RxDatabase, RxStorage } from 'rxdb';
import { RxDBLeaderElectionPlugin } from 'rxdb/plugins/leader-election';
import { RxDBLocalDocumentsPlugin } from 'rxdb/plugins/local-documents';
import { RxDBMigrationSchemaPlugin } from 'rxdb/plugins/migration-schema';
import { getRxStorageMemory } from 'rxdb/plugins/storage-memory';
import {
  CLINIC_COLLECTION_NAMES,
  CLINIC_DATABASE_NAME,
  CLINIC_SCHEMAS,
  isReplicatedCollection,
  type ClinicCollectionName,
  type ClinicDatabase,
} from './collections';
import { registeredConflictHandlerFactory, registeredMigrationStrategies } from './extensions';
import { clinicStorage, withFieldEncryption } from './storage';

addRxPlugin(RxDBMigrationSchemaPlugin);
addRxPlugin(RxDBLocalDocumentsPlugin);
addRxPlugin(RxDBLeaderElectionPlugin);

/** The field encryption refuses shorter passwords. */
export const MIN_DATABASE_PASSWORD_LENGTH = 8;

// The storage of one test run may replace IndexedDB; nothing else sets it.
type AnyStorage = RxStorage<unknown, unknown>;

/** The creator of each collection: schema, migration steps, no automatic migration, conflict handler. */
export async function clinicCollectionCreators(password: string): Promise<Record<ClinicCollectionName, RxCollectionCreator>> {
  const factory = registeredConflictHandlerFactory();
  const creators = {} as Record<ClinicCollectionName, RxCollectionCreator>;
  for (const name of CLINIC_COLLECTION_NAMES) {
    const creator: RxCollectionCreator = {
      schema: CLINIC_SCHEMAS[name] as RxCollectionCreator['schema'],
      autoMigrate: false,
      migrationStrategies: registeredMigrationStrategies(name),
    };
    if (factory && isReplicatedCollection(name)) {
      creator.conflictHandler = await factory({ collection: name, deviceId: 'unknown', userId: 'unknown', password });
    }
    creators[name] = creator;
  }
  return creators;
}

/**
 * The migration plugin holds writes to every collection above version 0 until it has checked for
 * pending migrations, and releases them later on its own. Settle that check before the open
 * resolves, so a screen's first write cannot fail; a collection that does need migrating stays held
 * until the migration engine has run.
 */
export async function releaseWritesWhereNoMigrationPending(db: ClinicDatabase): Promise<void> {
  await Promise.all(
    Object.values(db.collections).map(async (collection) => {
      if (collection.schema.version > 0 && !(await collection.migrationNeeded())) collection.migrationInProgress = false;
    }),
  );
}

/** Creates the database and adds its collections; closes it again when adding fails. */
export async function createClinicDatabase(
  password: string,
  options: { name?: string; baseStorage?: AnyStorage; multiInstance?: boolean } = {},
): Promise<ClinicDatabase> {
  const db = (await createRxDatabase({
    name: options.name ?? CLINIC_DATABASE_NAME,
    storage: clinicStorage(options.baseStorage),
    password,
    multiInstance: options.multiInstance ?? true,
    ignoreDuplicate: false,
    eventReduce: true,
    allowSlowCount: true,
    localDocuments: true,
  })) as unknown as ClinicDatabase;
  try {
    await db.addCollections(await clinicCollectionCreators(password));
    await releaseWritesWhereNoMigrationPending(db);
  } catch (err) {
    await db.close().catch(() => undefined);
    throw err;
  }
  return db;
}

let openPromise: Promise<ClinicDatabase> | null = null;
let testBaseStorage: AnyStorage | undefined;

/** Tests in Node run the real open on a storage of their choice. */
export function setClinicBaseStorageForTests(storage: AnyStorage | undefined): void {
  testBaseStorage = storage;
}

/**
 * Opens morvid_clinic with the database password. All callers of one page share one pending or
 * finished open; a failed open is forgotten so that the next call tries again. Further arguments
 * (key-derivation version, salt, new-clinic flag) have no effect here.
 */
export function openClinicDatabase(password: string, ..._ignored: unknown[]): Promise<ClinicDatabase> {
  if (openPromise) return openPromise;
  console.info(`[Morvid] Creating database ${CLINIC_DATABASE_NAME}`);
  const pending = createClinicDatabase(password, { baseStorage: testBaseStorage }).then(
    (db) => {
      console.info('[Morvid] Database initialized successfully');
      return db;
    },
    (err: unknown) => {
      if (openPromise === pending) openPromise = null;
      throw err;
    },
  );
  openPromise = pending;
  return pending;
}

/** Waits for a started open, closes the database and forgets it; nothing when none was started. */
export async function closeClinicDatabase(): Promise<void> {
  const pending = openPromise;
  if (!pending) return;
  let db: ClinicDatabase | null = null;
  try {
    db = await pending;
  } catch {
    // A failed open has nothing to close.
  }
  if (openPromise === pending) openPromise = null;
  if (db) await db.close();
}

/**
 * The dry run's throw-away database gets a password drawn for that run alone: nothing built into
 * the program opens it, even though it only ever holds synthetic patients.
 */
export function newPreflightPassword(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return `preflight-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

/** "preflight-<ms>-<four base-36 characters>". */
export function preflightDatabaseName(nowMs: number = Date.now()): string {
  const bytes = crypto.getRandomValues(new Uint8Array(4));
  const suffix = Array.from(bytes, (b) => BASE36[b % 36]).join('');
  return `preflight-${nowMs}-${suffix}`;
}

/**
 * A database whose migration failed still records two versions of a collection; removing it then
 * removes one in-memory storage twice, and the second removal must not stop the rest.
 */
function removalTolerant(storage: AnyStorage): AnyStorage {
  return Object.assign({}, storage, {
    async createStorageInstance(params: Parameters<AnyStorage['createStorageInstance']>[0]) {
      const instance = await storage.createStorageInstance(params);
      const remove = instance.remove.bind(instance);
      instance.remove = () => remove().catch((err: unknown) => {
        if (!(err instanceof Error && err.message.startsWith('removed already'))) throw err;
      });
      return instance;
    },
  });
}

// One memory storage per page, so a database reopened under the same name finds its data.
let preflightStorage: AnyStorage | null = null;

/**
 * Opens the throw-away database of the migration dry run: in memory, field encryption as the clinic
 * database, single instance. The caller adds its patients collection, closes and removes it.
 */
export function openPreflightDatabase(name: string, password: string): Promise<RxDatabase> {
  preflightStorage ??= withFieldEncryption(removalTolerant(getRxStorageMemory() as unknown as AnyStorage));
  return createRxDatabase({
    name,
    storage: preflightStorage,
    password,
    multiInstance: false,
    ignoreDuplicate: false,
    eventReduce: true,
    allowSlowCount: true,
  });
}

/** Removes every storage of a throw-away database by name, open or not (its data lives in memory). */
export async function removePreflightDatabase(name: string): Promise<void> {
  if (!preflightStorage) return;
  await removeRxDatabase(name, preflightStorage, false);
}
