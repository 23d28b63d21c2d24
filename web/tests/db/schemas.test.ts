// The schemas pass the database library's strict development checks, and one document of each
// collection validates against its schema.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addRxPlugin, createRxDatabase } from 'rxdb';
import { RxDBDevModePlugin, disableWarnings } from 'rxdb/plugins/dev-mode';
import { wrappedValidateAjvStorage } from 'rxdb/plugins/validate-ajv';
import {
  CLINIC_COLLECTION_NAMES,
  CLINIC_SCHEMAS,
  DEFAULT_CLINIC_SETTINGS,
  LOCAL_COLLECTIONS,
  REPLICATED_COLLECTIONS,
  clinicStorageNames,
  schemaVersionMap,
  selectClinicSettingsInForce,
  type ClinicDatabase,
} from '../../src/db/collections';
import { clinicCollectionCreators } from '../../src/db/database';
import { registerMigrationStrategies } from '../../src/db/extensions';
import { withFieldEncryption } from '../../src/db/storage';
import type { ClinicSettingsDoc } from '../../src/db/types';
import { PASSWORD, memoryStorage, sampleDocs } from './helpers';

const EXPECTED = {
  patients: ['patient', 11, 'id'],
  visits: ['visit', 3, 'id'],
  appointments: ['appointment', 5, 'id'],
  doctors: ['doctor', 2, 'id'],
  doctorSchedules: ['doctor_schedule', 2, 'id'],
  appointmentTypes: ['appointment_type', 2, 'id'],
  clinicSettings: ['clinic_settings', 6, 'id'],
  staff: ['staff', 2, 'id'],
  auditLogs: ['audit_log', 1, 'id'],
  auditLogsArchive: ['audit_log_archive', 0, 'id'],
  errorLogs: ['error_log', 0, 'id'],
  importProfiles: ['import_profile', 2, 'id'],
  sessionEvents: ['session_event', 1, 'id'],
  pendingConflicts: [undefined, 0, 'id'],
  devices: ['device', 1, 'deviceId'],
} as const;

const ENCRYPTED = {
  patients: [
    'fullName',
    'fatherName',
    'motherName',
    'phone',
    'address',
    'nationalId',
    'chronicConditions',
    'allergies',
    'notes',
    'searchTokens',
    'phoneLastFour',
  ],
  visits: ['doctorNotes', 'diagnosis', 'treatment'],
  appointments: ['notes'],
  doctors: ['fullName', 'phone'],
  clinicSettings: ['sentinel'],
  staff: ['name', 'phone', 'pinHash'],
  auditLogs: ['oldValue', 'newValue'],
  auditLogsArchive: ['oldValue', 'newValue'],
  devices: ['name'],
  pendingConflicts: ['localValue', 'remoteValue'],
  importProfiles: ['lastImportSnapshot'],
} as Record<string, string[]>;

describe('collection table', () => {
  it('has the fifteen collections with their schema names, versions and keys', () => {
    expect(CLINIC_COLLECTION_NAMES).toHaveLength(15);
    for (const name of CLINIC_COLLECTION_NAMES) {
      const [title, version, key] = EXPECTED[name];
      const schema = CLINIC_SCHEMAS[name];
      expect([schema.title, schema.version, schema.primaryKey], name).toEqual([title, version, key]);
      expect(schema.encrypted ?? [], name).toEqual(ENCRYPTED[name] ?? []);
    }
    expect([...REPLICATED_COLLECTIONS, ...LOCAL_COLLECTIONS].sort()).toEqual([...CLINIC_COLLECTION_NAMES].sort());
  });

  it('names the collection storages', () => {
    const names = clinicStorageNames('morvid_clinic');
    expect(names).toHaveLength(15);
    expect(names).toEqual([...names].sort());
    expect(names).toContain('rxdb-dexie-morvid_clinic--11--patients');
    expect(names).toContain('rxdb-dexie-morvid_clinic--0--pendingConflicts');
  });
});

describe('clinic settings in force', () => {
  const row = (id: string, updatedAt: number, _deleted = false) =>
    ({ ...DEFAULT_CLINIC_SETTINGS, id, clinicId: 'c', _deleted, createdAt: 1, updatedAt }) as ClinicSettingsDoc;

  it('uses the defaults with an empty id while no row exists', () => {
    expect(selectClinicSettingsInForce([])).toEqual({
      schedulingMode: 'slot',
      walkInMode: 'separate_queue',
      conflictStrictness: 'warn',
      defaultSlotDuration: 30,
      workWeekStart: 0,
      workingDays: [0, 1, 2, 3, 4],
      id: '',
      createdAt: 0,
      updatedAt: 0,
    });
  });

  it('takes the greatest updatedAt, ties to the smaller id, ignoring deleted rows', () => {
    expect(selectClinicSettingsInForce([row('b', 5), row('a', 4)]).id).toBe('b');
    expect(selectClinicSettingsInForce([row('b', 5), row('a', 5)]).id).toBe('a');
    expect(selectClinicSettingsInForce([row('z', 9, true), row('b', 5)]).id).toBe('b');
  });
});

describe('strict schema checks', () => {
  let db: ClinicDatabase;

  beforeAll(async () => {
    disableWarnings();
    addRxPlugin(RxDBDevModePlugin);
    // Development checks demand a step per version; these placeholders serve only this check.
    for (const name of CLINIC_COLLECTION_NAMES) {
      const steps: Record<number, (d: unknown) => unknown> = {};
      for (let v = 1; v <= CLINIC_SCHEMAS[name].version; v++) steps[v] = (d) => d;
      registerMigrationStrategies(name, steps);
    }
    db = (await createRxDatabase({
      name: 'schemacheck',
      storage: wrappedValidateAjvStorage({ storage: withFieldEncryption(memoryStorage()) as never }),
      password: PASSWORD,
      multiInstance: false,
      localDocuments: true,
    })) as unknown as ClinicDatabase;
    await db.addCollections(await clinicCollectionCreators(PASSWORD));
  });

  afterAll(async () => {
    await db?.close();
  });

  it('accepts one valid document in each collection and reports the version map', async () => {
    const docs = sampleDocs();
    for (const name of CLINIC_COLLECTION_NAMES) {
      await db.collections[name].insert(docs[name] as never);
      expect(await db.collections[name].count().exec(), name).toBe(1);
    }
    expect(schemaVersionMap(db)).toEqual(Object.fromEntries(CLINIC_COLLECTION_NAMES.map((n) => [n, EXPECTED[n][1]])));
  });

  it('rejects a value outside a value list', async () => {
    const bad = { ...sampleDocs().appointments, id: 'a2', status: 'lost' };
    await expect(db.collections.appointments.insert(bad as never)).rejects.toThrow();
  });
});
