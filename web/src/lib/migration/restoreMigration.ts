/**
 * Records of an older backup brought to the current schema before a restore writes them, through
 * the same migration steps a schema migration runs (a backup written before an update, restored
 * after it, must not be written in its old shape: appointments without their walk-in status,
 * patients that search and the duplicate check cannot find).
 *
 * A backup names the schema version of each collection's records (the header's "schemaVersions").
 * A backup written before it did is read as the version its records fit: each step that adds a
 * field counts as done when the record has that field, so a record is migrated from the first step
 * it lacks, and a step whose field the record already has is not run on it again (running the
 * walk-in split twice would undo it). A restore keeps the record's own updatedAt and hlc: they say
 * when the record was last changed, which merge mode and replication compare.
 */

import type { MigrationStrategies } from 'rxdb';
import type { BackupRecord } from '../backup/format';
import { CLINIC_SCHEMAS } from '../../db';
import { MIGRATION_STRATEGIES } from './strategies';

type Doc = Record<string, unknown>;

/**
 * For each collection, the fields that the step to a version adds: a record that has them has
 * been through that step. Steps not listed change nothing or only fill defaults.
 */
const STEP_FIELDS: Record<string, Record<number, readonly string[]>> = {
  patients: { 1: ['importBatchId'], 3: ['searchTokens', 'phoneLastFour'], 4: ['importSessionId'], 6: ['deletedAt'], 8: ['dedupKeyHash'] },
  appointments: { 1: ['queueEntryTime', 'delayMinutes'], 2: ['walkinStatus'], 3: ['deletedAt'] },
  visits: { 1: ['deletedAt'] },
  doctors: { 1: ['deletedAt'] },
  doctorSchedules: { 1: ['deletedAt'] },
  appointmentTypes: { 1: ['deletedAt'] },
  staff: { 1: ['deletedAt'] },
  clinicSettings: { 2: ['backfillTelemetry'] },
};

/** The per-collection schema versions a backup's header or metadata names, if any. */
export function backupSchemaVersions(source: { schemaVersions?: unknown }): Record<string, number> | null {
  const v = source.schemaVersions;
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  const out: Record<string, number> = {};
  for (const [name, version] of Object.entries(v as Record<string, unknown>)) {
    if (Number.isSafeInteger(version) && (version as number) >= 0) out[name] = version as number;
  }
  return out;
}

function hasFields(doc: Doc, fields: readonly string[]): boolean {
  return fields.every((f) => Object.prototype.hasOwnProperty.call(doc, f));
}

/** The version a record without a named version fits: the steps with fields it has, counted from 1. */
export function inferredRecordVersion(collection: string, doc: Doc, current: number): number {
  const fields = STEP_FIELDS[collection];
  if (!fields) return current;
  let version = 0;
  for (let k = 1; k <= current; k += 1) {
    const added = fields[k];
    if (added && !hasFields(doc, added)) break;
    version = k;
  }
  return version;
}

function currentVersionOf(collection: string): number | undefined {
  return (CLINIC_SCHEMAS as Record<string, { version: number } | undefined>)[collection]?.version;
}

/**
 * One record at the current version. `from` is the version the backup names for it, or undefined
 * when the backup names none (then inferred from the record, and steps it has been through skipped).
 */
export function migrateRecordForRestore(collection: string, record: BackupRecord, from: number | undefined): BackupRecord {
  const current = currentVersionOf(collection);
  if (current === undefined) return record;
  const named = from !== undefined;
  const start = named ? Math.min(from, current) : inferredRecordVersion(collection, record, current);
  if (start >= current) return record;
  const steps = (MIGRATION_STRATEGIES as Record<string, MigrationStrategies | undefined>)[collection] ?? {};
  const fields = STEP_FIELDS[collection] ?? {};
  let doc: Doc = { ...record };
  for (let k = start + 1; k <= current; k += 1) {
    const step = steps[k] as ((d: Doc) => Doc | null) | undefined;
    if (!step) continue;
    if (!named && fields[k] && hasFields(doc, fields[k])) continue;
    const next = step(doc);
    if (!next) return record;
    doc = next;
  }
  // The record keeps when it was last changed; a restore does not change it.
  if ('updatedAt' in record) doc.updatedAt = record.updatedAt;
  else delete doc.updatedAt;
  if ('hlc' in record) doc.hlc = record.hlc;
  delete doc._deleted;
  return doc;
}

/** A frame's (or a collection's) records at the current version. */
export function migrateRecordsForRestore(collection: string, records: readonly BackupRecord[], versions: Record<string, number> | null): BackupRecord[] {
  if (currentVersionOf(collection) === undefined) return records as BackupRecord[];
  const from = versions?.[collection];
  return records.map((r) => migrateRecordForRestore(collection, r, from));
}
