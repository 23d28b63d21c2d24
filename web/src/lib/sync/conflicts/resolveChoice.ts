/**
 * Writing a person's choice for a queued conflict back into the record. The choice is written only
 * when the field still holds one of the two values the conflict was about; a field that someone
 * changed since ("drift") is reported with its current value, and written only when confirmed
 * (force). The write is an ordinary local edit: it is stamped, audited and replicated.
 */

import type { ClinicDatabase } from '../../../db';
import { computeDerivedPatientFields, type DerivedPatientSources } from '../../dedup/blindIndex';
import { getDeviceId } from '../../identity/deviceId';
import { logInfo } from '../../log';
import { makeConflictResolution, markConflictResolved, recordConflictResolution, type ConflictEntry } from './conflictQueue';

export type ConflictChoice = 'local' | 'remote';

export type ResolveOutcome =
  | { outcome: 'written' }
  | { outcome: 'no-op-equal' }
  | { outcome: 'no-op-missing' }
  | { outcome: 'drift'; currentValue: unknown };

export const DATABASE_NOT_READY = '[Morvid] useConflicts: database not ready — cannot write the conflict resolution back';

export function unknownCollectionMessage(collection: string): string {
  return `[Morvid] useConflicts: unknown collection "${collection}"`;
}

// The patient fields that the derived search and duplicate fields are computed from.
const PATIENT_DERIVED_SOURCES: ReadonlySet<string> = new Set(['fullName', 'fatherName', 'motherName', 'phone', 'yearOfBirth']);

export interface ResolveContext {
  db: ClinicDatabase | null;
  pending: readonly ConflictEntry[];
  /** The patients' blind-index key, so that a chosen name or phone keeps the derived fields right. */
  dedupKey?: CryptoKey | null;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'useConflicts', action, ...fields });
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

async function patchFor(entry: ConflictEntry, current: Record<string, unknown>, chosen: unknown, dedupKey: CryptoKey | null) {
  const patch: Record<string, unknown> = { [entry.field]: chosen };
  if (entry.collection === 'patients' && PATIENT_DERIVED_SOURCES.has(entry.field)) {
    const sources = { ...current, ...patch } as DerivedPatientSources;
    Object.assign(patch, await computeDerivedPatientFields(sources, dedupKey));
  }
  return patch;
}

export async function resolveConflictWithChoice(
  context: ResolveContext,
  conflictId: string,
  choice: ConflictChoice,
  options: { force?: boolean } = {},
): Promise<ResolveOutcome> {
  const entry = context.pending.find((e) => e.id === conflictId);
  if (!entry) return { outcome: 'no-op-missing' };
  const { db } = context;
  if (!db) throw new Error(DATABASE_NOT_READY);
  const collection = (db.collections as Record<string, ClinicDatabase['collections'][keyof ClinicDatabase['collections']]>)[
    entry.collection
  ];
  if (!collection) throw new Error(unknownCollectionMessage(entry.collection));

  const chosen = choice === 'local' ? entry.localValue : entry.remoteValue;
  const { field, collection: collectionName, documentId } = entry;
  let result: ResolveOutcome;
  const doc = await collection.findOne(documentId).exec();
  if (!doc) {
    result = { outcome: 'no-op-missing' };
    log('writeback-skipped-missing', { conflictId, collection: collectionName, documentId });
  } else {
    const current = (doc.toJSON() as Record<string, unknown>)[field];
    const drifted = !same(current, entry.localValue) && !same(current, entry.remoteValue);
    if (same(current, chosen)) {
      result = { outcome: 'no-op-equal' };
      log('writeback-skipped-equal', { conflictId, field });
    } else if (drifted && options.force !== true) {
      log('writeback-drift-detected', { conflictId, field });
      return { outcome: 'drift', currentValue: current };
    } else {
      const patch = await patchFor(entry, doc.toJSON() as Record<string, unknown>, chosen, context.dedupKey ?? null);
      await (doc as { incrementalPatch(p: Record<string, unknown>): Promise<unknown> }).incrementalPatch(patch);
      result = { outcome: 'written' };
      log('writeback-applied', { conflictId, field, drifted });
    }
  }

  const deviceId = entry.deviceId || getDeviceId();
  const resolution = makeConflictResolution(
    collectionName,
    documentId,
    field,
    entry.localValue,
    entry.remoteValue,
    'prompt-user',
    deviceId,
    entry.userId || 'unknown',
    conflictId,
  );
  resolution.resolvedBy = entry.userId || getDeviceId();
  await recordConflictResolution(resolution, db);
  markConflictResolved(conflictId);
  console.info('[Morvid] Conflict resolved by user', { conflictId, field, choice, outcome: result.outcome });
  return result;
}
