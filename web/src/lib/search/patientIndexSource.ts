/**
 * The live patients as index documents, read once per open database and kept in step with the
 * patients collection's change events. Every search worker of the page builds from it and follows
 * its changes, so a second or third worker costs no further full read of the collection (at
 * 200,000 patients that read dominates a build). A worker fed during the first read gets each batch
 * as it is read, so that its build goes on while the database is still being read.
 *
 * The change subscription starts before the read, and changes that arrive during the read are
 * applied after it: an insert racing the read is neither lost nor counted twice.
 */

import type { RxChangeEvent } from 'rxdb';
import type { ClinicDatabase, PatientDoc } from '../../db';
import { scanLiveFields, type ScanLiveFieldsOptions } from '../../db/storageWalk';
import { PATIENT_SEARCH_FIELDS } from '../../db/storedProjection';
import type { IndexDocument, UpdateAction } from './protocol';

type PatientFields = Pick<PatientDoc, 'id' | 'searchTokens' | 'phoneLastFour' | 'clinicFileNumber'>;

export function toIndexDocument(patient: Partial<PatientFields> & { id: string }): IndexDocument {
  return {
    id: patient.id,
    searchTokens: typeof patient.searchTokens === 'string' ? patient.searchTokens : '',
    phoneLastFour: typeof patient.phoneLastFour === 'string' ? patient.phoneLastFour : '',
    clinicFileNumber: typeof patient.clinicFileNumber === 'string' ? patient.clinicFileNumber : '',
  };
}

export type IndexChangeListener = (action: UpdateAction, doc: IndexDocument) => void;

/** What a feed hands a search worker: the documents in batches, the end of them, then every change. */
export interface IndexFeed {
  batch(docs: IndexDocument[]): void;
  done(): void;
  change: IndexChangeListener;
}

export interface PatientIndexSource {
  /** Settles when the first full read is done (rejects when it failed). */
  readonly ready: Promise<void>;
  /** The index documents of the live patients now. */
  snapshot(): IndexDocument[];
  readonly size: number;
  /** Every later change, as the worker update it calls for. */
  subscribe(listener: IndexChangeListener): () => void;
  /**
   * Drops the documents kept for feeds that join later (at 200,000 patients a copy of every
   * patient's search fields on the page's thread), once the first read is done; the feeds attached
   * go on hearing every change and `size` goes on counting. A released source is not handed out by
   * patientIndexSource again: a later feed gets a new source and its own read. Answers whether the
   * source is released.
   */
  release(): boolean;
  readonly released: boolean;
  /**
   * Every live document, once (those read so far at once, the rest batch by batch as the first read
   * goes on), then done, then every later change; returns the end of the feed. A failed first read
   * ends with no done (see ready).
   */
  feed(target: IndexFeed): () => void;
}

const READ_BATCH = 2000;
// Only the indexed fields are read and decrypted (two of a patient's encrypted fields), from the
// storage's projection of them where it keeps one.
async function readAllLive(
  db: ClinicDatabase,
  into: Map<string, IndexDocument>,
  onBatch: (docs: IndexDocument[]) => void,
  options: ScanLiveFieldsOptions,
): Promise<void> {
  await scanLiveFields(db.patients, PATIENT_SEARCH_FIELDS, READ_BATCH, (batch) => {
    const docs = batch.map((doc) => toIndexDocument(doc as PatientFields));
    for (const doc of docs) into.set(doc.id, doc);
    onBatch(docs);
  }, options);
}

/** What a change event asks of the index: "add" for an insert, "remove" for a deletion, else "replace". */
export function changeAction(event: Pick<RxChangeEvent<PatientDoc>, 'operation' | 'documentData'>): UpdateAction {
  if (event.operation === 'DELETE' || event.documentData?._deleted === true) return 'remove';
  return event.operation === 'INSERT' ? 'add' : 'replace';
}

/** A source of its own, outside the one per database (benchmarks compare reading paths with it). */
export function createPatientIndexSource(db: ClinicDatabase, options: ScanLiveFieldsOptions = {}): PatientIndexSource {
  const docs = new Map<string, IndexDocument>();
  const listeners = new Set<IndexChangeListener>();
  let loaded = false;
  let released = false;
  // Once released: the live patients counted by the changes (was live before, is live after).
  let count = 0;
  const queued: RxChangeEvent<PatientDoc>[] = [];

  const apply = (event: RxChangeEvent<PatientDoc>) => {
    const action = changeAction(event);
    const doc = toIndexDocument({ ...(event.documentData as PatientFields), id: event.documentId });
    if (released) {
      const previous = event.previousDocumentData as { _deleted?: boolean } | undefined | null;
      const before = previous ? (previous._deleted === true ? 0 : 1) : action === 'add' ? 0 : 1;
      count += (action === 'remove' ? 0 : 1) - before;
      if (count < 0) count = 0;
    } else if (action === 'remove') docs.delete(doc.id);
    else docs.set(doc.id, doc);
    listeners.forEach((listener) => listener(action, doc));
  };

  const subscription = db.patients.$.subscribe((event) => {
    if (loaded) apply(event);
    else queued.push(event);
  });

  // Feeds that joined during the first read: their done comes before the changes queued meanwhile.
  const loading = new Set<IndexFeed>();
  const ready = readAllLive(db, docs, (batch) => loading.forEach((feed) => feed.batch(batch)), options).then(() => {
    loaded = true;
    for (const feed of loading) {
      feed.done();
      listeners.add(feed.change);
    }
    loading.clear();
    queued.splice(0).forEach(apply);
  });
  ready.catch(() => {
    subscription.unsubscribe();
    loading.clear();
  });

  return {
    ready,
    snapshot: () => [...docs.values()],
    get size() {
      return released ? count : docs.size;
    },
    get released() {
      return released;
    },
    release() {
      if (!loaded) return false;
      if (!released) {
        count = docs.size;
        docs.clear();
        released = true;
      }
      return true;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    feed(target) {
      // One turn: what was read so far, and the batches and changes after it, with nothing between.
      const own: IndexFeed = { batch: (batch) => target.batch(batch), done: () => target.done(), change: (action, doc) => target.change(action, doc) };
      if (docs.size > 0 || loaded) target.batch([...docs.values()]);
      if (loaded) {
        target.done();
        listeners.add(own.change);
      } else loading.add(own);
      return () => {
        loading.delete(own);
        listeners.delete(own.change);
      };
    },
  };
}

const sources = new WeakMap<ClinicDatabase, PatientIndexSource>();

/** The one source of this database; a failed first read is forgotten so the next caller reads again. */
export function patientIndexSource(db: ClinicDatabase): PatientIndexSource {
  let source = sources.get(db);
  if (!source || source.released) {
    const created = createPatientIndexSource(db);
    created.ready.catch(() => {
      if (sources.get(db) === created) sources.delete(db);
    });
    sources.set(db, created);
    source = created;
  }
  return source;
}
