/**
 * Reading a few fields of documents by their ids: the names of the patients and doctors a week of
 * appointments refers to, without building whole documents or decrypting the fields nobody shows.
 *
 * On the clinic's IndexedDB storage the stored rows are read in one transaction and only the
 * encrypted fields asked for are opened (a patient has eleven; a calendar needs its name). Elsewhere
 * (the memory storage of tests and of the migration dry run) the whole documents are read and cut
 * down to the same fields, so the answer is the same on every storage.
 */

import type { RxCollection, RxDatabase, RxDocumentData } from 'rxdb';
import { dexieReplaceIfStartsWithPipe, fromDexieToStorageField } from 'rxdb/plugins/storage-dexie';
import { createFieldCipher, FieldDecryptError, type FieldCipher } from './cipher/fieldCipher';

type Doc = RxDocumentData<Record<string, unknown>>;

interface DexieState {
  dexieDb: { transaction(mode: 'r', table: unknown, scope: (tx: unknown) => Promise<void>): Promise<void> };
  dexieTable: unknown;
  booleanIndexes: string[];
}

const DOCS_TABLE = 'docs';

/** One cipher per open database: the key derivation's fixed part is worked out once per password. */
const ciphers = new WeakMap<RxDatabase, FieldCipher>();

function cipherOf(database: RxDatabase): FieldCipher {
  let cipher = ciphers.get(database);
  if (!cipher) {
    const password = (database as unknown as { password?: unknown }).password;
    if (typeof password !== 'string') throw new Error(`database ${database.name} has no password to open its encrypted fields`);
    cipher = createFieldCipher(password);
    ciphers.set(database, cipher);
  }
  return cipher;
}

function isDexieState(state: unknown): state is DexieState {
  return typeof state === 'object' && state !== null && 'dexieDb' in state && 'dexieTable' in state && Array.isArray((state as DexieState).booleanIndexes);
}

/** The stored rows with these keys, in their order (undefined where none), read in one transaction. */
async function storedRows(state: DexieState, ids: readonly string[]): Promise<(Record<string, unknown> | undefined)[]> {
  let rows: (Record<string, unknown> | undefined)[] = [];
  await state.dexieDb.transaction('r', state.dexieTable, (tx) => {
    const store = (tx as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    return new Promise<void>((resolve, reject) => {
      const out: (Record<string, unknown> | undefined)[] = new Array(ids.length);
      let pending = ids.length;
      // Every request is asked at once: the engine answers them in order without a round trip each.
      ids.forEach((id, i) => {
        const req = store.get(id);
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          out[i] = req.result as Record<string, unknown> | undefined;
          if (--pending === 0) {
            rows = out;
            resolve();
          }
        };
      });
    });
  });
  return rows;
}

/**
 * The documents with these ids, each with only those of the top-level `fields` that it holds, keyed
 * by id: exactly what the whole documents hold in those fields. Ids without a document are left out,
 * and so are deleted documents unless `withDeleted`. Only the encrypted fields among `fields` are
 * decrypted; a stored field that cannot be decrypted fails the read with the collection, field and id.
 */
export async function findFieldsByIds<T>(
  collection: RxCollection<T>,
  ids: readonly string[],
  fields: readonly (keyof T & string)[],
  options: { withDeleted?: boolean } = {},
): Promise<Map<string, Partial<T>>> {
  const found = new Map<string, Partial<T>>();
  const wanted = [...new Set(ids)];
  if (wanted.length === 0) return found;
  const withDeleted = options.withDeleted === true;
  const primary = collection.schema.primaryPath as string;
  const state: unknown = await (collection.internalStorageInstance as unknown as { internals: unknown }).internals;

  if (!isDexieState(state)) {
    const docs = (await collection.storageInstance.findDocumentsById(wanted, withDeleted)) as unknown as Doc[];
    for (const doc of docs) {
      const out: Record<string, unknown> = {};
      for (const f of fields) if (doc[f] !== undefined) out[f] = doc[f];
      found.set(String(doc[primary]), out as Partial<T>);
    }
    return found;
  }

  const encrypted = new Set(((collection.schema.jsonSchema as { encrypted?: string[] }).encrypted ?? []).filter((p) => !p.includes('.')));
  const stored = fields.map((f) => dexieReplaceIfStartsWithPipe(f));
  const booleans = fields.map((f) => state.booleanIndexes.includes(f));
  const opens = fields.map((f) => encrypted.has(f));
  const deletedIsIndexed = state.booleanIndexes.includes('_deleted');
  const cipher = opens.some(Boolean) ? cipherOf(collection.database as unknown as RxDatabase) : null;
  const rows = await storedRows(state, wanted);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    if (!row) continue;
    const deleted = deletedIsIndexed ? row._deleted === '1' : row._deleted === true;
    if (deleted && !withDeleted) continue;
    const out: Record<string, unknown> = {};
    for (let i = 0; i < fields.length; i++) {
      const v = row[stored[i]];
      // The storage keeps an indexed boolean as "1"/"0" and reads anything else as false.
      if (booleans[i]) out[fields[i]] = v === '1';
      else if (v === undefined) continue;
      else if (opens[i]) out[fields[i]] = open(cipher!, v, `${collection.name}.${fields[i]} of ${wanted[r]}`);
      else out[fields[i]] = typeof v === 'object' && v !== null ? fromDexieToStorageField(v) : v;
    }
    found.set(wanted[r], out as Partial<T>);
  }
  return found;
}

function open(cipher: FieldCipher, stored: unknown, where: string): unknown {
  try {
    if (typeof stored !== 'string') throw new FieldDecryptError('not text');
    return JSON.parse(cipher.decrypt(stored));
  } catch (err) {
    throw new Error(`${err instanceof Error ? err.message : String(err)} (${where})`);
  }
}
