/**
 * The migration steps of every collection: the step for version k turns a document stored at
 * version k − 1 into one of version k. A document stored at version s passes through s + 1, s + 2,
 * ... up to the current version. Steps keep every field they do not name and never touch `hlc`.
 * Registered with the database layer when this module loads, so every open creates its
 * collections with them.
 */

import type { MigrationStrategies } from 'rxdb';
import { registerMigrationStrategies, type ClinicCollectionName } from '../../db';
import { buildSearchTokens, computePhoneLastFour } from '../normalize';

type Doc = Record<string, unknown>;
type Step = (doc: Doc) => Doc;

const unchanged: Step = (doc) => doc;

/** `_deleted` false when missing or null, `deletedAt` null when missing. */
const softDeleteDefaults: Step = (doc) => ({
  ...doc,
  _deleted: doc._deleted ?? false,
  deletedAt: doc.deletedAt === undefined ? null : doc.deletedAt,
});

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

const WALKIN_CHECKED_IN = new Set(['waiting', 'called', 'being_seen']);

/** The walk-in split: a walk-in's queue state moves from `status` into `walkinStatus`. */
export function splitWalkInStatus(doc: Doc): Doc {
  const status = doc.status;
  if (doc.isWalkIn === true && typeof status === 'string') {
    if (WALKIN_CHECKED_IN.has(status)) return { ...doc, walkinStatus: status, status: 'checked_in' };
    if (status === 'left') return { ...doc, walkinStatus: 'left', status: 'cancelled' };
    if (status === 'completed') return { ...doc, walkinStatus: 'completed', status: 'completed' };
  }
  return { ...doc, walkinStatus: null };
}

const now = () => Date.now();

function steps(table: Record<number, Step>): MigrationStrategies {
  const out: MigrationStrategies = {};
  for (const [version, step] of Object.entries(table)) out[Number(version)] = (doc: Doc) => step(doc);
  return out;
}

const sameForVersions = (versions: number[], step: Step): Record<number, Step> =>
  Object.fromEntries(versions.map((v) => [v, step]));

const softDeleteThenUnchanged = steps({ 1: softDeleteDefaults, 2: unchanged });

export const MIGRATION_STRATEGIES: Partial<Record<ClinicCollectionName, MigrationStrategies>> = {
  patients: steps({
    1: (doc) => ({ ...doc, importBatchId: null, updatedAt: now() }),
    2: unchanged,
    3: (doc) => ({
      ...doc,
      searchTokens: buildSearchTokens(text(doc.fullName), text(doc.fatherName), text(doc.motherName)),
      phoneLastFour: computePhoneLastFour(text(doc.phone)),
      updatedAt: now(),
    }),
    4: (doc) => ({ ...doc, importSessionId: '' }),
    5: (doc) => ({ ...doc, importSessionId: doc.importSessionId ?? '' }),
    6: softDeleteDefaults,
    7: unchanged,
    8: (doc) => ({ ...doc, dedupKeyHash: '' }),
    ...sameForVersions([9, 10, 11], unchanged),
  }),
  appointments: steps({
    1: (doc) => ({ ...doc, queueEntryTime: null, delayMinutes: null, updatedAt: now() }),
    2: (doc) => ({ ...splitWalkInStatus(doc), updatedAt: now() }),
    3: softDeleteDefaults,
    ...sameForVersions([4, 5], unchanged),
  }),
  visits: steps({ 1: softDeleteDefaults, ...sameForVersions([2, 3], unchanged) }),
  doctors: softDeleteThenUnchanged,
  doctorSchedules: softDeleteThenUnchanged,
  appointmentTypes: softDeleteThenUnchanged,
  staff: softDeleteThenUnchanged,
  clinicSettings: steps({
    1: unchanged,
    2: (doc) => {
      const { softDeleteBackfilled, ...rest } = doc;
      const completedAt = softDeleteBackfilled === true ? now() : 0;
      return { ...rest, backfillTelemetry: { completedAt, durationMs: 0, rowsTouchedByCollection: {} } };
    },
    3: unchanged,
    4: (doc) => ({ ...doc, _deleted: doc._deleted ?? false }),
    ...sameForVersions([5, 6], unchanged),
  }),
  auditLogs: steps({ 1: unchanged }),
  // Version 2 encrypts the last import's snapshot: the step keeps it, the encryption rewrites it.
  importProfiles: steps({ 1: softDeleteDefaults, 2: unchanged }),
  sessionEvents: steps({ 1: unchanged }),
  devices: steps({ 1: (doc) => ({ ...doc, hostCapable: doc.hostCapable ?? true }) }),
};

for (const [name, strategies] of Object.entries(MIGRATION_STRATEGIES)) {
  registerMigrationStrategies(name as ClinicCollectionName, strategies as MigrationStrategies);
}
