/**
 * Audit rows: one row in auditLogs after each local insert, save or removal of an audited
 * collection, written by hooks so that no screen can forget it. Bulk import switches the hooks off
 * for its duration and writes its own summary rows.
 *
 * The rows of one bulk write go into auditLogs as one bulk insert: a bulk write runs the hook of
 * each of its documents together, each hook queues its row, and the queue is written once that
 * run of work is over (a single write queues one row and writes it the same way).
 */

import { sha256 } from '@noble/hashes/sha2.js';
import type { CollectionsOfDatabase, RxCollection, RxDatabase } from 'rxdb';
import type { AuditAction, AuditEntityType, AuditLogDoc } from './types';
import { errorText, logDbWarn } from './log';

/** The audited collections and the entity type written into their rows. */
export const AUDIT_ENTITY_TYPES: Readonly<Record<string, AuditEntityType>> = Object.freeze({
  patients: 'patient',
  visits: 'visit',
  appointments: 'appointment',
  doctors: 'doctor',
  doctorSchedules: 'doctor',
  appointmentTypes: 'doctor',
  staff: 'staff',
  importProfiles: 'import_profile',
  clinicSettings: 'clinic_settings',
  sessionEvents: 'staff',
});

const UNKNOWN = 'unknown';
const AUDIT_CLIENT_ID_DOC = 'audit_client_id';

export interface AuditContext {
  userId: string | null;
  clinicId: string | null;
}

let auditContext: AuditContext = { userId: null, clinicId: null };
let auditSuppressed = false;
let auditClientId = UNKNOWN;

/** Set at sign-in: the signed-in staff member and clinic that audit rows name. */
export function setAuditContext(context: AuditContext): void {
  auditContext = { userId: context.userId ?? null, clinicId: context.clinicId ?? null };
}

export function clearAuditContext(): void {
  auditContext = { userId: null, clinicId: null };
}

export function getAuditContext(): AuditContext {
  return { ...auditContext };
}

/** Bulk import turns auditing off for one import and on again afterwards, also when it fails. */
export function setAuditSuppressed(on: boolean): void {
  auditSuppressed = on;
}

export function isAuditSuppressed(): boolean {
  return auditSuppressed;
}

/** This database's audit client id, "unknown" until ensureAuditClientId has read it. */
export function getAuditClientId(): string {
  return auditClientId;
}

const utf8 = new TextEncoder();

function idOf(clinicId: string, staffId: string, action: string, entityType: string, entityId: string, timeMs: number): string {
  const text = [clinicId, staffId, action, entityType, entityId, String(timeMs), auditClientId].join('|');
  const digest = sha256(utf8.encode(text));
  let hex = '';
  for (let i = 0; i < 8; i++) hex += digest[i].toString(16).padStart(2, '0');
  return hex;
}

/**
 * The 16-hex-character id of an audit row (also of session events): the start of the SHA-256 of
 * clinic id, staff id, action, entity type, entity id, time and audit client id joined by "|".
 */
export async function auditId(
  clinicId: string,
  staffId: string,
  action: string,
  entityType: string,
  entityId: string,
  timeMs: number,
): Promise<string> {
  return idOf(clinicId, staffId, action, entityType, entityId, timeMs);
}

/** Reads the audit client id from the database's local documents, creating it on the first open. */
export async function ensureAuditClientId<C extends CollectionsOfDatabase>(db: RxDatabase<C>): Promise<string> {
  const existing = await db.getLocal<{ clientId: string }>(AUDIT_CLIENT_ID_DOC);
  if (existing) {
    auditClientId = existing.get('clientId');
    return auditClientId;
  }
  try {
    await db.insertLocal(AUDIT_CLIENT_ID_DOC, { clientId: crypto.randomUUID() });
  } catch {
    // Another page of this origin created it first; its value holds.
  }
  const created = await db.getLocal<{ clientId: string }>(AUDIT_CLIENT_ID_DOC);
  auditClientId = created ? created.get('clientId') : UNKNOWN;
  return auditClientId;
}

type AuditedEvent = 'postInsert' | 'postSave' | 'postRemove';
const ACTION_OF: Record<AuditedEvent, AuditAction> = { postInsert: 'create', postSave: 'update', postRemove: 'delete' };

function auditCollection<C extends CollectionsOfDatabase>(db: RxDatabase<C>): RxCollection<AuditLogDoc> | undefined {
  return db.collections.auditLogs as RxCollection<AuditLogDoc> | undefined;
}

interface QueuedRow {
  row: AuditLogDoc;
  event: AuditedEvent;
  collection: string;
}

function logHookFailure(queued: QueuedRow, error: string): void {
  logDbWarn({ context: 'audit-middleware', action: `${queued.event}-failed`, collection: queued.collection, error });
}

/** Rows queued by the hooks of the work in hand, written together once it is over. */
class AuditQueue {
  private rows: QueuedRow[] = [];
  private written: Promise<void> | null = null;

  constructor(private readonly target: () => RxCollection<AuditLogDoc> | undefined) {}

  add(queued: QueuedRow): Promise<void> {
    this.rows.push(queued);
    this.written ??= new Promise<void>((resolve) => queueMicrotask(resolve)).then(() => this.flush());
    return this.written;
  }

  private async flush(): Promise<void> {
    const batch = this.rows;
    this.rows = [];
    this.written = null;
    try {
      const target = this.target();
      if (!target) throw new Error('auditLogs collection missing');
      const result = await target.bulkInsert(batch.map((q) => q.row));
      if (result.error.length === 0) return;
      const byId = new Map(batch.map((q) => [q.row.id, q]));
      for (const error of result.error) {
        const queued = byId.get(String(error.documentId));
        if (queued) logHookFailure(queued, `audit row not written (${error.status})`);
      }
    } catch (err) {
      for (const queued of batch) logHookFailure(queued, errorText(err));
    }
  }
}

function auditHook(queue: AuditQueue, collectionName: string, entityType: AuditEntityType, event: AuditedEvent) {
  return (data: Record<string, unknown>): Promise<void> | void => {
    if (auditSuppressed) return;
    const userId = auditContext.userId ?? UNKNOWN;
    const clinicId = auditContext.clinicId ?? UNKNOWN;
    const entityId = data.id === undefined || data.id === null ? '' : String(data.id);
    const action = ACTION_OF[event];
    const t = Date.now();
    const row: AuditLogDoc = {
      id: idOf(clinicId, userId, action, collectionName, entityId, t),
      userId,
      clinicId,
      action,
      entityType,
      entityId,
      patientId: typeof data.patientId === 'string' ? data.patientId : null,
      field: null,
      oldValue: null,
      newValue: null,
      timestamp: t,
    };
    return queue.add({ row, event, collection: collectionName });
  };
}

/** Registers the post-insert, post-save and post-remove audit hooks on each audited collection present. */
export function attachAuditMiddleware<C extends CollectionsOfDatabase>(
  db: RxDatabase<C>,
  entityTypes: Readonly<Record<string, AuditEntityType>> = AUDIT_ENTITY_TYPES,
): void {
  const queue = new AuditQueue(() => auditCollection(db));
  for (const [name, entityType] of Object.entries(entityTypes)) {
    const collection = db.collections[name];
    if (!collection) continue;
    collection.postInsert(auditHook(queue, name, entityType, 'postInsert'), false);
    collection.postSave(auditHook(queue, name, entityType, 'postSave'), false);
    collection.postRemove(auditHook(queue, name, entityType, 'postRemove'), false);
  }
}

/**
 * Writes one audit row outside the hooks (restore, the patient undelete, import decisions, backup
 * export). Never throws: a failure is logged.
 */
export async function writeAuditEntry<C extends CollectionsOfDatabase>(
  db: RxDatabase<C>,
  userId: string,
  clinicId: string,
  action: AuditAction,
  entityType: AuditEntityType,
  entityId: string,
  patientId: string | null = null,
  field: string | null = null,
  oldValue: string | null = null,
  newValue: string | null = null,
): Promise<void> {
  try {
    const target = auditCollection(db);
    if (!target) throw new Error('auditLogs collection missing');
    await target.insert({
      id: crypto.randomUUID(),
      userId,
      clinicId,
      action,
      entityType,
      entityId,
      patientId,
      field,
      oldValue,
      newValue,
      timestamp: Date.now(),
    });
  } catch (err) {
    console.error('[Morvid] Failed to write audit log', { action, entityType, entityId, error: errorText(err) });
  }
}
