/**
 * Walking a collection's storage page by page in last-write order (the storage's change
 * checkpoint), deleted documents included: how a backup reads a collection of several hundred
 * thousand records without holding it, and how a restore finds what it did not rewrite.
 */

import { getChangedDocumentsSince } from 'rxdb';
import type { RxCollection } from 'rxdb';
import type { StoredDocument } from './access';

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
