/**
 * What a review card names: the kind of record and the field by their labels in the interface
 * language (a field without a label keeps its name), and whose record it is: the patient of a
 * patient, visit or appointment, the name of a doctor or staff member, read from this device's
 * database (null while it is read, or when the record is not here).
 */

import { useEffect, useState } from 'react';
import type { TFunction } from 'i18next';
import type { ClinicDatabase } from '../../db';
import { useDatabase } from '../../lib/dbContext';

type Doc = Record<string, unknown>;

const RECORD_KINDS = new Set(['patients', 'visits', 'appointments', 'doctors', 'staff']);
const OF_A_PATIENT = new Set(['visits', 'appointments']);

export function recordKindLabel(t: TFunction, collection: string): string {
  return t(`conflictQueue.record.${RECORD_KINDS.has(collection) ? collection : 'other'}`);
}

export function fieldLabel(t: TFunction, field: string): string {
  return t(`conflictQueue.field.${field}`, { defaultValue: field });
}

async function readDoc(db: ClinicDatabase, collection: string, id: string): Promise<Doc | null> {
  const store = (db.collections as Record<string, { findOne(id: string): { exec(): Promise<{ toJSON(): unknown } | null> } } | undefined>)[collection];
  if (!store) return null;
  return ((await store.findOne(id).exec())?.toJSON() as Doc | undefined) ?? null;
}

/** The name of the person the record belongs to, or is. */
export async function subjectName(db: ClinicDatabase, collection: string, documentId: string): Promise<string | null> {
  const doc = await readDoc(db, collection, documentId);
  if (!doc) return null;
  const own = (d: Doc | null) => (typeof d?.fullName === 'string' && d.fullName ? d.fullName : typeof d?.name === 'string' && d.name ? d.name : null);
  if (OF_A_PATIENT.has(collection)) return typeof doc.patientId === 'string' ? own(await readDoc(db, 'patients', doc.patientId)) : null;
  return own(doc);
}

export function useSubjectName(collection: string, documentId: string): string | null {
  const { db } = useDatabase();
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    if (!db) return;
    let live = true;
    subjectName(db, collection, documentId).then(
      (found) => live && setName(found),
      () => live && setName(null),
    );
    return () => {
      live = false;
    };
  }, [db, collection, documentId]);
  return name;
}
