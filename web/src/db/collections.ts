/**
 * The collection set of the clinic database: names, roles (replicated through the hub or kept on
 * this device), schemas, the schema version map, the clinic settings defaults and the names of the
 * collection storages.
 */

import type { CollectionsOfDatabase, RxCollection, RxDatabase, RxJsonSchema } from 'rxdb';
import {
  appointmentSchema,
  appointmentTypeSchema,
  auditLogArchiveSchema,
  auditLogSchemaV1,
  clinicSettingsSchema,
  deviceSchema,
  doctorScheduleSchema,
  doctorSchema,
  errorLogSchema,
  importProfileSchema,
  patientSchema,
  pendingConflictSchema,
  sessionEventSchema,
  staffSchema,
  visitSchema,
} from './schemas';
import type {
  AppointmentDoc,
  AppointmentTypeDoc,
  AuditLogDoc,
  ClinicSettingsDoc,
  DeviceDoc,
  DoctorDoc,
  DoctorScheduleDoc,
  ErrorLogDoc,
  ImportProfileDoc,
  PatientDoc,
  PendingConflictDoc,
  SessionEventDoc,
  StaffDoc,
  VisitDoc,
} from './types';

export const CLINIC_DATABASE_NAME = 'morvid_clinic';

/** The clinic's replicated collections, in the order the hub and the sync client use. */
export const REPLICATED_COLLECTIONS = [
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
  'sessionEvents',
  'devices',
] as const;

/** Collections that never leave this device. */
export const LOCAL_COLLECTIONS = ['errorLogs', 'importProfiles', 'pendingConflicts'] as const;

export type ReplicatedCollectionName = (typeof REPLICATED_COLLECTIONS)[number];
export type LocalCollectionName = (typeof LOCAL_COLLECTIONS)[number];
export type ClinicCollectionName = ReplicatedCollectionName | LocalCollectionName;

export interface ClinicDocTypes {
  patients: PatientDoc;
  visits: VisitDoc;
  appointments: AppointmentDoc;
  doctors: DoctorDoc;
  doctorSchedules: DoctorScheduleDoc;
  appointmentTypes: AppointmentTypeDoc;
  clinicSettings: ClinicSettingsDoc;
  staff: StaffDoc;
  auditLogs: AuditLogDoc;
  auditLogsArchive: AuditLogDoc;
  errorLogs: ErrorLogDoc;
  importProfiles: ImportProfileDoc;
  sessionEvents: SessionEventDoc;
  pendingConflicts: PendingConflictDoc;
  devices: DeviceDoc;
}

export type ClinicCollections = { [K in ClinicCollectionName]: RxCollection<ClinicDocTypes[K]> };
export type ClinicDatabase = RxDatabase<ClinicCollections>;

/** Schemas in the order the collections are added. */
export const CLINIC_SCHEMAS: { [K in ClinicCollectionName]: RxJsonSchema<ClinicDocTypes[K]> } = {
  patients: patientSchema,
  visits: visitSchema,
  appointments: appointmentSchema,
  doctors: doctorSchema,
  doctorSchedules: doctorScheduleSchema,
  appointmentTypes: appointmentTypeSchema,
  clinicSettings: clinicSettingsSchema,
  staff: staffSchema,
  auditLogs: auditLogSchemaV1,
  auditLogsArchive: auditLogArchiveSchema,
  errorLogs: errorLogSchema,
  importProfiles: importProfileSchema,
  sessionEvents: sessionEventSchema,
  pendingConflicts: pendingConflictSchema,
  devices: deviceSchema,
};

export const CLINIC_COLLECTION_NAMES = Object.keys(CLINIC_SCHEMAS) as ClinicCollectionName[];

export function isReplicatedCollection(name: string): name is ReplicatedCollectionName {
  return (REPLICATED_COLLECTIONS as readonly string[]).includes(name);
}

export type SchemaVersionMap = Record<string, number>;

/** Each collection of the open database mapped to its schema version (all fifteen go to the hub). */
export function schemaVersionMap<C extends CollectionsOfDatabase>(db: RxDatabase<C>): SchemaVersionMap {
  const map: SchemaVersionMap = {};
  for (const [name, collection] of Object.entries(db.collections)) map[name] = collection.schema.version;
  return map;
}

// The IndexedDB storage names each collection storage "<prefix><database>--<version>--<collection>".
const INDEXEDDB_STORAGE_PREFIX = 'rxdb-dexie-';

/** The IndexedDB database that holds one storage (a collection's, or a replication checkpoint storage). */
export function underlyingDatabaseName(databaseName: string, schemaVersion: number, storageName: string): string {
  return `${INDEXEDDB_STORAGE_PREFIX}${databaseName}--${schemaVersion}--${storageName}`;
}

/** The names of the collection storages of a database with this name, sorted. */
export function clinicStorageNames(databaseName: string): string[] {
  return CLINIC_COLLECTION_NAMES.map((name) => underlyingDatabaseName(databaseName, CLINIC_SCHEMAS[name].version, name)).sort();
}

export type ClinicSettingsValues = Pick<
  ClinicSettingsDoc,
  'schedulingMode' | 'walkInMode' | 'conflictStrictness' | 'defaultSlotDuration' | 'workWeekStart' | 'workingDays'
>;

/** What readers use while the clinic has no settings row, and the base of the first row saved. */
export const DEFAULT_CLINIC_SETTINGS: Readonly<Required<ClinicSettingsValues>> = Object.freeze({
  schedulingMode: 'slot',
  walkInMode: 'separate_queue',
  conflictStrictness: 'warn',
  defaultSlotDuration: 30,
  workWeekStart: 0,
  workingDays: [0, 1, 2, 3, 4],
});

export type ClinicSettingsInForce = ClinicSettingsValues & {
  id: string;
  createdAt: number;
  updatedAt: number;
  [field: string]: unknown;
};

/**
 * The settings in force among the clinic's settings rows: the live row with the greatest updatedAt,
 * ties to the smaller id; the defaults with an empty id and times 0 when there is none.
 */
export function selectClinicSettingsInForce(rows: readonly ClinicSettingsDoc[]): ClinicSettingsInForce {
  let best: ClinicSettingsDoc | undefined;
  for (const row of rows) {
    if (row._deleted) continue;
    if (!best || row.updatedAt > best.updatedAt || (row.updatedAt === best.updatedAt && row.id < best.id)) best = row;
  }
  if (best) return best;
  return { ...DEFAULT_CLINIC_SETTINGS, workingDays: [...DEFAULT_CLINIC_SETTINGS.workingDays], id: '', createdAt: 0, updatedAt: 0 };
}
