/** The writes of visits: create, the edit of the visit dialog, and the undo of a deleted visit. */

import {
  getIncludingDeleted,
  undeleteDocument,
  type ClinicDatabase,
  type Medication,
  type VisitDoc,
  type VisitType,
} from '../../db';
import type { RxDocument } from 'rxdb';

export interface NewVisit {
  patientId: string;
  clinicId: string;
  visitDate?: number;
  visitType: VisitType;
  doctorNotes?: string;
  diagnosis?: string;
  treatment?: string;
  medications?: Medication[];
  paymentAmount?: number | null;
  followUpDate?: number | null;
}

export async function createVisit(db: ClinicDatabase, visit: NewVisit): Promise<VisitDoc> {
  const now = Date.now();
  const doc: VisitDoc = {
    id: crypto.randomUUID(),
    patientId: visit.patientId,
    clinicId: visit.clinicId,
    visitDate: visit.visitDate ?? now,
    visitType: visit.visitType,
    doctorNotes: visit.doctorNotes ?? '',
    diagnosis: visit.diagnosis ?? '',
    treatment: visit.treatment ?? '',
    medications: visit.medications ?? [],
    paymentAmount: visit.paymentAmount ?? 0,
    followUpDate: visit.followUpDate ?? null,
    deletedAt: null,
    _deleted: false,
    createdAt: now,
    updatedAt: now,
  };
  const stored = await db.visits.insert(doc);
  return { ...(stored.toJSON() as VisitDoc), _deleted: false };
}

export interface VisitEdit {
  visitType: VisitType;
  doctorNotes: string;
  diagnosis: string;
  treatment: string;
  medications: Medication[];
  paymentAmount: number | null;
  followUpDate: number | null;
}

/**
 * Saves the visit dialog's edit. Without the right to edit medical texts the three texts are not
 * part of the patch at all, so a payment correction can never blank what the doctor wrote.
 */
export async function saveVisitEdit(db: ClinicDatabase, visitId: string, edit: VisitEdit, canEditMedical: boolean): Promise<boolean> {
  const doc = await db.visits.findOne(visitId).exec();
  if (!doc) return false;
  const patch: Partial<VisitDoc> = {
    visitType: edit.visitType,
    medications: edit.medications,
    paymentAmount: edit.paymentAmount ?? 0,
    followUpDate: edit.followUpDate ?? null,
    updatedAt: Date.now(),
  };
  if (canEditMedical) Object.assign(patch, { doctorNotes: edit.doctorNotes, diagnosis: edit.diagnosis, treatment: edit.treatment });
  await doc.incrementalPatch(patch);
  return true;
}

/** Brings a deleted visit back (stamped and audited as an update); false when it is not deleted. */
export async function undoVisitDelete(db: ClinicDatabase, deleted: RxDocument<VisitDoc>): Promise<boolean> {
  const stored = await getIncludingDeleted(db.visits, deleted.id);
  if (!stored || !stored._deleted) return false;
  await undeleteDocument(deleted);
  return true;
}
