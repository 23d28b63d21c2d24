/**
 * The rows of a checkpoint storage, which hold a hub instance's pull and push checkpoints, the
 * documents' bases (bases.ts) and the own-edit records (ownEdits.ts). Both stores read and write
 * these rows, so their shape lives here, below them.
 */

import type { RxDocumentData, RxStorageInstance } from 'rxdb';

/** One row of a checkpoint storage: a document's base (isCheckpoint "0") or a checkpoint ("1"). */
export interface MetaRow {
  id: string;
  isCheckpoint: '0' | '1';
  itemId: string;
  docData?: Record<string, unknown>;
  checkpointData?: Record<string, unknown>;
  isResolvedConflict?: string;
}

export type MetaStorage = RxStorageInstance<MetaRow, unknown, unknown>;
export type StoredRow = RxDocumentData<MetaRow>;
