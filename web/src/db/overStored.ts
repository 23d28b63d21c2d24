/**
 * Writes that replace whatever version of a document is stored, decided in the write's own
 * transaction: the storage reads the stored version there (or adds first and reads only when the
 * key is taken), gives the document the revision after the stored one and writes it. A restore
 * thereby writes each record once, in one transaction, without a read of its own before it and
 * without decrypting the versions it replaces. Storages that can do this say so with
 * WRITES_OVER_STORED; the others get ordinary rows.
 */

import type { BulkWriteRow, RxDocumentData } from 'rxdb';

type Doc = RxDocumentData<Record<string, unknown>>;

/** "read": the stored version is read before the write (most keys stored); "add": added first, read where the key is taken. */
export type OverStoredMode = 'read' | 'add';

/** A row whose document (revision `1-<token>`) goes over whatever is stored; no previous state. */
export type OverStoredRow = BulkWriteRow<Doc> & { overStored?: OverStoredMode };

/** The property by which a storage instance says that it writes OverStoredRow rows. */
export const WRITES_OVER_STORED = 'writesOverStored';

export function writesOverStored(instance: object): boolean {
  return (instance as Record<string, unknown>)[WRITES_OVER_STORED] === true;
}

/** The revision after `storedRev` of the database whose first revisions read `firstRev` ("1-<token>"). */
export function revisionAfter(storedRev: string, firstRev: string): string {
  const height = Number.parseInt(storedRev, 10);
  return `${(Number.isFinite(height) ? height : 0) + 1}${firstRev.slice(firstRev.indexOf('-'))}`;
}
