/**
 * The form in which the Dexie storage keeps a document in IndexedDB (booleans of indexed fields as
 * "1"/"0", key-compressed names rewritten), the storage's internals the clinic's storage reaches
 * into, and the names of its indexes: what the read and write paths of indexedStorage.ts share.
 */

import type { EventBulk, RxDocumentData, RxStorageChangeEvent, RxStorageDefaultCheckpoint, RxStorageInstance } from 'rxdb';
import { dexieReplaceIfStartsWithPipe, fromDexieToStorage, fromStorageToDexie } from 'rxdb/plugins/storage-dexie';
import type { Subject } from 'rxjs';
import type { Dexie, Table } from 'dexie';

export type Doc = RxDocumentData<Record<string, unknown>>;
export type DexieInstance = RxStorageInstance<Doc, Promise<DexieState>, unknown>;

export interface DexieState {
  dexieDb: Dexie & { _options: { IDBKeyRange?: typeof IDBKeyRange; indexedDB?: IDBFactory } };
  dexieTable: Table;
  booleanIndexes: string[];
}

export interface DexieInternals {
  changes$: Subject<EventBulk<RxStorageChangeEvent<Doc>, RxStorageDefaultCheckpoint>>;
  closed?: Promise<void>;
  devMode: boolean;
  primaryPath: string;
}

export const DOCS_TABLE = 'docs';

export function indexName(index: readonly string[]): string {
  return `[${index.map((f) => dexieReplaceIfStartsWithPipe(f)).join('+')}]`;
}

/** The index of every store by write time (the database library adds it to each). */
export function lwtIndex(primaryPath: string): string {
  return indexName(['_meta.lwt', primaryPath]);
}

export function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** Whether a stored key would be rewritten on its way into Dexie's form (key-compressed names). */
export function hasPipeKey(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) {
    for (const item of value) if (hasPipeKey(item)) return true;
    return false;
  }
  for (const key in value as Record<string, unknown>) {
    if (key.charCodeAt(0) === 124 /* | */ || hasPipeKey((value as Record<string, unknown>)[key])) return true;
  }
  return false;
}

/** Whether every indexed boolean is a top-level field whose name is stored as it stands. */
export function simpleBooleans(fields: readonly string[]): boolean {
  return fields.every((field) => !field.includes('.') && field.charCodeAt(0) !== 124);
}

/** Whether a stored key was rewritten from a key-compressed name (see hasPipeKey), at any depth. */
export function hasSubstituteKey(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) {
    for (const item of value) if (hasSubstituteKey(item)) return true;
    return false;
  }
  for (const key in value as Record<string, unknown>) {
    if ((key.charCodeAt(0) === 95 && key.charCodeAt(1) === 95) /* __ */ || hasSubstituteKey((value as Record<string, unknown>)[key])) return true;
  }
  return false;
}

/**
 * The document as the storage returns it from what IndexedDB gave (booleans of indexed fields back
 * from "1"/"0"), the same value as fromDexieToStorage gives: the engine's answer is a fresh copy
 * that nothing else holds, so it is changed in place where no key needs rewriting (the library's
 * conversion rebuilds every document, which a read of the whole collection pays 200,000 times).
 */
export function fromDexieForm(booleanIndexes: readonly string[], plainBooleans: boolean, value: Record<string, unknown>): Doc {
  if (!plainBooleans || hasSubstituteKey(value)) return fromDexieToStorage(booleanIndexes as string[], value) as Doc;
  for (const field of booleanIndexes) value[field] = value[field] === '1';
  return value as Doc;
}

/**
 * The document as the Dexie storage stores it (booleans of indexed fields as "1"/"0"), the same
 * value as fromStorageToDexie gives: a shallow copy where no key needs rewriting, since IndexedDB
 * copies the value itself; the library's deep conversion otherwise.
 */
export function toDexieForm(booleanIndexes: readonly string[], plainBooleans: boolean, doc: Doc): Record<string, unknown> {
  if (!plainBooleans || hasPipeKey(doc)) return fromStorageToDexie(booleanIndexes as string[], doc) as Record<string, unknown>;
  const out: Record<string, unknown> = { ...doc };
  for (const field of booleanIndexes) out[field] = doc[field] ? '1' : '0';
  return out;
}
