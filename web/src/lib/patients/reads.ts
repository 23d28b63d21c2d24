/** Small reads of live patients shared by the search, the lists and the pickers. */

import { findLive, type ClinicDatabase, type PatientDoc } from '../../db';

/** The live patients with these ids, in the order given; ids without a live record are left out. */
export async function livePatientsByIds(db: ClinicDatabase, ids: readonly string[]): Promise<PatientDoc[]> {
  if (ids.length === 0) return [];
  const docs = await findLive(db.patients, { selector: { id: { $in: [...ids] } } }).exec();
  const byId = new Map(docs.map((doc) => [doc.id, doc.toJSON() as PatientDoc]));
  return ids.map((id) => byId.get(id)).filter((p): p is PatientDoc => p !== undefined && !p._deleted);
}

/** Live patients born in this year, at most `limit`. */
export async function livePatientsBornIn(db: ClinicDatabase, year: number, limit: number): Promise<PatientDoc[]> {
  const docs = await findLive(db.patients, { selector: { yearOfBirth: year }, limit }).exec();
  return docs.map((doc) => doc.toJSON() as PatientDoc);
}


/** A four-digit number's finds: those born in that year first, then those whose phone ends with it, each once. */
export function bornThenPhones(born: readonly PatientDoc[], phones: readonly PatientDoc[], limit: number): PatientDoc[] {
  const seen = new Set(born.map((p) => p.id));
  return [...born, ...phones.filter((p) => !seen.has(p.id))].slice(0, limit);
}
