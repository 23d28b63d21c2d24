/**
 * The import's duplicate search over a whole clinic, linear in rows plus patients: the existing
 * patients are indexed once by exact keys (clinic file number, phone, the phone's last seven
 * digits, the folded full name, its first and family parts), and each row looks its candidates up
 * in those buckets and scores only them with the matcher's rules (matcher.ts). A fuzzy name search
 * over every patient for every row (what `detectDuplicates` does for a small candidate set) costs
 * minutes at 200,000 patients; spelling variants of one name fold to one key (normalizeArabic), and
 * a name spelt otherwise is still found through its phone or its family and first name.
 *
 * It runs in the import worker: the page streams the patients' few fields to it in batches while
 * reading them, then the rows, and gets the matches back with progress on the way.
 */

import { normalizeArabic, normalizePhone } from '../normalize';
import { PHONE_BUCKET_ACCEPT, scoreCandidate, type ConfidenceLevel, type DuplicateConflict, type FieldMapping, type ImportedRow } from './matcher';
import type { PatientDoc } from '../../db';

/** The fields of a patient the search needs (a scan reads and decrypts only these). */
export const MATCH_FIELDS = ['id', 'fullName', 'fatherName', 'phone', 'yearOfBirth', 'gender', 'clinicFileNumber'] as const;
export type MatchPatient = Pick<PatientDoc, (typeof MATCH_FIELDS)[number]>;

/** A match as the worker reports it; the page adds the whole existing patient. */
export interface FoundMatch {
  importedIndex: number;
  existingPatientId: string;
  confidence: number;
  confidenceLevel: ConfidenceLevel;
  scores: { phone: number; name: number; fatherName: number };
  conflicts: DuplicateConflict[];
}

/** Candidates taken from one bucket at most: a very common name must not make a row cost thousands. */
export const BUCKET_CAP = 32;
const PROGRESS_EVERY = 500;

function text(value: unknown): string {
  return value === undefined || value === null ? '' : String(value);
}

function nameParts(folded: string): string[] {
  return folded.split(/\s+/).filter((p) => p !== '');
}

/** The key of a name by its first and family parts ('' for a one-part name). */
function firstFamilyKey(folded: string): string {
  const parts = nameParts(folded);
  return parts.length < 2 ? '' : `${parts[0]}\u0000${parts[parts.length - 1]}`;
}

function push(map: Map<string, MatchPatient[]>, key: string, patient: MatchPatient): void {
  if (key === '') return;
  const list = map.get(key);
  if (!list) map.set(key, [patient]);
  else if (list.length < BUCKET_CAP) list.push(patient);
}

export class MatchIndex {
  private readonly byFileNumber = new Map<string, MatchPatient>();
  private readonly byPhone = new Map<string, MatchPatient[]>();
  private readonly byPhoneTail = new Map<string, MatchPatient[]>();
  private readonly byName = new Map<string, MatchPatient[]>();
  private readonly byFirstFamily = new Map<string, MatchPatient[]>();
  size = 0;

  add(patients: readonly MatchPatient[]): void {
    for (const p of patients) {
      this.size++;
      const fileNumber = text(p.clinicFileNumber).trim();
      if (fileNumber !== '') this.byFileNumber.set(fileNumber, p);
      const phone = normalizePhone(text(p.phone));
      push(this.byPhone, phone, p);
      if (phone.length >= 7) push(this.byPhoneTail, phone.slice(-7), p);
      const name = normalizeArabic(text(p.fullName));
      push(this.byName, name, p);
      push(this.byFirstFamily, firstFamilyKey(name), p);
    }
  }

  /** The best match of each row that has one, in row order; onProgress(done, total) every few hundred rows. */
  match(rows: readonly (ImportedRow | null | undefined)[], mapping: FieldMapping, onProgress?: (done: number, total: number) => void): FoundMatch[] {
    const out: FoundMatch[] = [];
    const seen = new Set<string>();
    rows.forEach((row, index) => {
      if ((index + 1) % PROGRESS_EVERY === 0) onProgress?.(index + 1, rows.length);
      if (!row) return;
      const fileNumber = mapping.clinicFileNumber === undefined ? '' : text(row[mapping.clinicFileNumber]).trim();
      const byFile = fileNumber !== '' ? this.byFileNumber.get(fileNumber) : undefined;
      if (byFile) {
        const scored = scoreCandidate(row, index, byFile as PatientDoc, mapping);
        out.push({ importedIndex: index, existingPatientId: byFile.id, confidence: 1, confidenceLevel: 'high', scores: { phone: 1, name: 1, fatherName: 1 }, conflicts: scored?.conflicts ?? [] });
        return;
      }
      const phone = normalizePhone(text(mapping.phone === undefined ? '' : row[mapping.phone]));
      const name = normalizeArabic(text(row[mapping.fullName]));
      // Nearest first: the same phone, the same name, then the same first and family names. A
      // bucket that gave a match of high confidence ends the search (as the phone bucket does in
      // the matcher's own search).
      const buckets = [
        this.byPhone.get(phone),
        phone.length >= 7 ? this.byPhoneTail.get(phone.slice(-7)) : undefined,
        this.byName.get(name),
        this.byFirstFamily.get(firstFamilyKey(name)),
      ];
      seen.clear();
      let best: FoundMatch | null = null;
      for (const bucket of buckets) {
        if (best && best.confidence >= PHONE_BUCKET_ACCEPT && best.confidenceLevel === 'high') break;
        if (!bucket) continue;
        for (const patient of bucket) {
          if (seen.has(patient.id)) continue;
          seen.add(patient.id);
          const m = scoreCandidate(row, index, patient as PatientDoc, mapping);
          if (m && (!best || m.confidence > best.confidence)) {
            best = { importedIndex: index, existingPatientId: m.existingPatientId, confidence: m.confidence, confidenceLevel: m.confidenceLevel, scores: m.scores, conflicts: m.conflicts };
          }
        }
      }
      if (best) out.push(best);
    });
    onProgress?.(rows.length, rows.length);
    return out;
  }
}
