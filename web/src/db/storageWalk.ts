/**
 * Walking a collection's storage page by page in last-write order (the storage's change
 * checkpoint), deleted documents included: how a backup reads a collection of several hundred
 * thousand records without holding it, and how a restore finds what it did not rewrite.
 */

import { getChangedDocumentsSince } from 'rxdb';
import type { MangoQuery, RxCollection } from 'rxdb';
import { findLive, type StoredDocument } from './access';

type ScanLive = (
  fields: readonly string[],
  batchSize: number,
  onBatch: (documents: Record<string, unknown>[]) => void,
  options?: ScanLiveFieldsOptions,
) => Promise<void>;

export interface ScanLiveFieldsOptions {
  /** Read the documents even where the storage keeps a projection of the fields (benchmarks compare both). */
  fromDocuments?: boolean;
}

/**
 * Hands every live document of the collection to onBatch once, up to batchSize at a time, with only
 * the top-level `fields` (the primary key among them when asked for) and only those decrypted: a
 * whole-collection read that needs a few fields (the search index's build) without the cost of
 * whole documents. On the clinic's IndexedDB storage the engine reads the next batch while onBatch
 * works, and the fields of a stored projection (storedProjection.ts) are read from it, newest
 * write first; read from the documents (elsewhere, the memory storage of tests, by paging through
 * ordinary queries) they come in primary-key order. Callers that need an order sort.
 */
export async function scanLiveFields<T>(
  collection: RxCollection<T>,
  fields: readonly (keyof T & string)[],
  batchSize: number,
  onBatch: (documents: Partial<T>[]) => void,
  options: ScanLiveFieldsOptions = {},
): Promise<void> {
  const scan = (collection.internalStorageInstance as unknown as { scanLive?: ScanLive }).scanLive;
  if (scan) return scan(fields, batchSize, onBatch as (documents: Record<string, unknown>[]) => void, options);
  const primary = collection.schema.primaryPath as string;
  let after: string | null = null;
  for (;;) {
    const selector = after === null ? {} : { [primary]: { $gt: after } };
    const query = { selector, sort: [{ [primary]: 'asc' }], limit: batchSize } as unknown as MangoQuery<T>;
    const page = await findLive(collection, query).exec();
    if (page.length > 0) {
      onBatch(
        page.map((doc) => {
          const data = doc.toJSON() as Record<string, unknown>;
          const out: Record<string, unknown> = {};
          for (const f of fields) if (data[f] !== undefined) out[f] = data[f];
          return out as Partial<T>;
        }),
      );
    }
    if (page.length < batchSize) return;
    after = (page[page.length - 1] as unknown as Record<string, string>)[primary];
  }
}

/** Settles once the collection's stored projection is complete (at once where it keeps none). */
export function storedProjectionBuilt(collection: RxCollection): Promise<void> {
  const built = (collection.internalStorageInstance as unknown as { projectionBuilt?: () => Promise<void> }).projectionBuilt;
  return built ? built() : Promise.resolve();
}

/**
 * Calls onPage with up to pageSize stored documents at a time, oldest last write first, until the
 * storage has no more or onPage answers false. The next page is already being read while onPage
 * works on the one in hand (the storage's read and the caller's work overlap); at most two pages
 * are held.
 */
export async function walkStorageByLastWrite<T>(
  collection: RxCollection<T>,
  pageSize: number,
  onPage: (documents: StoredDocument<T>[]) => Promise<boolean | void> | boolean | void,
): Promise<void> {
  const read = (checkpoint: unknown) => getChangedDocumentsSince(collection.storageInstance as never, pageSize, checkpoint as never);
  let page = await read(undefined);
  for (;;) {
    const documents = page.documents as unknown as StoredDocument<T>[];
    if (documents.length === 0) return;
    const more = documents.length === pageSize;
    const ahead = more ? read(page.checkpoint) : null;
    // A read ahead that is never used must not surface as an unhandled rejection.
    ahead?.catch(() => undefined);
    if ((await onPage(documents)) === false || !ahead) return;
    page = await ahead;
  }
}

/** The stored document without the storage's fields: what a backup holds of a record. */
export function plainRecordOf(stored: Record<string, unknown>): Record<string, unknown> {
  const { _rev, _attachments, _deleted, _meta, ...record } = stored;
  void _rev;
  void _attachments;
  void _deleted;
  void _meta;
  return record;
}
