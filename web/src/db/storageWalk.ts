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
 * storage has no more or onPage answers false.
 */
export async function walkStorageByLastWrite<T>(
  collection: RxCollection<T>,
  pageSize: number,
  onPage: (documents: StoredDocument<T>[]) => Promise<boolean | void> | boolean | void,
): Promise<void> {
  let checkpoint: unknown = undefined;
  for (;;) {
    const page = await getChangedDocumentsSince(collection.storageInstance as never, pageSize, checkpoint as never);
    const documents = page.documents as unknown as StoredDocument<T>[];
    if (documents.length === 0) return;
    checkpoint = page.checkpoint;
    if ((await onPage(documents)) === false) return;
    if (documents.length < pageSize) return;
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
