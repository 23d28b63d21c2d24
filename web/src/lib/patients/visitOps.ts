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
import { RecordGoneError } from '../forms/saveFailure';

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

const MEDICAL_TEXTS = ['doctorNotes', 'diagnosis', 'treatment'] as const;
const VISIT_EDIT_FIELDS: readonly (keyof VisitEdit)[] = ['visitType', ...MEDICAL_TEXTS, 'medications', 'paymentAmount', 'followUpDate'];

/**
 * Saves the visit dialog's edit: only the fields changed in the form (`edited`, every field when
 * not given), so what another computer changed meanwhile is never written back. Without the right
 * to edit medical texts the three texts are not part of the patch at all, so a payment correction
 * can never blank what the doctor wrote. A visit deleted meanwhile is reported, never saved as a
 * success.
 */
export async function saveVisitEdit(
  db: ClinicDatabase,
  visitId: string,
  edit: VisitEdit,
  canEditMedical: boolean,
  edited: readonly (keyof VisitEdit)[] = VISIT_EDIT_FIELDS,
): Promise<void> {
  const doc = await db.visits.findOne(visitId).exec();
  if (!doc) throw new RecordGoneError('visits', visitId);
  const patch: Partial<VisitDoc> = {};
  for (const field of edited) {
    if (!canEditMedical && (MEDICAL_TEXTS as readonly string[]).includes(field)) continue;
    if (field === 'paymentAmount') patch.paymentAmount = edit.paymentAmount ?? 0;
    else if (field === 'followUpDate') patch.followUpDate = edit.followUpDate ?? null;
    else Object.assign(patch, { [field]: edit[field] });
  }
  if (Object.keys(patch).length === 0) return;
  await doc.incrementalPatch({ ...patch, updatedAt: Date.now() });
}

/** Brings a deleted visit back (stamped and audited as an update); false when it is not deleted. */
export async function undoVisitDelete(db: ClinicDatabase, deleted: RxDocument<VisitDoc>): Promise<boolean> {
  const stored = await getIncludingDeleted(db.visits, deleted.id);
  if (!stored || !stored._deleted) return false;
  await undeleteDocument(deleted);
  return true;
}
