/**
 * Field encryption as a storage wrapper: every field a schema lists as encrypted is stored as the
 * encryption of its JSON text (null included, an absent field stays absent) in the salted
 * AES-256-CBC form of cipher/fieldCipher, and read back decrypted and parsed. For the storage below,
 * an encrypted field is plain text; nothing indexes or queries it.
 *
 * The work is done once per document and write: the change events of this page's own writes carry
 * the plaintext the write was given instead of decrypting what was just encrypted, and the previous
 * state that a write names (which the storage below only compares by revision) goes down without its
 * encrypted fields rather than encrypted again. Events from other pages of this origin arrive as
 * stored and are decrypted here.
 *
 * Password rules as the database library's own encryption: a password must be text of at least 8
 * characters (errors EN1, EN2), and a schema with encrypted fields needs one (EN3).
 */

import { map } from 'rxjs';
import { clone, getProperty, hasEncryption, newRxError, newRxTypeError, setProperty } from 'rxdb';
import type {
  BulkWriteRow,
  EventBulk,
  PreparedQuery,
  RxDocumentData,
  RxJsonSchema,
  RxStorage,
  RxStorageBulkWriteResponse,
  RxStorageChangeEvent,
  RxStorageDefaultCheckpoint,
  RxStorageInstance,
  RxStorageInstanceCreationParams,
} from 'rxdb';
import { createFieldCipher, FieldDecryptError, type FieldCipher } from './cipher/fieldCipher';
import { WRITES_OVER_STORED, writesOverStored, type OverStoredRow } from './overStored';

export const MIN_ENCRYPTION_PASSWORD_LENGTH = 8;

type Doc = RxDocumentData<Record<string, unknown>>;
type AnyStorage = RxStorage<unknown, unknown>;
type AnyInstance = RxStorageInstance<Doc, unknown, unknown, RxStorageDefaultCheckpoint>;

function validatePassword(password: unknown): void {
  if (typeof password !== 'string') throw newRxTypeError('EN1', { passwordType: typeof password } as never);
  if (password.length < MIN_ENCRYPTION_PASSWORD_LENGTH) {
    throw newRxError('EN2', { minPassLength: MIN_ENCRYPTION_PASSWORD_LENGTH, passwordLength: password.length } as never);
  }
}

/** The schema the storage below sees: no encrypted list, each encrypted field plain text. */
function storedSchema(schema: RxJsonSchema<Doc>, paths: readonly string[]): RxJsonSchema<Doc> {
  const stored = clone(schema) as RxJsonSchema<Doc> & { encrypted?: string[] };
  delete stored.encrypted;
  for (const path of paths) {
    const parts = path.split('.');
    let level = stored as unknown as { properties: Record<string, unknown> };
    for (const part of parts.slice(0, -1)) level = level.properties[part] as typeof level;
    level.properties[parts[parts.length - 1]] = { type: 'string' };
  }
  return stored;
}

/** Encrypts and decrypts the encrypted fields of one collection's documents. */
class DocumentCipher {
  private readonly flat: string[];
  private readonly nested: string[];

  constructor(
    private readonly cipher: FieldCipher,
    paths: readonly string[],
    private readonly collectionName: string,
  ) {
    this.flat = paths.filter((p) => !p.includes('.'));
    this.nested = paths.filter((p) => p.includes('.'));
  }

  encrypt(doc: Doc): Doc {
    const out: Record<string, unknown> = this.nested.length > 0 ? (clone(doc) as Doc) : { ...doc };
    for (const field of this.flat) {
      const value = out[field];
      if (value !== undefined) out[field] = this.cipher.encrypt(JSON.stringify(value));
    }
    for (const path of this.nested) {
      const value = getProperty(out, path);
      if (value !== undefined) setProperty(out, path, this.cipher.encrypt(JSON.stringify(value)));
    }
    return out as Doc;
  }

  /** The document without its encrypted fields: what a write's previous state needs below. */
  strip(doc: Doc): Doc {
    const out: Record<string, unknown> = { ...doc };
    for (const field of this.flat) delete out[field];
    return this.nested.length > 0 ? this.encrypt(out as Doc) : (out as Doc);
  }

  decrypt(doc: Doc): Doc {
    const out: Record<string, unknown> = this.nested.length > 0 ? (clone(doc) as Doc) : { ...doc };
    for (const field of this.flat) {
      const stored = out[field];
      if (stored !== undefined) out[field] = this.open(stored, field, doc);
    }
    for (const path of this.nested) {
      const stored = getProperty(out, path);
      if (stored !== undefined) setProperty(out, path, this.open(stored, path, doc));
    }
    return out as Doc;
  }

  /** decrypt, for a document that nothing else holds (just read from the storage below): changed in place. */
  decryptOwned(doc: Doc): Doc {
    return this.nested.length > 0 ? this.decrypt(doc) : this.openFields(doc, this.flat);
  }

  /** Only the top-level `fields` of a stored document, those of them encrypted decrypted. */
  pick(doc: Doc, fields: readonly string[], encrypted: readonly string[]): Doc {
    const out: Record<string, unknown> = {};
    for (const field of fields) if (doc[field] !== undefined) out[field] = doc[field];
    if (this.nested.some((path) => fields.includes(path.slice(0, path.indexOf('.'))))) return this.decrypt(out as Doc);
    return this.openFields(out as Doc, encrypted);
  }

  /** The encrypted top-level fields among `fields`. */
  among(fields: readonly string[]): string[] {
    return this.flat.filter((f) => fields.includes(f));
  }

  /** Decrypts the given encrypted top-level fields of `doc` in place. */
  openFields(doc: Doc, fields: readonly string[]): Doc {
    const out = doc as Record<string, unknown>;
    for (const field of fields) {
      const stored = out[field];
      if (stored !== undefined) out[field] = this.open(stored, field, doc);
    }
    return doc;
  }

  private open(stored: unknown, field: string, doc: Doc): unknown {
    try {
      if (typeof stored !== 'string') throw new FieldDecryptError('not text');
      return JSON.parse(this.cipher.decrypt(stored));
    } catch (err) {
      const reason = err instanceof Error ? err.message : String(err);
      throw new Error(`${reason} (${this.collectionName}.${field} of ${String(doc.id ?? '')})`);
    }
  }
}

type QueryMapped = (prepared: PreparedQuery<Doc>, map: (doc: Doc) => Doc) => Promise<{ documents: Doc[] }>;

/** A storage below that streams live documents (indexedStorage's scanLive). */
type ScanLive = (fields: readonly string[], batchSize: number, onBatch: (documents: Doc[]) => void, options?: { fromDocuments?: boolean }) => Promise<void>;

/** Documents decrypted between two pauses of a whole-collection read (about 10 ms of work). */
export const DECRYPT_SLICE = 250;

/**
 * A whole-collection read (the search index's build: 400,000 fields at 200,000 patients) decrypts
 * on the page's one thread: done in the storage's read callbacks it held the screens for seconds.
 * The batches read are queued as they arrive and decrypted a slice at a time, each slice a task of
 * its own, so that input, drawing and the screens' own reads go between them; the read itself goes
 * on meanwhile. Resolves once every batch is handed on (rejects with the read's or onBatch's error).
 */
export async function decryptInSlices(
  read: (onRead: (batch: Doc[]) => void) => Promise<void>,
  open: (doc: Doc) => Doc,
  onBatch: (documents: Doc[]) => void,
  slice: number = DECRYPT_SLICE,
): Promise<void> {
  const queued: Doc[][] = [];
  let reading = true;
  let wake: (() => void) | null = null;
  const woken = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const done = read((batch) => {
    queued.push(batch);
    woken();
  }).finally(() => {
    reading = false;
    woken();
  });
  done.catch(() => undefined);
  for (;;) {
    const batch = queued.shift();
    if (!batch) {
      if (!reading) break;
      await new Promise<void>((resolve) => (wake = resolve));
      continue;
    }
    for (let from = 0; from < batch.length; from += slice) {
      onBatch(batch.slice(from, from + slice).map(open));
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }
  await done;
}

function encryptedInstance(inner: AnyInstance, schema: RxJsonSchema<Doc>, docs: DocumentCipher): AnyInstance {
  // Objects handed to the storage below, mapped to the plaintext they stand for.
  const plainOf = new WeakMap<object, Doc>();
  const plain = (doc: Doc | undefined): Doc | undefined => {
    if (!doc) return doc;
    return plainOf.get(doc) ?? docs.decrypt(doc);
  };

  const innerScan = (inner as AnyInstance & { scanLive?: ScanLive }).scanLive;
  // A storage below that maps results as it reads them lets decryption overlap its reads.
  const queryMapped = (inner as AnyInstance & { queryMapped?: QueryMapped }).queryMapped;
  // Only the fields asked for are decrypted: the search index needs two of a patient's eleven.
  const scanLive: ScanLive | undefined = innerScan
    ? (fields, batchSize, onBatch, options) => {
        const encrypted = docs.among(fields);
        return decryptInSlices(
          (onRead) => innerScan(fields, batchSize, onRead, options),
          (doc) => docs.openFields(doc, encrypted),
          onBatch,
        );
      }
    : undefined;
  const projectionBuilt = (inner as AnyInstance & { projectionBuilt?: () => Promise<void> }).projectionBuilt;
  const overs = writesOverStored(inner);

  return {
    databaseName: inner.databaseName,
    collectionName: inner.collectionName,
    internals: inner.internals,
    options: inner.options,
    schema,
    ...(scanLive ? { scanLive } : {}),
    ...(projectionBuilt ? { projectionBuilt } : {}),
    ...(overs ? { [WRITES_OVER_STORED]: true } : {}),
    async bulkWrite(rows: BulkWriteRow<Doc>[], context: string): Promise<RxStorageBulkWriteResponse<Doc>> {
      const rowOf = new Map<Doc, BulkWriteRow<Doc>>();
      const down: BulkWriteRow<Doc>[] = new Array(rows.length);
      for (let i = 0; i < rows.length; i++) {
        const row = rows[i];
        const document = docs.encrypt(row.document);
        plainOf.set(document, row.document);
        let previous: Doc | undefined;
        if (row.previous) {
          previous = docs.strip(row.previous);
          plainOf.set(previous, row.previous);
        }
        const overStored = (row as OverStoredRow).overStored;
        down[i] = previous ? { previous, document } : overStored && overs ? ({ document, overStored } as OverStoredRow) : { document };
        rowOf.set(document, row);
      }
      const response = await inner.bulkWrite(down, context);
      // A row over the stored version took the revision after it below.
      if (overs) for (let i = 0; i < rows.length; i++) rows[i].document._rev = down[i].document._rev;
      if (response.error.length === 0) return response;
      return {
        error: response.error.map((error) => {
          const mapped = { ...error, writeRow: rowOf.get(error.writeRow.document) ?? error.writeRow };
          if ('documentInDb' in error && error.documentInDb) {
            (mapped as { documentInDb: Doc }).documentInDb = docs.decrypt(error.documentInDb);
          }
          return mapped;
        }),
      };
    },
    async query(preparedQuery) {
      // The storage below hands over fresh documents, read for this query alone.
      if (queryMapped) return queryMapped(preparedQuery, (d) => docs.decryptOwned(d));
      const result = await inner.query(preparedQuery);
      return { documents: result.documents.map((d) => docs.decrypt(d)) };
    },
    /** query, each document with only `fields` and only those decrypted (access.ts, queryFieldsIncludingDeleted). */
    async queryFields(preparedQuery: PreparedQuery<Doc>, fields: readonly string[]) {
      const encrypted = docs.among(fields);
      const pick = (d: Doc) => docs.pick(d, fields, encrypted);
      if (queryMapped) return queryMapped(preparedQuery, pick);
      return { documents: (await inner.query(preparedQuery)).documents.map(pick) };
    },
    count: (preparedQuery) => inner.count(preparedQuery),
    async findDocumentsById(ids, withDeleted) {
      return (await inner.findDocumentsById(ids, withDeleted)).map((d) => docs.decrypt(d));
    },
    getChangedDocumentsSince: inner.getChangedDocumentsSince
      ? async (limit, checkpoint) => {
          const result = await inner.getChangedDocumentsSince!(limit, checkpoint);
          return { checkpoint: result.checkpoint, documents: result.documents.map((d) => docs.decrypt(d)) };
        }
      : undefined,
    changeStream() {
      return inner.changeStream().pipe(
        map(
          (bulk): EventBulk<RxStorageChangeEvent<Doc>, RxStorageDefaultCheckpoint> => ({
            ...bulk,
            events: bulk.events.map((event) => ({
              ...event,
              documentData: plain(event.documentData)!,
              previousDocumentData: plain(event.previousDocumentData as Doc | undefined),
            })),
          }),
        ),
      );
    },
    getAttachmentData: (documentId, attachmentId, digest) => inner.getAttachmentData(documentId, attachmentId, digest),
    cleanup: (minimumDeletedTime) => inner.cleanup(minimumDeletedTime),
    close: () => inner.close(),
    remove: () => inner.remove(),
  } as AnyInstance;
}

/** Field encryption around a base storage. */
export function withFieldEncryption<S extends AnyStorage>(base: S): S {
  return Object.assign({}, base, {
    async createStorageInstance(params: RxStorageInstanceCreationParams<Doc, unknown>) {
      if (params.password !== undefined) validatePassword(params.password);
      if (!hasEncryption(params.schema)) return base.createStorageInstance(params as never);
      if (!params.password) {
        throw newRxError('EN3', { database: params.databaseName, collection: params.collectionName } as never);
      }
      const paths = (params.schema as { encrypted?: string[] }).encrypted ?? [];
      const inner = (await base.createStorageInstance({
        ...params,
        schema: storedSchema(params.schema, paths),
      } as never)) as unknown as AnyInstance;
      const docs = new DocumentCipher(createFieldCipher(params.password as string), paths, params.collectionName);
      return encryptedInstance(inner, params.schema, docs);
    },
  }) as S;
}
