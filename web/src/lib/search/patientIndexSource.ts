/**
 * The live patients as index documents, read once per open database and kept in step with the
 * patients collection's change events. Every search worker of the page builds from a snapshot of
 * it and follows its changes, so a second or third worker costs no further full read of the
 * collection (at 200,000 patients that read dominates a build).
 *
 * The change subscription starts before the read, and changes that arrive during the read are
 * applied after it: an insert racing the read is neither lost nor counted twice.
 */

import type { RxChangeEvent } from 'rxdb';
import type { ClinicDatabase, PatientDoc } from '../../db';
import { scanLiveFields } from '../../db/storageWalk';
import type { IndexDocument, UpdateAction } from './protocol';

type PatientFields = Pick<PatientDoc, 'id' | 'searchTokens' | 'phoneLastFour' | 'clinicFileNumber' | 'yearOfBirth'>;

export function toIndexDocument(patient: Partial<PatientFields> & { id: string }): IndexDocument {
  return {
    id: patient.id,
    searchTokens: typeof patient.searchTokens === 'string' ? patient.searchTokens : '',
    phoneLastFour: typeof patient.phoneLastFour === 'string' ? patient.phoneLastFour : '',
    clinicFileNumber: typeof patient.clinicFileNumber === 'string' ? patient.clinicFileNumber : '',
    yearOfBirth: typeof patient.yearOfBirth === 'number' ? patient.yearOfBirth : 0,
  };
}

export type IndexChangeListener = (action: UpdateAction, doc: IndexDocument) => void;

export interface PatientIndexSource {
  /** Settles when the first full read is done (rejects when it failed). */
  readonly ready: Promise<void>;
  /** The index documents of the live patients now. */
  snapshot(): IndexDocument[];
  readonly size: number;
  /** Every later change, as the worker update it calls for. */
  subscribe(listener: IndexChangeListener): () => void;
}

const READ_BATCH = 2000;
const INDEXED_FIELDS = ['id', 'searchTokens', 'phoneLastFour', 'clinicFileNumber', 'yearOfBirth'] as const;

// Only the indexed fields are read and decrypted (two of a patient's encrypted fields).
async function readAllLive(db: ClinicDatabase, into: Map<string, IndexDocument>): Promise<void> {
  await scanLiveFields(db.patients, INDEXED_FIELDS, READ_BATCH, (batch) => {
    for (const doc of batch) into.set(doc.id!, toIndexDocument(doc as PatientFields));
  });
}

/** What a change event asks of the index: "add" for an insert, "remove" for a deletion, else "replace". */
export function changeAction(event: Pick<RxChangeEvent<PatientDoc>, 'operation' | 'documentData'>): UpdateAction {
  if (event.operation === 'DELETE' || event.documentData?._deleted === true) return 'remove';
  return event.operation === 'INSERT' ? 'add' : 'replace';
}

function createSource(db: ClinicDatabase): PatientIndexSource {
  const docs = new Map<string, IndexDocument>();
  const listeners = new Set<IndexChangeListener>();
  let loaded = false;
  const queued: RxChangeEvent<PatientDoc>[] = [];

  const apply = (event: RxChangeEvent<PatientDoc>) => {
    const action = changeAction(event);
    const doc = toIndexDocument({ ...(event.documentData as PatientFields), id: event.documentId });
    if (action === 'remove') docs.delete(doc.id);
    else docs.set(doc.id, doc);
    listeners.forEach((listener) => listener(action, doc));
  };

  const subscription = db.patients.$.subscribe((event) => {
    if (loaded) apply(event);
    else queued.push(event);
  });

  const ready = readAllLive(db, docs).then(() => {
    loaded = true;
    queued.splice(0).forEach(apply);
  });
  ready.catch(() => subscription.unsubscribe());

  return {
    ready,
    snapshot: () => [...docs.values()],
    get size() {
      return docs.size;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const sources = new WeakMap<ClinicDatabase, PatientIndexSource>();

/** The one source of this database; a failed first read is forgotten so the next caller reads again. */
export function patientIndexSource(db: ClinicDatabase): PatientIndexSource {
  let source = sources.get(db);
  if (!source) {
    const created = createSource(db);
    created.ready.catch(() => {
      if (sources.get(db) === created) sources.delete(db);
    });
    sources.set(db, created);
    source = created;
  }
  return source;
}
