/**
 * Bases: for every document, the state this device last agreed with a hub (the replication
 * facility's "assumed master state"), the ancestor that a merge compares both sides with. They live
 * in the checkpoint storage of each hub instance, beside that instance's pull and push checkpoints.
 *
 * A hub keeps its documents in memory, so a new instance (a restart, a failover, another computer
 * hosting) starts empty and gets its documents again from the devices. Its checkpoints start
 * afresh, its bases must not: a document edited here while the hub was away is still an edit of the
 * state agreed before, and merging it without that base would settle whole documents by their
 * clocks and lose the other side's edits. So the first wiring to an instance this device has not
 * seen copies every base it holds (the newest per document, from the storages of the instances it
 * was on, with the fields this device edited there set back to their earlier values: ownEdits.ts)
 * into the new storage and marks the storage "seed pending": the documents that are in step here
 * are then pushed to the new instance once (reseed.ts), since the facility would skip them.
 *
 * An instance this device was on before keeps its own storage and bases (a device that hosted
 * alone for a while and comes back finds the bases it shared with the clinic's hub). The clean-up
 * of old storages (staleMeta.ts) keeps the last two instances and carries the bases of the others
 * into the storage of the nonce-less identifier before removing them, so no base is ever dropped.
 */

import {
  addConnectedStorageToCollection,
  createRevision,
  getAllCollectionDocuments,
  getChangedDocumentsSince,
  getComposedPrimaryKeyOfDocumentData,
  getRxReplicationMetaInstanceSchema,
  hasEncryption,
  normalizeMangoQuery,
  now,
  prepareQuery,
  type RxCollection,
  type RxJsonSchema,
} from 'rxdb';
import { REPLICATION_META_PREFIX, type ClinicDatabase } from '../../../db';
import { logInfo } from '../../log';
import { errorText } from '../status/hubErrors';
import { checkpointStorageName, legacyReplicationIdentifier, replicationIdentifier } from './identifiers';
import { oneAtATime, retireCheckpointStorage } from './storageRemoval';
import type { EarlierValues } from '../conflicts/earlierValues';
import { allEarlierValues, allOwnValues, carryEditRecords, editRecordsOf, withEarliestValues } from './ownEdits';
import type { MetaStorage, StoredRow } from './metaRows';

type Doc = Record<string, unknown>;

export interface ConnectedStorage {
  collectionName: string;
  schema: RxJsonSchema<unknown>;
}

/** The marker row of a storage whose instance has not yet received this device's documents. */
const SEED_ITEM = 'seed';
const COPY_PAGE = 500;

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

export function metaSchemaOf(collection: RxCollection): RxJsonSchema<unknown> {
  return getRxReplicationMetaInstanceSchema(collection.schema.jsonSchema, hasEncryption(collection.schema.jsonSchema)) as RxJsonSchema<unknown>;
}

/** A handle on one checkpoint storage, beside the one the facility may hold open. */
export async function openMetaStorage(db: ClinicDatabase, storageName: string, schema: RxJsonSchema<unknown>): Promise<MetaStorage> {
  return (await db.storage.createStorageInstance({
    databaseName: db.name,
    collectionName: storageName,
    databaseInstanceToken: db.token,
    multiInstance: db.multiInstance,
    options: {},
    schema: schema as never,
    password: db.password,
    devMode: false,
  })) as unknown as MetaStorage;
}

/** The checkpoint storages registered with a collection (the facility registers each one it opens). */
export async function connectedCheckpointStorages(db: ClinicDatabase, collection: RxCollection): Promise<ConnectedStorage[] | null> {
  const records = await getAllCollectionDocuments(db.internalStore);
  const record = records.find((doc) => {
    const data = doc.data as { name?: string; version?: number };
    return data.name === collection.name && data.version === collection.schema.version;
  });
  if (!record) return null;
  return ((record.data as { connectedStorages?: ConnectedStorage[] }).connectedStorages ?? []).filter((s) =>
    s.collectionName.startsWith(REPLICATION_META_PREFIX),
  );
}

function seedMarkerId(storage: MetaStorage): string {
  return getComposedPrimaryKeyOfDocumentData(storage.schema as never, { itemId: SEED_ITEM, isCheckpoint: '1' });
}

export async function isSeedPending(storage: MetaStorage): Promise<boolean> {
  const [row] = await storage.findDocumentsById([seedMarkerId(storage)], false);
  return (row?.checkpointData as { pending?: unknown } | undefined)?.pending === true;
}

export async function writeSeedMarker(storage: MetaStorage, pending: boolean, token: string): Promise<void> {
  const id = seedMarkerId(storage);
  for (let attempt = 0; attempt < 3; attempt++) {
    const [previous] = await storage.findDocumentsById([id], false);
    const document: StoredRow = {
      id,
      isCheckpoint: '1',
      itemId: SEED_ITEM,
      checkpointData: { pending },
      _deleted: false,
      _attachments: {},
      _meta: { lwt: now() },
      _rev: createRevision(token, previous as never),
    };
    const result = await storage.bulkWrite([{ previous, document }], 'morvid-seed-marker');
    if (result.error.length === 0) return;
    if (result.error[0].status !== 409) throw new Error(`seed marker write refused (${result.error[0].status})`);
  }
}

/**
 * Copies the bases of `source` into `target` where the target has none for a document or an older
 * one (by the rows' local write times), each with the fields this device edited on the source's
 * instance set back to what they held before (ownEdits.ts). Returns the number of rows written.
 */
export async function carryBases(source: MetaStorage, target: MetaStorage): Promise<number> {
  let written = 0;
  let checkpoint: unknown;
  for (;;) {
    const page = await getChangedDocumentsSince(source as never, COPY_PAGE, checkpoint as never);
    if (page.documents.length === 0) return written;
    checkpoint = page.checkpoint;
    const found = (page.documents as StoredRow[]).filter((row) => row.isCheckpoint === '0');
    if (found.length === 0) continue;
    // A base carries the values its fields had before this device's edits (ownEdits.ts).
    const records = await editRecordsOf(source, found.map((row) => row.itemId));
    const carried: { id: string; own: EarlierValues; values: EarlierValues; base: Doc }[] = [];
    const rows = found.map((row) => {
      const record = records.get(row.itemId)?.record;
      const values = allEarlierValues(record, row.docData);
      if (!row.docData || Object.keys(values).length === 0) return row;
      const own = allOwnValues(record);
      const base = withEarliestValues(row.docData, own);
      carried.push({ id: row.itemId, own, values, base });
      return { ...row, docData: base };
    });
    await carryEditRecords(target, carried, 'morvid-carry');
    const inserted = await target.bulkWrite(rows.map((row) => ({ document: row })), 'morvid-carry-bases');
    written += rows.length - inserted.error.length;
    const newer = [];
    for (const error of inserted.error) {
      const held = 'documentInDb' in error ? (error.documentInDb as StoredRow | undefined) : undefined;
      const offered = rows.find((row) => row.id === error.documentId);
      if (error.status !== 409 || !held || !offered || offered._meta.lwt <= held._meta.lwt) continue;
      newer.push({ previous: held, document: { ...offered, _rev: createRevision('morvid-carry', held as never) } });
    }
    if (newer.length > 0) {
      const replaced = await target.bulkWrite(newer, 'morvid-carry-bases');
      written += newer.length - replaced.error.length;
    }
  }
}

/** When a storage was last written (its newest row), and whether it holds any base at all. */
export async function storageActivity(storage: MetaStorage): Promise<{ lastWriteAt: number; hasBases: boolean }> {
  const schema = storage.schema as never;
  const newest = await storage.query(
    prepareQuery(schema, normalizeMangoQuery(schema, { selector: {}, sort: [{ '_meta.lwt': 'desc' }], limit: 1 } as never)),
  );
  const base = await storage.query(prepareQuery(schema, normalizeMangoQuery(schema, { selector: { isCheckpoint: '0' }, limit: 1 } as never)));
  const row = newest.documents[0] as StoredRow | undefined;
  return { lastWriteAt: row?._meta.lwt ?? 0, hasBases: base.documents.length > 0 };
}

export interface PreparedInstance {
  /** The storage is new to this instance, or its documents have not all been pushed to it yet. */
  seedPending: boolean;
  carried: number;
}

/**
 * Before the replication of a collection is wired to a hub instance: an instance met for the
 * first time gets its storage now, with every base this device holds, and is marked seed pending;
 * the storages the bases came from are then removed, but for the two the clean-up keeps, so their
 * number stays bounded however many starts end before the clean-up. Never rejects: without bases
 * the engine merges as it did before, which loses nothing that the storage held, so a failure here
 * is logged and wiring goes on.
 */
export function prepareInstanceStorage(db: ClinicDatabase, clinicId: string, collection: RxCollection, bootNonce: string): Promise<PreparedInstance> {
  return oneAtATime(() => prepareOne(db, clinicId, collection, bootNonce));
}

/**
 * A storage whose carry was cut off (the program closed meanwhile): marked pending once, never
 * marked again when its carry ended, and no checkpoint of the replication facility in it, so it
 * was never wired. Its bases are copies of bases still held by the storages they came from.
 */
async function carryCutOff(storage: MetaStorage): Promise<boolean> {
  const [marker] = await storage.findDocumentsById([seedMarkerId(storage)], false);
  if ((marker?.checkpointData as { pending?: unknown } | undefined)?.pending !== true || !marker._rev.startsWith('1-')) return false;
  const schema = storage.schema as never;
  const checkpoints = await storage.query(prepareQuery(schema, normalizeMangoQuery(schema, { selector: { isCheckpoint: '1' }, limit: 2 } as never)));
  return checkpoints.documents.length === 1;
}

async function prepareOne(db: ClinicDatabase, clinicId: string, collection: RxCollection, bootNonce: string): Promise<PreparedInstance> {
  const name = collection.name;
  const prepared: PreparedInstance = { seedPending: false, carried: 0 };
  let current: MetaStorage | undefined;
  try {
    const currentName = await checkpointStorageName(db, name, replicationIdentifier(clinicId, name, bootNonce));
    const legacyName = await checkpointStorageName(db, name, legacyReplicationIdentifier(clinicId, name));
    const connected = (await connectedCheckpointStorages(db, collection)) ?? [];
    const known = connected.some((s) => s.collectionName === currentName);
    const others = connected.filter((s) => s.collectionName !== currentName);
    const schema = metaSchemaOf(collection);
    if (known) {
      current = await openMetaStorage(db, currentName, schema);
      if (!(await isSeedPending(current))) return prepared;
    } else {
      if (others.length === 0) return prepared; // nothing was ever agreed: nothing to carry or push
      await addConnectedStorageToCollection(collection, currentName, schema as never);
      current = await openMetaStorage(db, currentName, schema);
    }
    // Marked first: an interruption leaves the storage pending, and the next wiring completes it.
    await writeSeedMarker(current, true, db.token);
    prepared.seedPending = true;
    // Cut-off carries go first, not copied from: starts that keep ending during the carry would
    // otherwise leave one more copy each.
    let retired = 0;
    const kept: ConnectedStorage[] = [];
    for (const other of others) {
      const source = other.collectionName === legacyName ? undefined : await openMetaStorage(db, other.collectionName, other.schema);
      const cutOff = source ? await carryCutOff(source).finally(() => source.close()) : false;
      if (!cutOff) kept.push(other);
      else if (await retireCheckpointStorage(db, collection, other)) retired += 1;
    }
    const sources: { storage: ConnectedStorage; lastWriteAt: number; hasBases: boolean }[] = [];
    for (const other of kept) {
      const source = await openMetaStorage(db, other.collectionName, other.schema);
      try {
        prepared.carried += await carryBases(source, current);
        sources.push({ storage: other, ...(await storageActivity(source)) });
      } finally {
        await source.close();
      }
    }
    // Marked again: the carry is complete (carryCutOff).
    await writeSeedMarker(current, true, db.token);
    // Every base is in the new storage now: the storages it came from go, but for the nonce-less
    // one and the most recently written one with bases (a device back on that instance finds what
    // it agreed with it), as the clean-up would keep them. Done here, not only by the clean-up:
    // a start that ends before the clean-up (the program closed, a hub that named no instance)
    // would otherwise leave one more full copy of the bases on disk each time, and each later
    // start would copy from all of them.
    const previous = sources
      .filter((s) => s.storage.collectionName !== legacyName && s.hasBases)
      .sort((a, b) => b.lastWriteAt - a.lastWriteAt)[0];
    for (const { storage } of sources) {
      if (storage === previous?.storage || storage.collectionName === legacyName) continue;
      if (await retireCheckpointStorage(db, collection, storage)) retired += 1;
    }
    log('instance-bases-carried', { collection: name, carried: prepared.carried, sources: others.length, retired });
  } catch (err) {
    log('instance-bases-carry-failed', { collection: name, error: errorText(err) });
  } finally {
    await current?.close().catch(() => undefined);
  }
  return prepared;
}
