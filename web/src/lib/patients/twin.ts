/**
 * The stored twin of a patient about to be created: a live patient with the same phone, folded
 * name, folded father's name and year of birth, found by the blind index with one indexed query.
 * A name alone (no phone, no father's name) is too little to call two people one.
 */

import type { ClinicDatabase, PatientDoc } from '../../db';
import { computeDedupKeyHash, findCandidatesByHash, type DedupIdentity } from '../dedup';
import { digitsOnly, normalizeArabic } from '../normalize';

export async function findStoredTwin(db: ClinicDatabase, key: CryptoKey | null | undefined, identity: DedupIdentity): Promise<PatientDoc | null> {
  if (!key || normalizeArabic(identity.fullName ?? '') === '') return null;
  if (digitsOnly(identity.phone) === '' && normalizeArabic(identity.fatherName ?? '') === '') return null;
  const hash = await computeDedupKeyHash(key, identity);
  const id = (await findCandidatesByHash(db.patients, [hash])).get(hash);
  if (!id) return null;
  const doc = await db.patients.findOne(id).exec();
  return doc && !doc._deleted ? (doc.toJSON() as PatientDoc) : null;
}
