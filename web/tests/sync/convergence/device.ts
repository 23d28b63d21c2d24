// One clinic computer of the randomized sync test: its own copy of the web UI's modules (the test
// loads this file once per device after resetting the module registry, so each has its own
// replication engine, clock and review queue), a small clinic database in memory (patients and
// visits, the real schemas, field encryption and conflict handlers), and the operations the test
// drives. All devices share one desktop bridge: the fake LAN routes each command by its hub URL.
import { createRxDatabase, type RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../src/db/collections';
import { clinicCollectionCreators, releaseWritesWhereNoMigrationPending } from '../../../src/db/database';
import { attachHlcMiddleware } from '../../../src/db/hlcMiddleware';
import { clinicStorage } from '../../../src/db/storage';
import { attachWriteBlock } from '../../../src/db/writeBlock';
import { computeDerivedPatientFields, deriveDedupHmacKey } from '../../../src/lib/dedup/blindIndex';
import { PULLED_WRITE_CONTEXT, writePulledDocuments } from '../../../src/lib/sync/backfill/pulledWrites';
import { getPendingConflicts, resetConflictQueueForTests } from '../../../src/lib/sync/conflicts/conflictQueue';
import { setMonitorTimings } from '../../../src/lib/sync/monitors/timings';
import { cancelLanSync, resyncWiredReplications, startLanSync } from '../../../src/lib/sync/replication/engine';
import { connectedHubNonce, currentTarget, reseedsSettled, wiredReplications } from '../../../src/lib/sync/replication/engineState';
import { setReplicationTimings } from '../../../src/lib/sync/replication/timings';
import { wireSyncRuntime } from '../../../src/lib/sync/runtime';
import { resetPendingCount } from '../../../src/lib/sync/status/pendingCount';
import { PASSWORD, memoryStorage } from '../../db/helpers';

type Doc = Record<string, unknown>;
export type Name = 'patients' | 'visits';
export const COLLECTIONS: readonly Name[] = ['patients', 'visits'];

export const CLINIC = 'mv-RAND-SYNC-TEST';
const QUIET_TIMEOUT_MS = 5_000;

// Nothing runs on a timer of its own: the test asks for every re-sync. Failed steps retry at once.
setMonitorTimings({ healthPingBaseMs: 1e9, healthPingSpreadMs: 1, pollTickMs: 1e9, retryBaseMs: 1e9, retrySpreadMs: 1 });
setReplicationTimings({ retryBaseMs: 5, retrySpreadMs: 5, resyncAfterFailedWriteMs: 5, reseedRetryMs: 5 });

const BOOKKEEPING = new Set(['_rev', '_meta', '_attachments']);

export function plain(doc: Doc | undefined): Doc | undefined {
  if (!doc) return undefined;
  return Object.fromEntries(Object.entries(doc).filter(([k]) => !BOOKKEEPING.has(k)));
}

export interface Device {
  readonly deviceId: string;
  db: ClinicDatabase;
  /** Every value this device ever held, per collection, document and field (its change streams). */
  seen: Map<string, Set<string>>;
  connect(hubBaseUrl: string): Promise<void>;
  disconnect(): Promise<void>;
  connectedNonce(): string | null;
  connectedUrl(): string | null;
  resync(): void;
  quiet(): Promise<void>;
  /**
   * Edits the stored document as the app's forms do (the patch over whatever is stored when the
   * write happens); the values of each patched field this device had held by then. With
   * sameMillisecond the save keeps the updatedAt of the state it replaces (two saves within one
   * millisecond, here or on two computers).
   */
  edit(name: Name, id: string, patch: Doc, sameMillisecond?: boolean): Promise<Map<string, Set<string>>>;
  read(name: Name, id: string): Promise<Doc | undefined>;
  /** Writes a back-fill page; the ids of the documents the local write refused. */
  backfill(name: Name, hubDocs: Doc[]): Promise<string[]>;
  /** The next write of a hub copy of the document here (a pull or a back-fill page) is refused. */
  refuseNextPulledWrite(name: Name, id: string): void;
  pendingReviews(): { collection: string; documentId: string; field: string; localValue: unknown; remoteValue: unknown }[];
  close(): Promise<void>;
}

export function seenKey(name: string, id: string, field: string): string {
  return `${name}/${id}/${field}`;
}

let databases = 0;

export async function openDevice(deviceId: string): Promise<Device> {
  resetConflictQueueForTests();
  resetPendingCount();
  const db = (await createRxDatabase({
    name: `rand-${deviceId}-${++databases}`,
    storage: clinicStorage(memoryStorage()),
    password: PASSWORD,
    multiInstance: false,
    eventReduce: true,
    allowSlowCount: true,
  })) as unknown as ClinicDatabase;
  const creators = await clinicCollectionCreators(PASSWORD);
  await db.addCollections({ patients: creators.patients, visits: creators.visits } as never);
  await releaseWritesWhereNoMigrationPending(db);
  attachHlcMiddleware(db, deviceId);
  const unwire = wireSyncRuntime(db);
  attachWriteBlock(db);
  const dedupKey = deriveDedupHmacKey(PASSWORD);
  const seen = new Map<string, Set<string>>();
  const note = (name: string, doc: Doc | undefined) => {
    if (!doc) return;
    for (const [field, value] of Object.entries(doc)) {
      const key = seenKey(name, String(doc.id), field);
      let values = seen.get(key);
      if (!values) seen.set(key, (values = new Set()));
      values.add(JSON.stringify(value));
    }
  };
  // Writes of hub copies the storage refuses once each (as a full disk or a failed decryption would).
  const refusals = new Set<string>();
  for (const name of COLLECTIONS) {
    const storage = (db[name] as unknown as RxCollection).storageInstance.originalStorageInstance as unknown as {
      bulkWrite: (rows: { document: { id: string } }[], context: string) => Promise<{ error: unknown[] }>;
    };
    const inner = storage.bulkWrite.bind(storage);
    storage.bulkWrite = async (rows, context) => {
      const pulled = context.startsWith('replication-downstream-') || context === PULLED_WRITE_CONTEXT;
      const refused = pulled ? rows.filter((r) => refusals.delete(seenKey(name, r.document.id, ''))) : [];
      if (refused.length === 0) return inner(rows, context);
      const response = await inner(rows.filter((r) => !refused.includes(r)), context);
      return { ...response, error: [...response.error, ...refused.map((r) => ({ isError: true, status: 500, documentId: r.document.id, writeRow: r }))] };
    };
  }
  const subs = COLLECTIONS.map((name) =>
    (db[name] as unknown as RxCollection).$.subscribe((event) => note(name, event.documentData as Doc | undefined)),
  );

  const device: Device = {
    deviceId,
    db,
    seen,
    async connect(hubBaseUrl) {
      await startLanSync(db, hubBaseUrl, CLINIC);
    },
    async disconnect() {
      await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    },
    connectedNonce: () => (currentTarget() ? connectedHubNonce() : null),
    connectedUrl: () => currentTarget()?.hubBaseUrl ?? null,
    resync: () => resyncWiredReplications(),
    async quiet() {
      const deadline = Date.now() + QUIET_TIMEOUT_MS;
      for (let round = 0; round < 1; round++) {
        await reseedsSettled();
        const waits = [...wiredReplications().values()].map((r) => r.awaitInSync());
        await Promise.race([Promise.all(waits), new Promise((r) => setTimeout(r, Math.max(1, deadline - Date.now())))]);
      }
    },
    async edit(name, id, patch, sameMillisecond = false) {
      const doc = await (db[name] as unknown as RxCollection).findOne(id).exec();
      const key = await dedupKey;
      let held = new Map<string, Set<string>>();
      await doc!.incrementalModify(async (data: Doc) => {
        // What this device had seen of each field when the write is made on the stored state.
        held = new Map(Object.keys(patch).map((field) => [field, new Set([...(seen.get(seenKey(name, id, field)) ?? []), JSON.stringify(data[field])])]));
        const next: Doc = { ...data, ...patch, updatedAt: sameMillisecond ? data.updatedAt : Date.now() };
        // As the patient form saves: the search and duplicate-detection fields follow the edit.
        if (name === 'patients') Object.assign(next, await computeDerivedPatientFields(next as never, key));
        return next;
      });
      return held;
    },
    async read(name, id) {
      const doc = await (db[name] as unknown as RxCollection).findOne(id).exec();
      return plain(doc?.toJSON() as Doc | undefined);
    },
    async backfill(name, hubDocs) {
      const outcome = await writePulledDocuments(name, db[name] as unknown as RxCollection, hubDocs);
      return outcome.errors.map((e) => e.id);
    },
    refuseNextPulledWrite: (name, id) => void refusals.add(seenKey(name, id, '')),
    pendingReviews: () =>
      getPendingConflicts().map((c) => ({ collection: c.collection, documentId: c.documentId, field: c.field, localValue: c.localValue, remoteValue: c.remoteValue })),
    async close() {
      await cancelLanSync('leave-clinic', { reason: 'test-end' });
      for (const sub of subs) sub.unsubscribe();
      unwire();
      await db.close();
    },
  };
  return device;
}
