// Shared fixtures of the database tests: a fresh IndexedDB per test, raw reads of what is stored,
// and one valid document per collection.
import { afterEach } from 'vitest';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { getRxStorageMemory } from 'rxdb/plugins/storage-memory';
import { randomToken } from 'rxdb';
import type { RxStorage } from 'rxdb';
import type { ClinicCollectionName, ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { indexedStorage } from '../../src/db/indexedStorage';

export const PASSWORD = 'a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1';

export function freshIndexedDb(): { factory: IDBFactory; storage: RxStorage<unknown, unknown> } {
  const factory = new IDBFactory();
  const storage = indexedStorage({ indexedDB: factory, IDBKeyRange });
  return { factory, storage };
}

/** The i-th of a run of record ids (sorting as i does). */
export const testId = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

/**
 * Opens a clinic database (encrypted, on a fresh fake IndexedDB or in memory) for the test that
 * calls it, removed after that test.
 */
export function clinicDatabasePerTest(prefix: string): (storage: 'indexeddb' | 'memory') => Promise<{ db: ClinicDatabase; factory: IDBFactory | null; name: string }> {
  let db: ClinicDatabase | null = null;
  let seq = 0;
  afterEach(async () => {
    await db?.remove();
    db = null;
  });
  return async (storage) => {
    const fresh = storage === 'indexeddb' ? freshIndexedDb() : null;
    const name = `${prefix}${++seq}`;
    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh?.storage ?? memoryStorage(), multiInstance: false });
    return { db, factory: fresh?.factory ?? null, name };
  };
}

export function memoryStorage(): RxStorage<unknown, unknown> {
  return getRxStorageMemory() as unknown as RxStorage<unknown, unknown>;
}

/** Every stored row of one IndexedDB database's document table, as the storage wrote it. */
export function readRawRows(factory: IDBFactory, dbName: string): Promise<Record<string, unknown>[]> {
  return new Promise((resolve, reject) => {
    const open = factory.open(dbName);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const idb = open.result;
      const tx = idb.transaction('docs', 'readonly');
      const all = tx.objectStore('docs').getAll();
      all.onerror = () => reject(all.error);
      all.onsuccess = () => {
        idb.close();
        resolve(all.result as Record<string, unknown>[]);
      };
    };
  });
}

/** Overwrites fields of one stored row below the database (to stand for a damaged record). */
export function patchStoredRow(factory: IDBFactory, dbName: string, key: string, patch: Record<string, unknown>): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const open = factory.open(dbName);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction('docs', 'readwrite');
      const store = tx.objectStore('docs');
      const get = store.get(key);
      get.onsuccess = () => store.put({ ...get.result, ...patch });
      tx.oncomplete = () => {
        open.result.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

const NOW = 1_750_000_000_000;
const CLINIC = 'mv-ABCD-EFGH-JKMN';

export function samplePatient(id = '7d7b5a56-6f0b-4d0c-9a51-0e6d1c1e2f01', extra: Record<string, unknown> = {}) {
  return {
    id,
    fullName: 'أحمد محمد',
    fatherName: 'محمد',
    phone: '0944123456',
    importSessionId: '',
    searchTokens: 'احمد محمد محمد',
    phoneLastFour: '3456',
    dedupKeyHash: '',
    _deleted: false,
    deletedAt: null,
    createdAt: NOW,
    updatedAt: NOW,
    clinicId: CLINIC,
    ...extra,
  };
}

/** One valid document per collection. */
export function sampleDocs(): Record<ClinicCollectionName, Record<string, unknown>> {
  const base = { clinicId: CLINIC, _deleted: false, deletedAt: null, createdAt: NOW, updatedAt: NOW };
  return {
    patients: samplePatient(),
    visits: {
      ...base,
      id: 'v1',
      patientId: 'p1',
      visitDate: NOW,
      visitType: 'initial',
      diagnosis: 'زكام',
      treatment: 'راحة وسوائل',
      medications: [{ name: 'باراسيتامول', dosage: '500mg', duration: '3 أيام' }],
      paymentAmount: 1500.5,
      followUpDate: null,
    },
    appointments: {
      ...base,
      id: 'a1',
      patientId: null,
      doctorId: 'd1',
      appointmentTypeId: 't1',
      startTime: NOW,
      endTime: null,
      duration: 30,
      schedulingMode: 'slot',
      status: 'booked',
      walkinStatus: null,
      isWalkIn: false,
      queuePosition: null,
      recurrenceRule: null,
      recurrenceParentId: null,
      paymentStatus: 'pending',
      paymentAmount: 25000,
      notes: 'موعد أول',
      queueEntryTime: null,
      delayMinutes: null,
    },
    doctors: { ...base, id: 'd1', fullName: 'د. سامر', isActive: true },
    doctorSchedules: {
      ...base,
      id: 's1',
      doctorId: 'd1',
      dayOfWeek: 0,
      sessions: [{ startTime: '09:00', endTime: '13:00', sessionName: 'صباحية' }],
      isWorkingDay: true,
    },
    appointmentTypes: { ...base, id: 't1', doctorId: 'd1', name: 'كشف', durationMinutes: 30, isActive: true },
    clinicSettings: {
      id: 'cs1',
      clinicId: CLINIC,
      schedulingMode: 'slot',
      walkInMode: 'separate_queue',
      conflictStrictness: 'warn',
      defaultSlotDuration: 30,
      workWeekStart: 0,
      workingDays: [0, 1, 2, 3, 4],
      sentinel: 'morvid-sentinel',
      _deleted: false,
      createdAt: NOW,
      updatedAt: NOW,
    },
    staff: { ...base, id: 'st1', name: 'ريم', role: 'admin', pinHash: '$2b$10$abcdefghijklmnopqrstuv', isActive: true },
    auditLogs: {
      id: 'au1',
      userId: 'st1',
      action: 'view',
      entityType: 'patient',
      entityId: 'p1',
      patientId: 'p1',
      field: null,
      oldValue: null,
      newValue: null,
      timestamp: NOW,
      clinicId: CLINIC,
    },
    auditLogsArchive: {
      id: 'aa1',
      userId: 'st1',
      action: 'update',
      entityType: 'visit',
      entityId: 'v1',
      patientId: null,
      field: 'diagnosis',
      oldValue: '"a"',
      newValue: '"b"',
      timestamp: NOW,
      clinicId: CLINIC,
    },
    errorLogs: { id: 'e1', timestamp: NOW, level: 'error', message: 'x', stack: null, context: null, clinicId: CLINIC },
    importProfiles: {
      ...base,
      id: 'ip1',
      name: 'ملف',
      fileHash: 'ab'.repeat(32),
      fileName: 'patients.xlsx',
      tableMapping: { patientTable: 'Sheet1', visitTable: null },
      patientColumnMapping: '{}',
    },
    sessionEvents: {
      id: '0123456789abcdef',
      clinicId: CLINIC,
      staffId: 'st1',
      eventType: 'login_success',
      timestamp: NOW,
      clientId: 'c1',
      _deleted: false,
      deletedAt: null,
    },
    pendingConflicts: {
      id: 'pc1',
      collectionName: 'patients',
      documentId: 'p1',
      field: 'phone',
      localValue: '"1"',
      remoteValue: '"2"',
      localUpdatedAt: NOW,
      remoteUpdatedAt: NOW,
      createdAt: NOW,
      resolved: false,
      deviceId: 'dev-a',
      userId: 'st1',
    },
    devices: {
      deviceId: 'dev-a',
      name: 'جهاز الاستقبال',
      lastSeen: NOW,
      isPrimary: true,
      clinicId: CLINIC,
      updatedAt: NOW,
      _deleted: false,
      deletedAt: null,
      hostCapable: true,
    },
  };
}

/** A storage instance of `storage` as a collection of a database would open it (one page of its own). */
export async function openStorageInstance<I>(
  storage: RxStorage<unknown, unknown>,
  options: { databaseName: string; collectionName: string; schema: unknown; multiInstance?: boolean },
): Promise<I> {
  return (await storage.createStorageInstance({
    databaseInstanceToken: randomToken(10),
    databaseName: options.databaseName,
    collectionName: options.collectionName,
    schema: options.schema,
    options: {},
    multiInstance: options.multiInstance ?? false,
    devMode: false,
  } as never)) as unknown as I;
}
