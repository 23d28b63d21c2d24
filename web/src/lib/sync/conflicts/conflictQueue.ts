/**
 * The conflict review queue and the log of conflict decisions.
 *
 * A medical or key-demographic field that both this device and the hub changed is queued for a
 * person to choose between the two values. The queue lives in memory for the page and, once the
 * clinic database is unlocked, in the local collection pendingConflicts (values encrypted), from
 * which the next unlock reloads what is still unresolved. Every decision, automatic or by a person,
 * is appended to an in-memory log and leaves an audit row, except for the bookkeeping fields and
 * the append-only log collections.
 */

import type { ClinicDatabase, PendingConflictDoc } from '../../../db';
import { errorMessage } from '../../log';
import { isCountCompared } from '../collections';
import { insertConflictAuditRow, jsonText } from './conflictAudit';

export type ResolutionKind = 'auto-merge' | 'last-write-wins' | 'append-merge' | 'prompt-user';

export interface ConflictEntry {
  id: string;
  collection: string;
  documentId: string;
  field: string;
  localValue: unknown;
  remoteValue: unknown;
  localUpdatedAt: number;
  remoteUpdatedAt: number;
  createdAt: number;
  resolved: boolean;
  deviceId: string;
  userId: string;
}

export interface ConflictResolution {
  id: string;
  /** The queue entry this decision answers; empty for automatic decisions. */
  conflictId: string;
  collection: string;
  documentId: string;
  field: string;
  localValue: unknown;
  remoteValue: unknown;
  resolution: ResolutionKind;
  resolvedBy: string;
  deviceId: string;
  userId: string;
  timestamp: number;
}

type Listener = () => void;

const queue: ConflictEntry[] = [];
let pending: readonly ConflictEntry[] = [];
const queueListeners = new Set<Listener>();
const resolutions: ConflictResolution[] = [];
const resolutionListeners = new Set<Listener>();
let conflictDatabase: ClinicDatabase | null = null;

/** Decisions on these fields are bookkeeping, not clinical: they get no audit row. */
const UNAUDITED_FIELDS: ReadonlySet<string> = new Set(['hlc', 'updatedAt', 'lastSeen']);

function notify(listeners: Set<Listener>): void {
  for (const listener of [...listeners]) listener();
}

function queueChanged(): void {
  pending = queue.filter((entry) => !entry.resolved);
  notify(queueListeners);
}

/** The database in which queued entries and audit rows are stored; set at unlock. */
export function setConflictDatabase(db: ClinicDatabase | null): void {
  conflictDatabase = db;
}

export function getConflictDatabase(): ClinicDatabase | null {
  return conflictDatabase;
}

/** The unresolved entries in queue order; a new list after every change. */
export function getPendingConflicts(): readonly ConflictEntry[] {
  return pending;
}

export function getResolvedConflictCount(): number {
  return queue.length - pending.length;
}

export function subscribeConflictQueue(listener: Listener): () => void {
  queueListeners.add(listener);
  return () => queueListeners.delete(listener);
}

function durableRow(entry: ConflictEntry): PendingConflictDoc {
  const row: PendingConflictDoc = {
    id: entry.id,
    collectionName: entry.collection,
    documentId: entry.documentId,
    field: entry.field,
    localUpdatedAt: entry.localUpdatedAt,
    remoteUpdatedAt: entry.remoteUpdatedAt,
    createdAt: entry.createdAt,
    resolved: false,
    deviceId: entry.deviceId,
    userId: entry.userId,
  };
  // A side without a value for the field stores none, and reloads as absent.
  if (entry.localValue !== undefined) row.localValue = JSON.stringify(entry.localValue);
  if (entry.remoteValue !== undefined) row.remoteValue = JSON.stringify(entry.remoteValue);
  return row;
}

export function queueFieldConflict(
  collection: string,
  documentId: string,
  field: string,
  localValue: unknown,
  remoteValue: unknown,
  localUpdatedAt: number,
  remoteUpdatedAt: number,
  deviceId: string,
  userId: string,
): ConflictEntry {
  const entry: ConflictEntry = {
    id: crypto.randomUUID(),
    collection,
    documentId,
    field,
    localValue,
    remoteValue,
    localUpdatedAt,
    remoteUpdatedAt,
    createdAt: Date.now(),
    resolved: false,
    deviceId,
    userId,
  };
  queue.push(entry);
  queueChanged();
  console.info('[Morvid] Medical field conflict queued', { collection, documentId, field, deviceId });
  const db = conflictDatabase;
  if (db) {
    db.pendingConflicts.insert(durableRow(entry)).catch((err: unknown) => {
      console.info('[Morvid] Failed to persist conflict to durable store', {
        conflictId: entry.id,
        documentId,
        field,
        error: errorMessage(err),
      });
    });
  }
  return entry;
}

function parseStoredValue(text: string | undefined): unknown {
  if (text === undefined) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

/** Loads the unresolved durable rows that this page has not queued yet. */
export async function rehydrateConflictQueue(db: ClinicDatabase): Promise<void> {
  const rows = await db.pendingConflicts.find({ selector: { resolved: false } }).exec();
  const known = new Set(queue.map((entry) => entry.id));
  for (const doc of rows) {
    const row = doc.toJSON() as PendingConflictDoc;
    if (known.has(row.id)) continue;
    known.add(row.id);
    queue.push({
      id: row.id,
      collection: row.collectionName,
      documentId: row.documentId,
      field: row.field,
      localValue: parseStoredValue(row.localValue),
      remoteValue: parseStoredValue(row.remoteValue),
      localUpdatedAt: row.localUpdatedAt,
      remoteUpdatedAt: row.remoteUpdatedAt,
      createdAt: row.createdAt,
      resolved: false,
      deviceId: row.deviceId,
      userId: row.userId,
    });
  }
  queueChanged();
  console.info('[Morvid] Conflict queue rehydrated from durable store', { count: rows.length });
}

export function markConflictResolved(conflictId: string): void {
  const entry = queue.find((e) => e.id === conflictId);
  if (!entry) return;
  entry.resolved = true;
  queueChanged();
  console.info('[Morvid] Conflict resolved', { conflictId, field: entry.field });
  const db = conflictDatabase;
  if (!db) return;
  db.pendingConflicts
    .findOne(conflictId)
    .exec()
    .then((doc) => doc?.incrementalPatch({ resolved: true }))
    .catch((err: unknown) => {
      console.info('[Morvid] Failed to mark conflict resolved in durable store', { conflictId, error: errorMessage(err) });
    });
}

export function makeConflictResolution(
  collection: string,
  documentId: string,
  field: string,
  localValue: unknown,
  remoteValue: unknown,
  resolution: ResolutionKind,
  deviceId: string,
  userId: string,
  conflictId = '',
): ConflictResolution {
  return {
    id: crypto.randomUUID(),
    conflictId,
    collection,
    documentId,
    field,
    localValue,
    remoteValue,
    resolution,
    resolvedBy: resolution === 'prompt-user' ? userId : 'system',
    deviceId,
    userId,
    timestamp: Date.now(),
  };
}

export function getConflictResolutions(): readonly ConflictResolution[] {
  return resolutions;
}

export function subscribeConflictResolutions(listener: Listener): () => void {
  resolutionListeners.add(listener);
  return () => resolutionListeners.delete(listener);
}

export async function recordConflictResolution(resolution: ConflictResolution, db?: ClinicDatabase | null): Promise<void> {
  resolutions.push(resolution);
  notify(resolutionListeners);
  const { collection, documentId, field } = resolution;
  console.info('[Morvid] Conflict resolved', {
    collection,
    documentId,
    field,
    resolution: resolution.resolution,
    resolvedBy: resolution.resolvedBy,
  });
  if (!db || isCountCompared(collection) || UNAUDITED_FIELDS.has(field)) return;
  try {
    await insertConflictAuditRow(db, {
      userId: resolution.userId,
      collection,
      documentId,
      field: `conflict-resolved:${field}`,
      oldValue: jsonText(resolution.localValue),
      newValue: jsonText(resolution.remoteValue),
      timestamp: resolution.timestamp,
    });
  } catch (err) {
    console.info('[Morvid] Failed to persist conflict audit to auditLogs', { documentId, field, error: errorMessage(err) });
  }
}

/** Tests start from an empty page. */
export function resetConflictQueueForTests(): void {
  queue.length = 0;
  resolutions.length = 0;
  pending = [];
  queueListeners.clear();
  resolutionListeners.clear();
  conflictDatabase = null;
}
