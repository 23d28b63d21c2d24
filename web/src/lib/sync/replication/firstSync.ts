/**
 * The first sync of a collection on a device that holds none of it: the hub's first pass (its
 * working set) pulled in pages of FIRST_SYNC_PAGE and written a whole page a call, before the
 * collection's ordinary replication starts from the checkpoint it ends at.
 *
 * The facility writes a pulled page by reading first, for each document, the local copy and the
 * base (two databases), then the documents, then the bases, then the checkpoint: four transactions
 * for every 10 documents. A document never seen here has neither, so there is nothing to read or to
 * merge: a page goes to the collection's storage as inserts in one call, and its bases go with the
 * replication's pull and push checkpoints in one call to the checkpoint storage (one transaction:
 * a checkpoint never covers a page whose bases are not stored). The next page is pulled while one
 * is written.
 *
 * What the facility does for a document that is stored after all is kept for the few inserts the
 * storage refuses (a page pulled again after an interruption, a document the hub changed during
 * the sync, one hydrated meanwhile): the stored copy that is the pulled one only gets its base; one
 * that is still its base takes the pulled copy; any other is a local edit, left for the push to
 * send over its base (or without one, as a new copy the hub merges).
 *
 * The push checkpoint is what spares the push a scan of every document the sync wrote (each read
 * and compared with its base): it follows the sync's own writes only as long as nothing else wrote
 * to the collection; from the first other write on it stays where it was, and the push scans from
 * there. A sync interrupted (a teardown, the program closed) leaves its marker unfinished and its
 * checkpoints where the last stored page put them: the next start resumes from there, with the push
 * checkpoint held (what was written in between is not known). A pull or a write that fails ends it
 * the same way, and the ordinary replication goes on from the last stored page at once: documents
 * of a page whose bases were not stored are sent up by its push without one, and the hub's refusals
 * carry its copies back to be merged.
 */

import type { Subscription } from 'rxjs';
import { addConnectedStorageToCollection, createRevision, getChangedDocumentsSince, getComposedPrimaryKeyOfDocumentData, now, type RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../db';
import { logInfo } from '../../log';
import { errorText } from '../status/hubErrors';
import { markLegActivity } from '../status/legs';
import { patchSyncStatus, recoverStatusLatch } from '../status/syncStatus';
import { engine, type HubCheckpoint, type LanSyncTarget } from './engineState';
import { countPass1Pulled, recordPass1Page } from './handlers';
import { lanSyncPull, pullArgs, type PullReply } from './hubCommands';
import { fromHubForm } from './hubForm';
import { checkpointStorageName } from './identifiers';
import { checkSchemaVersions } from './schemaCheck';
import { metaSchemaOf, openMetaStorage } from './bases';
import type { MetaRow, MetaStorage } from './metaRows';
import { recordPulledChanges } from './ownEdits';

type Doc = Record<string, unknown>;
type Stored = Doc & { _rev: string; _deleted: boolean; _meta: { lwt: number }; _attachments: Record<string, unknown> };
type StoredMeta = MetaRow & { _rev: string; _deleted: boolean; _meta: { lwt: number }; _attachments: Record<string, unknown> };

/** Documents per pull of a first sync (the ordinary replication pulls 10). */
export const FIRST_SYNC_PAGE = 1000;
/**
 * Below this many documents on the hub a collection is pulled the ordinary way: its ten-a-call
 * pulls are over in a second or two.
 */
export const FIRST_SYNC_MIN_DOCUMENTS = 1000;
/** The storage write context of a first sync's documents. */
export const FIRST_SYNC_CONTEXT = 'morvid-first-sync';
/** The checkpoint row that marks a first sync begun (done: false) or over (done: true). */
const MARKER_ITEM = 'first';

export interface FirstSyncPlan {
  /** The checkpoint storage of the replication the first sync hands over to. */
  storageName: string;
  /** A first sync interrupted earlier: it goes on from its checkpoint. */
  resume: boolean;
}

export interface FirstSyncScope {
  target: LanSyncTarget;
  name: string;
  collection: RxCollection;
  /** False once the engine was torn down (or started again) since the collection was wired. */
  current(): boolean;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function rowId(storage: MetaStorage, itemId: string, isCheckpoint: '0' | '1'): string {
  return getComposedPrimaryKeyOfDocumentData(storage.schema as never, { itemId, isCheckpoint });
}

async function readRows(storage: MetaStorage, ids: string[]): Promise<Map<string, StoredMeta>> {
  const rows = (await storage.findDocumentsById(ids, false)) as unknown as StoredMeta[];
  return new Map(rows.map((row) => [row.id, row]));
}

/** Whether the collection's storage holds no document at all (deleted ones included). */
async function holdsNothing(collection: RxCollection): Promise<boolean> {
  const page = await getChangedDocumentsSince(collection.storageInstance as never, 1);
  return page.documents.length === 0;
}

/**
 * Whether the collection gets a first sync before its replication (identifier: the replication's)
 * starts: when the hub holds at least FIRST_SYNC_MIN_DOCUMENTS of it (hubCount), this device none,
 * and the replication has neither pulled nor agreed anything yet; or when a first sync of it was
 * interrupted.
 */
export async function planFirstSync(db: ClinicDatabase, collection: RxCollection, identifier: string, hubCount: number): Promise<FirstSyncPlan | null> {
  if (engine.pass1DoneCollections.has(collection.name)) return null;
  try {
    const storageName = await checkpointStorageName(db, collection.name, identifier);
    const storage = await openMetaStorage(db, storageName, metaSchemaOf(collection));
    try {
      const marker = (await readRows(storage, [rowId(storage, MARKER_ITEM, '1')])).values().next().value;
      const state = marker?.checkpointData as { done?: unknown } | undefined;
      if (state) return state.done === false ? { storageName, resume: true } : null;
      if (hubCount < FIRST_SYNC_MIN_DOCUMENTS) return null;
      // The checkpoint rows are at most four (pull, push, seed marker, this marker): a fifth row
      // read, or any row that is not a checkpoint, is a base.
      const rows = (await getChangedDocumentsSince(storage as never, 5)).documents as unknown as StoredMeta[];
      if (rows.some((row) => row.isCheckpoint === '0' || row.itemId === 'down') || rows.length > 4) return null;
      return (await holdsNothing(collection)) ? { storageName, resume: false } : null;
    } finally {
      await storage.close();
    }
  } catch (err) {
    log('first-sync-plan-failed', { collection: collection.name, error: errorText(err) });
    return null;
  }
}

/** The checkpoint row `itemId` with `data`, written over `previous`. */
function checkpointRow(storage: MetaStorage, itemId: string, data: Doc, token: string, lwt: number, previous?: StoredMeta) {
  const document = {
    id: rowId(storage, itemId, '1'),
    isCheckpoint: '1' as const,
    itemId,
    checkpointData: data,
    _deleted: false,
    _attachments: {},
    _meta: { lwt },
    _rev: createRevision(token, previous as never),
  };
  return { previous, document };
}

/** Keeps the push checkpoint on the first sync's own writes until anything else writes. */
class PushCheckpoint {
  private subscription: Subscription;
  private frozen: boolean;
  last: Doc | null = null;

  constructor(collection: RxCollection, held: boolean) {
    this.frozen = held;
    this.subscription = collection.storageInstance.changeStream().subscribe((bulk) => {
      if (bulk.context !== FIRST_SYNC_CONTEXT) this.frozen = true;
      else if (!this.frozen) this.last = bulk.checkpoint as Doc;
    });
  }

  hold(): void {
    this.frozen = true;
  }

  /** The checkpoint to store now, or null while none is due. */
  due(): Doc | null {
    return this.frozen ? null : this.last;
  }

  close(): void {
    this.subscription.unsubscribe();
  }
}

interface PageWrite {
  documents: Doc[];
  checkpoint: HubCheckpoint;
}

/**
 * Runs the collection's first sync to its end, or until the engine is torn down or a pull or a
 * write fails (the ordinary replication then goes on from the last stored page, and the next start
 * resumes the first sync). Never throws.
 */
export async function runFirstSync(scope: FirstSyncScope, plan: FirstSyncPlan): Promise<void> {
  const { target, name, collection } = scope;
  const db = target.db;
  const started = Date.now();
  const primaryPath = collection.schema.primaryPath as string;
  let storage: MetaStorage | null = null;
  let push: PushCheckpoint | null = null;
  let stored = 0;
  let pages = 0;
  let writing: Promise<void> = Promise.resolve();
  try {
    const schema = metaSchemaOf(collection);
    // Registered at once (the facility registers it when it starts): the clean-up of an earlier hub
    // instance's storages carries the bases of the registered ones.
    await addConnectedStorageToCollection(collection, plan.storageName, schema as never);
    storage = await openMetaStorage(db, plan.storageName, schema);
    const meta = storage;
    push = new PushCheckpoint(collection, plan.resume);
    const ids = [rowId(meta, MARKER_ITEM, '1'), rowId(meta, 'down', '1'), rowId(meta, 'up', '1')];
    const rows = await readRows(meta, ids);
    let marker = rows.get(ids[0]);
    let down = rows.get(ids[1]);
    let up = rows.get(ids[2]);
    if (!plan.resume && !(await holdsNothing(collection))) push.hold();
    const lwt = now();
    const begun = checkpointRow(meta, MARKER_ITEM, { done: false }, db.token, lwt, marker);
    const begin = await meta.bulkWrite([begun as never], 'morvid-first-sync-marker');
    if (begin.error.length > 0) throw new Error(`first sync marker refused (${begin.error[0].status})`);
    marker = begun.document as StoredMeta;
    log(plan.resume ? 'first-sync-resumed' : 'first-sync-started', { collection: name, page: FIRST_SYNC_PAGE });

    let checkpoint = (down?.checkpointData as HubCheckpoint | undefined) ?? null;
    const writePage = async ({ documents, checkpoint: next }: PageWrite) => {
      await writeDocuments(scope, meta, documents);
      const lwt = now();
      const rows: unknown[] = documents.map((doc) => baseRow(meta, doc, primaryPath, lwt, db.token));
      const downRow = checkpointRow(meta, 'down', next as unknown as Doc, db.token, lwt, down);
      rows.push(downRow);
      const dueUp = push!.due();
      const upRow = dueUp ? checkpointRow(meta, 'up', dueUp, db.token, lwt, up) : null;
      if (upRow) rows.push(upRow);
      await writeBases(meta, rows as BaseWrite[], db.token);
      down = downRow.document as StoredMeta;
      if (upRow) up = upRow.document as StoredMeta;
      stored += documents.length;
    };
    for (;;) {
      if (!scope.current()) return;
      const reply = await lanSyncPull({ ...pullArgs(target, name, checkpoint, FIRST_SYNC_PAGE), filterMode: 'working-set' });
      if (!scope.current()) return;
      if (checkSchemaVersions(db, name, reply) !== 'go') {
        log('first-sync-held', { collection: name, reason: 'schema-versions' });
        break;
      }
      const documents = reply.documents ?? [];
      if (documents.length === 0) break;
      pages++;
      notePage(name, documents, reply);
      const next = reply.checkpoint ?? checkpoint!;
      const page = documents.map((doc) => ({ ...fromHubForm(doc, collection), _deleted: doc._deleted === true }) as Doc);
      // One page written while the next is pulled.
      await writing;
      writing = writePage({ documents: page, checkpoint: next });
      checkpoint = next;
      // A page short of the limit drained the working set (as the ordinary pull ends its pass).
      if (documents.length < FIRST_SYNC_PAGE) break;
      // Its failure is met at the next page's wait for it.
      writing.catch(() => undefined);
    }
    await writing;
    if (!scope.current()) return;
    const finished = checkpointRow(meta, MARKER_ITEM, { done: true }, db.token, now(), marker);
    const end = await meta.bulkWrite([finished as never], 'morvid-first-sync-marker');
    if (end.error.length > 0) throw new Error(`first sync marker refused (${end.error[0].status})`);
    log('first-sync-done', { collection: name, stored, pages, ms: Date.now() - started, pushCheckpoint: up !== undefined });
  } catch (err) {
    log('first-sync-failed', { collection: name, stored, pages, error: errorText(err) });
  } finally {
    // A teardown does not cut the page being written short: its bases and checkpoints go with it.
    await writing.catch(() => undefined);
    push?.close();
    await storage?.close().catch(() => undefined);
  }
}

/** A page's progress and first-pass bookkeeping, as the ordinary pull keeps it. */
function notePage(name: string, documents: Doc[], reply: PullReply): void {
  patchSyncStatus({ pass1Hint: true, lastSyncedAt: Date.now() });
  recoverStatusLatch('pull-success', { collectionName: name });
  markLegActivity(name);
  recordPass1Page(name, documents, reply);
  countPass1Pulled(name, documents.length);
}

function baseRow(storage: MetaStorage, doc: Doc, primaryPath: string, lwt: number, token: string) {
  const itemId = String(doc[primaryPath]);
  return {
    document: {
      id: rowId(storage, itemId, '0'),
      isCheckpoint: '0' as const,
      itemId,
      docData: doc,
      _deleted: false,
      _attachments: {},
      _meta: { lwt },
      _rev: `1-${token}`,
    },
  };
}

type BaseWrite = { document: StoredMeta; previous?: StoredMeta };

/** The bases and checkpoints of a page in one call; a base stored already (a page pulled again) is written over. */
async function writeBases(storage: MetaStorage, rows: BaseWrite[], token: string): Promise<void> {
  let pending = rows;
  for (let attempt = 0; pending.length > 0; attempt++) {
    const result = await storage.bulkWrite(pending as never, 'morvid-first-sync-bases');
    if (result.error.length === 0) return;
    if (attempt >= 2) throw new Error(`first sync bases refused (${result.error[0].status})`);
    const byId = new Map(pending.map((row) => [row.document.id, row]));
    pending = result.error.map((error) => {
      if (error.status !== 409) throw new Error(`first sync bases refused (${error.status})`);
      const row = byId.get(String(error.documentId))!;
      const inDb = (error as { documentInDb?: StoredMeta }).documentInDb;
      const document = { ...row.document, _rev: createRevision(token, inDb as never) };
      // A checkpoint stacks on the stored one as the facility's do.
      if (inDb?.isCheckpoint === '1' && row.document.isCheckpoint === '1') document.checkpointData = { ...inDb.checkpointData, ...row.document.checkpointData };
      return { document, previous: inDb };
    });
  }
}

const BOOKKEEPING = new Set(['_rev', '_meta', '_attachments']);

/** A state as text with its keys in one order at every depth, the storage's bookkeeping left out (to compare two states). */
function stateText(doc: Doc): string {
  const sorted = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(sorted);
    if (value === null || typeof value !== 'object') return value;
    const record = value as Doc;
    return Object.keys(record)
      .sort()
      .map((key) => [key, sorted(record[key])]);
  };
  return JSON.stringify(sorted(Object.fromEntries(Object.entries(doc).filter(([key]) => !BOOKKEEPING.has(key)))));
}

/**
 * A page's documents as inserts in one storage call; where the storage refuses one (it is stored),
 * the facility's rule for a stored copy decides (see the head of this file). The documents that end
 * up without a base here are dropped from `documents` (in place), so that none gets one.
 */
async function writeDocuments(scope: FirstSyncScope, meta: MetaStorage, documents: Doc[]): Promise<void> {
  const { collection } = scope;
  const primaryPath = collection.schema.primaryPath as string;
  const token = collection.database.token;
  const lwt = now();
  // In key order: the write's change event names its last row, which the push checkpoint then passes.
  const rows = documents
    .map((doc) => ({ document: { ...doc, _meta: { lwt }, _attachments: {}, _rev: `1-${token}` } as Stored }))
    .sort((a, b) => (String(a.document[primaryPath]) < String(b.document[primaryPath]) ? -1 : 1));
  const result = await collection.storageInstance.bulkWrite(rows as never, FIRST_SYNC_CONTEXT);
  if (result.error.length === 0) return;
  const incoming = new Map(documents.map((doc) => [String(doc[primaryPath]), doc]));
  const storedOf = new Map<string, Stored>();
  for (const error of result.error) {
    const inDb = (error as { documentInDb?: Stored }).documentInDb;
    if (error.status !== 409 || !inDb) throw new Error(`first sync write refused (${error.status})`);
    storedOf.set(String(error.documentId), inDb);
  }
  const bases = await readRows(meta, [...storedOf.keys()].map((id) => rowId(meta, id, '0')));
  const over: { document: Stored; previous: Stored }[] = [];
  const replaced: { id: string; copy: Doc; base: Doc }[] = [];
  const left = new Set<string>();
  for (const [id, inDb] of storedOf) {
    const doc = incoming.get(id)!;
    if (stateText(inDb) === stateText(doc)) continue; // the pulled copy is stored: it gets its base
    const base = bases.get(rowId(meta, id, '0'))?.docData;
    if (base && stateText(inDb) === stateText(base)) {
      over.push({ document: { ...doc, _meta: { lwt }, _attachments: {}, _rev: createRevision(token, inDb as never) } as Stored, previous: inDb });
      replaced.push({ id, copy: doc, base });
    } else left.add(id); // a local edit: the push sends it
  }
  if (over.length > 0) {
    const written = await collection.storageInstance.bulkWrite(over as never, FIRST_SYNC_CONTEXT);
    for (const error of written.error) left.add(String(error.documentId));
    await recordPulledChanges(meta, replaced.filter((r) => !left.has(r.id)), token).catch((err: unknown) =>
      log('first-sync-pulled-changes-record-failed', { collection: collection.name, error: errorText(err) }),
    );
  }
  if (left.size === 0) return;
  log('first-sync-local-copies-kept', { collection: collection.name, count: left.size });
  for (let i = documents.length - 1; i >= 0; i--) if (left.has(String(documents[i][primaryPath]))) documents.splice(i, 1);
}
