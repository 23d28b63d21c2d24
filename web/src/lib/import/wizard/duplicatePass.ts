/**
 * The duplicate pass of the validation step: the search index proposes candidates for each valid
 * row (by name and the phone's last four digits), the candidates are read from the live patients,
 * and the fuzzy matcher scores every row against them.
 */

import type { RxCollection } from 'rxdb';
import { findLive, type PatientDoc } from '../../../db';
import { runImportFuzzyPass, type DuplicateMatch } from '../../dedup';
import { errorMessage, logInfo } from '../../log';
import type { DedupCandidateRow } from '../../search/protocol';
import type { ValidatedPatient } from '../rows';

export type CandidateSource = (rows: DedupCandidateRow[]) => Promise<string[][]>;

const ID_BATCH = 500;

export async function runDuplicatePass(valid: readonly ValidatedPatient[], candidates: CandidateSource, patients: RxCollection<PatientDoc>): Promise<DuplicateMatch[]> {
  try {
    if (valid.length === 0) return [];
    const queries = valid.map((p) => ({ nameQuery: p.fullName, phoneLastFour: p.phone.slice(-4), clinicFileNumber: p.clinicFileNumber }));
    const lists = await candidates(queries);
    const ids = [...new Set(lists.flat())];
    const docs: PatientDoc[] = [];
    for (let i = 0; i < ids.length; i += ID_BATCH) {
      const found = await findLive(patients, { selector: { id: { $in: ids.slice(i, i + ID_BATCH) } } }).exec();
      docs.push(...found.map((d) => d.toJSON() as PatientDoc));
    }
    // The clinic file number, when the file has one, is the first rule; the gender counts against a match.
    const rows = valid.map((p) => ({ fullName: p.fullName, fatherName: p.fatherName, phone: p.phone, yearOfBirth: p.yearOfBirth ? String(p.yearOfBirth) : '', clinicFileNumber: p.clinicFileNumber, gender: p.gender ?? '' }));
    const matches = runImportFuzzyPass(rows, docs, { fullName: 'fullName', fatherName: 'fatherName', phone: 'phone', yearOfBirth: 'yearOfBirth', clinicFileNumber: 'clinicFileNumber' });
    logInfo({ context: 'useImportWorker', action: 'fuzzy-pass-complete', rowCount: valid.length, candidateCount: docs.length, matchCount: matches.length });
    return matches;
  } catch (err) {
    logInfo({ context: 'useImportWorker', action: 'fuzzy-pass-error', error: errorMessage(err) });
    return [];
  }
}
