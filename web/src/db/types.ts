/**
 * Document types of the clinic collections, as the program writes them. Stored documents may carry
 * further fields that a schema does not declare (the store keeps them), hence the index signature.
 */

import type {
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

type Extra = { [field: string]: unknown };

export type Gender = (typeof GENDERS)[number];
export type VisitType = (typeof VISIT_TYPES)[number];
export type SchedulingMode = (typeof SCHEDULING_MODES)[number];
export type AppointmentStatus = (typeof APPOINTMENT_STATUSES)[number];
export type WalkinStatus = (typeof WALKIN_STATUSES)[number];
export type RecurrenceRule = (typeof RECURRENCE_RULES)[number];
export type PaymentStatus = (typeof PAYMENT_STATUSES)[number];
export type WalkInMode = (typeof WALK_IN_MODES)[number];
export type ConflictStrictness = (typeof CONFLICT_STRICTNESS)[number];
export type StaffRole = (typeof STAFF_ROLES)[number];
export type AuditAction = (typeof AUDIT_ACTIONS)[number];
export type AuditEntityType = (typeof AUDIT_ENTITY_TYPE_VALUES)[number];
export type ErrorLevel = (typeof ERROR_LEVELS)[number];
export type SessionEventType = (typeof SESSION_EVENT_TYPES)[number];

/** Fields of every soft-deletable clinic record. */
export interface SoftDeletable {
  _deleted: boolean;
  deletedAt?: number | null;
}

export interface PatientDoc extends SoftDeletable, Extra {
  id: string;
  fullName: string;
  fatherName?: string;
  motherName?: string;
  yearOfBirth?: number;
  gender?: Gender;
  phone?: string;
  address?: string;
  nationalId?: string;
  bloodType?: string;
  chronicConditions?: string[];
  allergies?: string[];
  notes?: string;
  clinicFileNumber?: string;
  importBatchId?: string | null;
  importSessionId: string;
  searchTokens: string;
  phoneLastFour: string;
  dedupKeyHash: string;
  createdAt: number;
  updatedAt: number;
  clinicId: string;
  hlc?: string;
}

export interface Medication {
  name: string;
  dosage: string;
  duration: string;
}

export interface VisitDoc extends SoftDeletable, Extra {
  id: string;
  patientId: string;
  clinicId: string;
  visitDate: number;
  visitType: VisitType;
  doctorNotes?: string;
  diagnosis?: string;
  treatment?: string;
  medications?: Medication[];
  paymentAmount?: number;
  followUpDate?: number | null;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface AppointmentDoc extends SoftDeletable, Extra {
  id: string;
  clinicId: string;
  patientId?: string | null;
  doctorId: string;
  appointmentTypeId: string;
  startTime: number;
  endTime?: number | null;
  duration?: number | null;
  schedulingMode: SchedulingMode;
  status: AppointmentStatus;
  walkinStatus?: WalkinStatus | null;
  isWalkIn: boolean;
  queuePosition?: number | null;
  recurrenceRule?: RecurrenceRule | null;
  recurrenceParentId?: string | null;
  paymentStatus: PaymentStatus;
  paymentAmount?: number | null;
  notes?: string;
  queueEntryTime?: number | null;
  delayMinutes?: number | null;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface DoctorDoc extends SoftDeletable, Extra {
  id: string;
  clinicId: string;
  fullName: string;
  specialization?: string;
  phone?: string;
  isActive: boolean;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface ScheduleSession {
  startTime: string;
  endTime: string;
  sessionName: string;
}

export interface DoctorScheduleDoc extends SoftDeletable, Extra {
  id: string;
  doctorId: string;
  clinicId: string;
  dayOfWeek: number;
  sessions?: ScheduleSession[];
  isWorkingDay: boolean;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface AppointmentTypeDoc extends SoftDeletable, Extra {
  id: string;
  doctorId: string;
  clinicId: string;
  name: string;
  durationMinutes: number;
  defaultPaymentAmount?: number;
  color?: string;
  isActive: boolean;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface ClinicSettingsDoc extends Extra {
  id: string;
  clinicId: string;
  schedulingMode: SchedulingMode;
  walkInMode: WalkInMode;
  conflictStrictness: ConflictStrictness;
  defaultSlotDuration: number;
  workWeekStart: number;
  workingDays?: number[];
  salt?: string;
  recoveryKeyHash?: string;
  kdVersion?: number;
  encryptedDbPassword?: string;
  sentinel?: string;
  _deleted: boolean;
  createdAt: number;
  updatedAt: number;
  backfillTelemetry?: {
    completedAt?: number;
    durationMs?: number;
    rowsTouchedByCollection?: Record<string, unknown>;
    forceCompleted?: boolean;
  };
  migrationProgress?: { collection?: string; lastDocId?: string; chunkSize?: number };
  backfillState?: { cursors?: Record<string, unknown>; complete?: Record<string, unknown> };
  hlc?: string;
}

export interface StaffDoc extends SoftDeletable, Extra {
  id: string;
  name: string;
  phone?: string;
  role: StaffRole;
  pinHash: string;
  isActive: boolean;
  clinicId: string;
  createdAt: number;
  updatedAt: number;
  hlc?: string;
}

export interface AuditLogDoc extends Extra {
  id: string;
  userId: string;
  action: AuditAction;
  entityType: AuditEntityType;
  entityId: string;
  patientId?: string | null;
  field?: string | null;
  oldValue?: string | null;
  newValue?: string | null;
  timestamp: number;
  clinicId: string;
}

export interface ErrorLogDoc extends Extra {
  id: string;
  timestamp: number;
  level: ErrorLevel;
  message: string;
  stack?: string | null;
  context?: string | null;
  clinicId: string;
}

export interface ImportProfileDoc extends SoftDeletable, Extra {
  id: string;
  clinicId: string;
  name: string;
  description?: string | null;
  fileHash: string;
  fileName: string;
  tableMapping: { patientTable: string; visitTable?: string | null };
  patientColumnMapping: string;
  visitColumnMapping?: string | null;
  lastImportAt?: number | null;
  lastImportRecordCount?: number | null;
  lastImportSnapshot?: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface SessionEventDoc extends SoftDeletable, Extra {
  id: string;
  clinicId: string;
  staffId: string;
  eventType: SessionEventType;
  timestamp: number;
  clientId: string;
  deviceLabel?: string;
  hlc?: string;
}

export interface PendingConflictDoc extends Extra {
  id: string;
  collectionName: string;
  documentId: string;
  field: string;
  localValue?: string;
  remoteValue?: string;
  localUpdatedAt: number;
  remoteUpdatedAt: number;
  createdAt: number;
  resolved: boolean;
  deviceId: string;
  userId: string;
}

export interface DeviceDoc extends SoftDeletable, Extra {
  deviceId: string;
  name: string;
  lastSeen: number;
  isPrimary: boolean;
  clinicId: string;
  updatedAt: number;
  hostCapable: boolean;
  hlc?: string;
}
