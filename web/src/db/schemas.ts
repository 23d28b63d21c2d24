/**
 * The fifteen collections of the clinic database: schema names, versions, keys, field types and
 * limits, required and encrypted fields, and indexes.
 *
 * Writes are not validated against these schemas at run time; they describe what the program writes
 * and give the storage its indexes. Indexed text fields carry a maxLength and indexed numbers a
 * range with multipleOf, because the storage builds its index keys from them.
 */

import type { RxJsonSchema } from 'rxdb';
import {
  APPOINTMENT_STATUSES,
  AUDIT_ACTIONS,
  AUDIT_ENTITY_TYPE_VALUES,
  CONFLICT_STRICTNESS,
  ERROR_LEVELS,
  GENDERS,
  PAYMENT_STATUSES,
  RECURRENCE_RULES,
  SCHEDULING_MODES,
  SESSION_EVENT_TYPES,
  STAFF_ROLES,
  VISIT_TYPES,
  WALKIN_STATUSES,
  WALK_IN_MODES,
} from './fieldValues';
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

/** A time in ms since the Unix epoch: at most 13 digits. */
const MAX_TIME_MS = 9_999_999_999_999;

type Prop = Record<string, unknown>;

const text = (maxLength?: number): Prop => (maxLength === undefined ? { type: 'string' } : { type: 'string', maxLength });
const textOrNull = (maxLength?: number): Prop =>
  maxLength === undefined ? { type: ['string', 'null'] } : { type: ['string', 'null'], maxLength };
const oneOf = (values: readonly string[], maxLength?: number): Prop => ({ ...text(maxLength), enum: [...values] });
const int = (minimum: number, maximum: number): Prop => ({ type: 'integer', minimum, maximum, multipleOf: 1 });
const intOrNull = (minimum: number, maximum: number): Prop => ({ type: ['integer', 'null'], minimum, maximum });
const time: Prop = int(0, MAX_TIME_MS);
const timeOrNull: Prop = intOrNull(0, MAX_TIME_MS);
const bool: Prop = { type: 'boolean' };
const textList: Prop = { type: 'array', items: { type: 'string' } };
const objectOf = (properties: Record<string, Prop>, required: string[] = []): Prop => ({
  type: 'object',
  properties,
  ...(required.length > 0 ? { required } : {}),
});
const listOf = (item: Prop): Prop => ({ type: 'array', items: item });

function schema<T>(def: {
  title?: string;
  version: number;
  primaryKey?: string;
  properties: Record<string, Prop>;
  required: string[];
  encrypted?: string[];
  indexes: (string | string[])[];
}): RxJsonSchema<T> {
  const { title, version, primaryKey = 'id', properties, required, encrypted = [], indexes } = def;
  return {
    ...(title === undefined ? {} : { title }),
    version,
    primaryKey,
    type: 'object',
    properties,
    required,
    ...(encrypted.length > 0 ? { encrypted } : {}),
    indexes,
  } as unknown as RxJsonSchema<T>;
}

export const patientSchema = schema<PatientDoc>({
  title: 'patient',
  version: 11,
  properties: {
    id: text(36),
    fullName: text(),
    fatherName: text(),
    motherName: text(),
    yearOfBirth: int(1850, 2100),
    gender: oneOf(GENDERS),
    phone: text(),
    address: text(),
    nationalId: text(),
    bloodType: text(),
    chronicConditions: textList,
    allergies: textList,
    notes: text(),
    clinicFileNumber: text(),
    importBatchId: textOrNull(36),
    importSessionId: text(36),
    searchTokens: text(500),
    phoneLastFour: text(4),
    dedupKeyHash: text(16),
    deletedAt: timeOrNull,
    _deleted: bool,
    createdAt: time,
    updatedAt: time,
    clinicId: text(36),
    hlc: text(),
  },
  required: [
    'id',
    'fullName',
    'importSessionId',
    'searchTokens',
    'phoneLastFour',
    'dedupKeyHash',
    '_deleted',
    'createdAt',
    'updatedAt',
    'clinicId',
  ],
  // Names, phones and medical notes are encrypted at rest, the derived search fields with them:
  // nothing queries those two; the search index is built from decrypted records.
  encrypted: [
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
  indexes: ['clinicId', 'createdAt', '_deleted', 'importSessionId', 'dedupKeyHash', 'updatedAt'],
});

export const visitSchema = schema<VisitDoc>({
  title: 'visit',
  version: 3,
  properties: {
    id: text(36),
    patientId: text(36),
    clinicId: text(36),
    visitDate: time,
    visitType: oneOf(VISIT_TYPES),
    doctorNotes: text(),
    diagnosis: text(),
    treatment: text(),
    medications: listOf(
      objectOf({ name: text(), dosage: text(), duration: text() }, ['name', 'dosage', 'duration']),
    ),
    paymentAmount: { type: 'number', minimum: 0 },
    followUpDate: timeOrNull,
    deletedAt: timeOrNull,
    _deleted: bool,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: ['id', 'patientId', 'clinicId', 'visitDate', 'visitType', '_deleted', 'createdAt', 'updatedAt'],
  encrypted: ['doctorNotes', 'diagnosis', 'treatment'],
  indexes: [['patientId', 'visitDate'], 'clinicId', 'visitDate', ['clinicId', 'patientId'], 'updatedAt'],
});

export const appointmentSchema = schema<AppointmentDoc>({
  title: 'appointment',
  version: 5,
  properties: {
    id: text(36),
    clinicId: text(36),
    patientId: textOrNull(36),
    doctorId: text(36),
    appointmentTypeId: text(36),
    startTime: time,
    endTime: timeOrNull,
    duration: intOrNull(0, 1440),
    schedulingMode: oneOf(SCHEDULING_MODES),
    status: oneOf(APPOINTMENT_STATUSES, 20),
    walkinStatus: { type: ['string', 'null'], maxLength: 15, enum: [...WALKIN_STATUSES, null] },
    isWalkIn: bool,
    queuePosition: intOrNull(0, 9999),
    recurrenceRule: { type: ['string', 'null'], enum: [...RECURRENCE_RULES, null] },
    recurrenceParentId: textOrNull(36),
    paymentStatus: oneOf(PAYMENT_STATUSES),
    paymentAmount: intOrNull(0, MAX_TIME_MS),
    notes: text(),
    queueEntryTime: timeOrNull,
    delayMinutes: intOrNull(0, 1440),
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: [
    'id',
    'clinicId',
    'doctorId',
    'appointmentTypeId',
    'startTime',
    'schedulingMode',
    'status',
    'isWalkIn',
    'paymentStatus',
    '_deleted',
    'createdAt',
    'updatedAt',
  ],
  encrypted: ['notes'],
  indexes: ['clinicId', ['clinicId', 'doctorId', 'startTime'], 'status', 'createdAt', ['clinicId', 'isWalkIn'], 'updatedAt'],
});

export const doctorSchema = schema<DoctorDoc>({
  title: 'doctor',
  version: 2,
  properties: {
    id: text(36),
    clinicId: text(36),
    fullName: text(),
    specialization: text(),
    phone: text(),
    isActive: bool,
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: ['id', 'clinicId', 'fullName', 'isActive', '_deleted', 'createdAt', 'updatedAt'],
  encrypted: ['fullName', 'phone'],
  indexes: ['clinicId', 'isActive', 'createdAt'],
});

export const doctorScheduleSchema = schema<DoctorScheduleDoc>({
  title: 'doctor_schedule',
  version: 2,
  properties: {
    id: text(36),
    doctorId: text(36),
    clinicId: text(36),
    dayOfWeek: int(0, 6),
    sessions: listOf(
      objectOf({ startTime: text(), endTime: text(), sessionName: text() }, ['startTime', 'endTime', 'sessionName']),
    ),
    isWorkingDay: bool,
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: ['id', 'doctorId', 'clinicId', 'dayOfWeek', 'isWorkingDay', '_deleted', 'createdAt', 'updatedAt'],
  indexes: [['doctorId', 'dayOfWeek'], 'clinicId'],
});

export const appointmentTypeSchema = schema<AppointmentTypeDoc>({
  title: 'appointment_type',
  version: 2,
  properties: {
    id: text(36),
    doctorId: text(36),
    clinicId: text(36),
    name: text(),
    durationMinutes: int(5, 480),
    defaultPaymentAmount: { type: 'number', minimum: 0 },
    color: text(),
    isActive: bool,
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: ['id', 'doctorId', 'clinicId', 'name', 'durationMinutes', 'isActive', '_deleted', 'createdAt', 'updatedAt'],
  indexes: [['clinicId', 'doctorId'], 'doctorId'],
});

export const clinicSettingsSchema = schema<ClinicSettingsDoc>({
  title: 'clinic_settings',
  version: 6,
  properties: {
    id: text(36),
    clinicId: text(36),
    schedulingMode: oneOf(SCHEDULING_MODES),
    walkInMode: oneOf(WALK_IN_MODES),
    conflictStrictness: oneOf(CONFLICT_STRICTNESS),
    defaultSlotDuration: int(5, 480),
    workWeekStart: int(0, 6),
    workingDays: listOf(int(0, 6)),
    salt: text(64),
    recoveryKeyHash: text(128),
    kdVersion: int(0, 10),
    encryptedDbPassword: text(512),
    sentinel: text(),
    _deleted: bool,
    createdAt: time,
    updatedAt: time,
    backfillTelemetry: objectOf({
      completedAt: time,
      durationMs: int(0, MAX_TIME_MS),
      rowsTouchedByCollection: { type: 'object' },
      forceCompleted: bool,
    }),
    migrationProgress: objectOf({ collection: text(), lastDocId: text(), chunkSize: int(1, 10_000) }),
    backfillState: objectOf({ cursors: { type: 'object' }, complete: { type: 'object' } }),
    hlc: text(),
  },
  required: [
    'id',
    'clinicId',
    'schedulingMode',
    'walkInMode',
    'conflictStrictness',
    'defaultSlotDuration',
    'workWeekStart',
    '_deleted',
    'createdAt',
    'updatedAt',
  ],
  encrypted: ['sentinel'],
  indexes: ['clinicId'],
});

export const staffSchema = schema<StaffDoc>({
  title: 'staff',
  version: 2,
  properties: {
    id: text(36),
    name: text(),
    phone: text(),
    role: oneOf(STAFF_ROLES),
    pinHash: text(),
    isActive: bool,
    clinicId: text(36),
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
    hlc: text(),
  },
  required: ['id', 'name', 'role', 'pinHash', 'isActive', 'clinicId', '_deleted', 'createdAt', 'updatedAt'],
  encrypted: ['name', 'phone', 'pinHash'],
  indexes: ['clinicId', '_deleted', 'isActive', 'createdAt'],
});

function auditLogSchema(title: string, version: number): RxJsonSchema<AuditLogDoc> {
  return schema<AuditLogDoc>({
    title,
    version,
    properties: {
      id: text(36),
      userId: text(36),
      action: oneOf(AUDIT_ACTIONS),
      entityType: oneOf(AUDIT_ENTITY_TYPE_VALUES, 20),
      entityId: text(36),
      patientId: textOrNull(36),
      field: textOrNull(),
      oldValue: textOrNull(),
      newValue: textOrNull(),
      timestamp: time,
      clinicId: text(36),
    },
    required: ['id', 'userId', 'action', 'entityType', 'entityId', 'timestamp', 'clinicId'],
    encrypted: ['oldValue', 'newValue'],
    indexes: ['clinicId', 'timestamp', ['entityType', 'entityId'], 'userId'],
  });
}

export const auditLogSchemaV1 = auditLogSchema('audit_log', 1);
export const auditLogArchiveSchema = auditLogSchema('audit_log_archive', 0);

export const errorLogSchema = schema<ErrorLogDoc>({
  title: 'error_log',
  version: 0,
  properties: {
    id: text(36),
    timestamp: time,
    level: oneOf(ERROR_LEVELS, 10),
    message: text(),
    stack: textOrNull(),
    context: textOrNull(),
    clinicId: text(36),
  },
  required: ['id', 'timestamp', 'level', 'message', 'clinicId'],
  indexes: ['clinicId', 'timestamp', 'level'],
});

export const importProfileSchema = schema<ImportProfileDoc>({
  title: 'import_profile',
  version: 2,
  properties: {
    id: text(36),
    clinicId: text(36),
    name: text(),
    description: textOrNull(),
    fileHash: text(64),
    fileName: text(),
    tableMapping: objectOf({ patientTable: text(), visitTable: textOrNull() }, ['patientTable']),
    patientColumnMapping: text(),
    visitColumnMapping: textOrNull(),
    lastImportAt: timeOrNull,
    lastImportRecordCount: intOrNull(0, 9_999_999),
    lastImportSnapshot: textOrNull(),
    _deleted: bool,
    deletedAt: timeOrNull,
    createdAt: time,
    updatedAt: time,
  },
  required: [
    'id',
    'clinicId',
    'name',
    'fileHash',
    'fileName',
    'tableMapping',
    'patientColumnMapping',
    '_deleted',
    'createdAt',
    'updatedAt',
  ],
  indexes: ['clinicId', 'createdAt', '_deleted'],
  // The snapshot holds every cell of the rows last imported (names, phones, notes): encrypted.
  encrypted: ['lastImportSnapshot'],
});

export const sessionEventSchema = schema<SessionEventDoc>({
  title: 'session_event',
  version: 1,
  properties: {
    id: text(16),
    clinicId: text(36),
    staffId: text(36),
    eventType: oneOf(SESSION_EVENT_TYPES),
    timestamp: time,
    clientId: text(36),
    deviceLabel: text(),
    _deleted: bool,
    deletedAt: timeOrNull,
    hlc: text(),
  },
  required: ['id', 'clinicId', 'staffId', 'eventType', 'timestamp', 'clientId', '_deleted'],
  indexes: ['clinicId', 'timestamp', 'staffId'],
});

export const pendingConflictSchema = schema<PendingConflictDoc>({
  version: 0,
  properties: {
    id: text(64),
    collectionName: text(64),
    documentId: text(128),
    field: text(64),
    localValue: text(),
    remoteValue: text(),
    localUpdatedAt: time,
    remoteUpdatedAt: time,
    createdAt: time,
    resolved: bool,
    deviceId: text(128),
    userId: text(128),
  },
  required: [
    'id',
    'collectionName',
    'documentId',
    'field',
    'localUpdatedAt',
    'remoteUpdatedAt',
    'createdAt',
    'resolved',
    'deviceId',
    'userId',
  ],
  // The two values are clinical data (a diagnosis, a phone); a side with no value stores none.
  encrypted: ['localValue', 'remoteValue'],
  indexes: ['collectionName', 'documentId', 'resolved'],
});

export const deviceSchema = schema<DeviceDoc>({
  title: 'device',
  version: 1,
  primaryKey: 'deviceId',
  properties: {
    deviceId: text(36),
    name: text(),
    lastSeen: time,
    isPrimary: bool,
    clinicId: text(36),
    updatedAt: time,
    _deleted: bool,
    deletedAt: timeOrNull,
    hostCapable: bool,
  },
  required: ['deviceId', 'name', 'lastSeen', 'isPrimary', 'clinicId', 'updatedAt', '_deleted', 'hostCapable'],
  encrypted: ['name'],
  indexes: ['clinicId', '_deleted', 'lastSeen'],
});
