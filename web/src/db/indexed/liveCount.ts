/**
 * The live count of a whole collection, kept by the storage itself (see LiveCount).
 */

import { normalizeMangoQuery } from 'rxdb';
import type { FilledMangoQuery, RxStorageCountResult } from 'rxdb';
import { getKeyRangeByQueryPlan } from 'rxdb/plugins/storage-dexie';
import { planClinicQuery } from '../queryPlan';
import { DOCS_TABLE, indexName, lwtIndex, request, type DexieInstance, type DexieInternals, type Doc } from './dexieForm';
import { countByIndex } from './queries';

const NO_SPARSE = new Set<string>();

/** Where a store's newest write stands: the last key of its [_meta.lwt+id] index. */
export interface Checkpoint {
  lwt: number;
  id: string;
}

const KEPT_COUNT_PREFIX = 'morvid-live-count:';

export function sameCheckpoint(a: Checkpoint | null, b: Checkpoint | null): boolean {
  return a === null || b === null ? a === b : a.lwt === b.lwt && a.id === b.id;
}

function later(a: Checkpoint | null, b: Checkpoint): Checkpoint {
  if (!a || b.lwt > a.lwt || (b.lwt === a.lwt && b.id > a.id)) return b;
  return a;
}

/** The page's small synchronous store for kept counts; none in workers and in Node. */
function keptCountStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/**
 * The live count of one store: taken once, then moved by the change events of this page's own
 * writes. Counting a store of 200,000 entries takes the engine a second or more, during which every
 * other request of the origin waits (the open of the other collections, the first page), so the
 * count is also kept across starts: saved beside the store's newest write (the last key of its
 * [_meta.lwt+id] index) and taken back at the next open when that key is still the same, which
 * costs one key look-up. Every write removes the saved count before it starts and saves it again
 * once its changes are counted, so a write cut short by a crash leaves no saved count behind.
 *
 * A change from another page of this origin arrives later than its write (by broadcast), so a count
 * taken in between would already hold it: such a change drops the kept value and the saved one,
 * and it is counted again in the background.
 */
export class LiveCount {
  private value: number | null = null;
  private checkpoint: Checkpoint | null = null;
  private changedWhileCounting = false;
  private counting: Promise<void> | null = null;
  private readonly ownBulks = new Set<string>();
  private readonly saveKey: string;

  constructor(private readonly instance: DexieInstance) {
    // The schema version too: a migration opens the old version's store under the same collection name.
    this.saveKey = `${KEPT_COUNT_PREFIX}${instance.databaseName}:${instance.collectionName}:${instance.schema.version}`;
    const own = instance as unknown as DexieInternals;
    own.changes$.subscribe((bulk) => {
      this.ownBulks.add(bulk.id);
      if (this.counting) this.changedWhileCounting = true;
      if (this.value === null) return;
      for (const event of bulk.events) {
        const now = event.documentData && !event.documentData._deleted ? 1 : 0;
        const before = event.previousDocumentData && !(event.previousDocumentData as Doc)._deleted ? 1 : 0;
        this.value += now - before;
      }
    });
    instance.changeStream().subscribe((bulk) => {
      if (this.ownBulks.delete(bulk.id)) return;
      this.changedWhileCounting = true;
      this.value = null;
      this.checkpoint = null;
      this.unsave();
      this.prime();
    });
  }

  /** Starts taking the count (the saved one, or a count) unless that runs or the value is kept. */
  prime(): void {
    if (this.value !== null || this.counting) return;
    // A count cut short (the store closed meanwhile) leaves nothing kept: the next count asks the store.
    this.counting = this.restoreOrCount()
      .catch(() => undefined)
      .finally(() => (this.counting = null));
  }

  /** Around each write of this page: the saved count is gone while the write is under way. */
  unsave(): void {
    try {
      keptCountStore()?.removeItem(this.saveKey);
    } catch {
      // Nothing saved is nothing wrong: the next open counts.
    }
  }

  /**
   * The newest write before one of this page's own, read in that write's transaction: another than
   * this page knows of means another page wrote and its change has not arrived here yet, so the
   * kept value is not to be trusted (nor saved) until it is counted again.
   */
  seen(same: boolean): void {
    if (this.value !== null && !same) this.forget();
  }

  /** The newest write this page knows of, to be checked before its next write; undefined: nothing kept to check. */
  expectedNewest(): Checkpoint | null | undefined {
    return this.value === null ? undefined : this.checkpoint;
  }

  /** A document this page's write stored (tombstones without a change event included). */
  wrote(doc: Doc, id: string): void {
    const lwt = doc._meta?.lwt;
    if (typeof lwt === 'number') this.checkpoint = later(this.checkpoint, { lwt, id });
  }

  /** Drops the kept value; it is counted again after the write under way. */
  forget(): void {
    this.value = null;
    this.checkpoint = null;
  }

  save(): void {
    if (this.value === null) return this.prime();
    if (this.counting) return;
    try {
      keptCountStore()?.setItem(this.saveKey, JSON.stringify({ count: this.value, checkpoint: this.checkpoint }));
    } catch {
      // A full or refused store only costs the next open a count.
    }
  }

  private saved(): { count: number; checkpoint: Checkpoint | null } | null {
    try {
      const text = keptCountStore()?.getItem(this.saveKey);
      const saved = text ? (JSON.parse(text) as { count?: unknown; checkpoint?: { lwt?: unknown; id?: unknown } | null }) : null;
      if (!saved || typeof saved.count !== 'number' || saved.checkpoint === undefined) return null;
      const at = saved.checkpoint;
      if (at !== null && (typeof at.lwt !== 'number' || typeof at.id !== 'string')) return null;
      return { count: saved.count, checkpoint: at === null ? null : { lwt: at.lwt as number, id: at.id as string } };
    } catch {
      return null;
    }
  }

  private async restoreOrCount(): Promise<void> {
    const query = normalizeMangoQuery(this.instance.schema, { selector: { _deleted: { $eq: false } } } as never, true) as FilledMangoQuery<Doc>;
    const saved = this.saved();
    for (let attempt = 0; attempt < 3; attempt++) {
      this.changedWhileCounting = false;
      const { count, newest } = await countWithNewest(this.instance, query, saved === null || attempt > 0);
      if (this.changedWhileCounting) continue;
      if (count === null) {
        const at = saved?.checkpoint ?? null;
        if (saved && (newest === null ? at === null : at !== null && newest.lwt === at.lwt && newest.id === at.id)) {
          this.value = saved.count;
          this.checkpoint = newest;
          return;
        }
        continue;
      }
      this.value = count;
      this.checkpoint = newest;
      this.counting = null;
      this.save();
      return;
    }
  }

  async count(query: FilledMangoQuery<Doc>): Promise<RxStorageCountResult> {
    if (this.value !== null) return { count: this.value, mode: 'fast' };
    this.prime();
    if (this.counting) await this.counting;
    if (this.value !== null) return { count: this.value, mode: 'fast' };
    return countByIndex(this.instance, NO_SPARSE, query);
  }
}

/**
 * The store's newest write and, when asked, its live count, read in one transaction so that they
 * belong together.
 */
async function countWithNewest(
  instance: DexieInstance,
  query: FilledMangoQuery<Doc>,
  withCount: boolean,
): Promise<{ count: number | null; newest: Checkpoint | null }> {
  const state = await instance.internals;
  const plan = planClinicQuery(instance.schema, query, NO_SPARSE);
  const range = getKeyRangeByQueryPlan(state.booleanIndexes, plan, state.dexieDb._options.IDBKeyRange);
  let count: number | null = null;
  let newest: Checkpoint | null = null;
  await state.dexieDb.transaction('r', state.dexieTable, async (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    const primary = (instance as unknown as DexieInternals).primaryPath;
    const cursorRequest = store.index(lwtIndex(primary)).openKeyCursor(null, 'prev');
    const key = await request(cursorRequest).then((cursor) => (cursor ? (cursor.key as [number, string]) : null));
    newest = key ? { lwt: key[0], id: key[1] } : null;
    if (withCount) count = await request(store.index(indexName(plan.index)).count(range));
  });
  return { count, newest };
}
