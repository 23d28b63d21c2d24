// Old-version clinic databases for the migration tests: patients and appointments stored at
// earlier schema versions in a memory storage, then the clinic database opened over them.
import 'fake-indexeddb/auto';
import { createRxDatabase, createRevision, type RxJsonSchema, type RxStorage } from 'rxdb';
import { getRxStorageMemory } from 'rxdb/plugins/storage-memory';
import '../../src/lib/migration/strategies';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { appointmentSchema, patientSchema } from '../../src/db/schemas';
import { clinicStorage } from '../../src/db/storage';
import { addCatalogEntry, type BackupCatalogEntry } from '../../src/lib/backup/catalog';

export const PASSWORD = 'migration-test-password-0123456789';
export const CLINIC = 'mv-ABCD-EFGH-JKMN';
const T0 = 1_700_000_000_000;

type Doc = Record<string, unknown>;

export function baseMemoryStorage(): RxStorage<unknown, unknown> {
  return getRxStorageMemory() as unknown as RxStorage<unknown, unknown>;
}

/** A current schema relabelled as an earlier version, with indexes any old document can fill. */
export function oldSchema(current: RxJsonSchema<unknown>, version: number, indexes: string[], required: string[]): RxJsonSchema<Doc> {
  return { ...(current as RxJsonSchema<Doc>), version, indexes, required } as RxJsonSchema<Doc>;
}

export const patientsV = (v: number) => oldSchema(patientSchema as never, v, ['createdAt', 'updatedAt'], ['id', 'fullName', 'createdAt', 'updatedAt', 'clinicId']);
export const appointmentsV = (v: number) =>
  oldSchema(appointmentSchema as never, v, ['createdAt', 'updatedAt'], ['id', 'clinicId', 'status', 'isWalkIn', 'createdAt', 'updatedAt']);

export function oldPatient(i: number): Doc {
  return {
    id: `p-${String(i).padStart(6, '0')}`,
    fullName: i % 2 ? 'أحمد خالد' : 'سارة يوسف',
    fatherName: 'محمد',
    motherName: '',
    phone: `09${String(40000000 + i)}`,
    clinicId: CLINIC,
    createdAt: T0 + i,
    updatedAt: T0 + i,
  };
}

export function oldAppointment(i: number, status: string, isWalkIn: boolean): Doc {
  return {
    id: `a-${String(i).padStart(6, '0')}`,
    clinicId: CLINIC,
    patientId: null,
    doctorId: 'd1',
    appointmentTypeId: 't1',
    startTime: T0 + i * 60_000,
    schedulingMode: 'slot',
    status,
    isWalkIn,
    paymentStatus: 'pending',
    notes: '',
    createdAt: T0,
    updatedAt: T0,
  };
}

interface OldCollections {
  patients?: { version: number; docs: Doc[]; deletedIds?: string[]; withoutDeleted?: Doc[] };
  appointments?: { version: number; docs: Doc[] };
}

async function writeRaw(instance: { bulkWrite: (rows: never, context: string) => Promise<unknown> }, token: string, docs: Doc[]) {
  const rows = docs.map((d) => ({ document: { ...d, _attachments: {}, _meta: { lwt: Date.now() }, _rev: `1-${token}` } }));
  await instance.bulkWrite(rows as never, 'fixture');
}

/** Writes the documents at their old versions, then closes that database. */
export async function writeOldDatabase(name: string, base: RxStorage<unknown, unknown>, old: OldCollections): Promise<void> {
  const db = await createRxDatabase({ name, storage: clinicStorage(base), password: PASSWORD, multiInstance: false });
  if (old.patients) {
    await db.addCollections({ patients: { schema: patientsV(old.patients.version) as never, autoMigrate: false, migrationStrategies: keepAll(old.patients.version) } });
    db.patients.migrationInProgress = false;
    await db.patients.bulkInsert(old.patients.docs);
    for (const id of old.patients.deletedIds ?? []) await (await db.patients.findOne(id).exec())?.remove();
    if (old.patients.withoutDeleted) await writeRaw(db.patients.storageInstance as never, db.token, old.patients.withoutDeleted);
  }
  if (old.appointments) {
    await db.addCollections({ appointments: { schema: appointmentsV(old.appointments.version) as never } });
    await db.appointments.bulkInsert(old.appointments.docs);
  }
  await db.close();
}

export function openClinic(name: string, base: RxStorage<unknown, unknown>): Promise<ClinicDatabase> {
  return createClinicDatabase(PASSWORD, { name, baseStorage: base, multiInstance: false });
}

export function catalogued(sha256 = 'ab'.repeat(32)): Promise<BackupCatalogEntry> {
  return addCatalogEntry({
    path: '/tmp/pre-migration.morvid',
    sha256,
    sizeBytes: 1,
    createdAt: Date.now(),
    location: 'native',
    migrationContext: { fromSchemaVersion: 2, toSchemaVersion: 11, appVersionAtBackup: '0.0.0' },
  });
}

/** Every stored document of the current storage, deleted ones included. */
export async function storedDocs(db: ClinicDatabase, name: 'patients' | 'appointments'): Promise<Doc[]> {
  const instance = db[name].storageInstance;
  const { getChangedDocumentsSince } = await import('rxdb');
  const out: Doc[] = [];
  let checkpoint: unknown = undefined;
  for (;;) {
    const page = await getChangedDocumentsSince(instance as never, 1000, checkpoint as never);
    if (page.documents.length === 0) break;
    out.push(...(page.documents as unknown as Doc[]));
    checkpoint = page.checkpoint;
  }
  return out;
}

export { createRevision };

function keepAll(version: number): Record<number, (d: Doc) => Doc> {
  return Object.fromEntries(Array.from({ length: version }, (_, i) => [i + 1, (d: Doc) => d]));
}

/** The storage with every batch write delayed: a run that cannot outpace the engine's requests. */
export function slowWrites(base: RxStorage<unknown, unknown>, delayMs: number): RxStorage<unknown, unknown> {
  return Object.assign({}, base, {
    async createStorageInstance(params: never) {
      const instance = (await base.createStorageInstance(params)) as unknown as Record<string, unknown>;
      const bulkWrite = (instance.bulkWrite as (...a: unknown[]) => Promise<unknown>).bind(instance);
      return new Proxy(instance, {
        get(obj, prop) {
          if (prop === 'bulkWrite') {
            return async (...args: unknown[]) => {
              await new Promise((r) => setTimeout(r, delayMs));
              return bulkWrite(...args);
            };
          }
          const value = Reflect.get(obj, prop, obj) as unknown;
          return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(obj) : value;
        },
      });
    },
  }) as RxStorage<unknown, unknown>;
}

/** Deletes an IndexedDB database of the fake IndexedDB (the catalog, the checkpoint) between tests. */
export function deleteIdb(name: string): Promise<void> {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(name);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
}
