/**
 * The duplicate pass of the validation step: the clinic's live patients (only the fields the
 * matcher reads) are streamed to the import worker, which indexes them by exact keys and scores
 * each valid row against its own candidates (dedup/matchIndex.ts): linear in rows plus patients,
 * off the page's thread, with progress. The matched patients are then read whole for the review.
 */

import type { RxCollection } from 'rxdb';
import { findLive, type PatientDoc } from '../../../db';
import { scanLiveFields } from '../../../db/storageWalk';
import type { DuplicateMatch, FieldMapping, ImportedRow } from '../../dedup';
import { MATCH_FIELDS, type FoundMatch, type MatchPatient } from '../../dedup/matchIndex';
import { errorMessage, logInfo } from '../../log';
import type { ValidatedPatient } from '../rows';

/** Runs the search: the rows, the mapping, a reader that feeds the patients in batches, progress. */
export type DuplicateSearch = (
  rows: ImportedRow[],
  mapping: FieldMapping,
  scan: (onBatch: (patients: MatchPatient[]) => void) => Promise<void>,
  onProgress?: (done: number, total: number) => void,
) => Promise<FoundMatch[]>;

const SCAN_BATCH = 2000;
const ID_BATCH = 500;
const MAPPING: FieldMapping = { fullName: 'fullName', fatherName: 'fatherName', phone: 'phone', yearOfBirth: 'yearOfBirth', clinicFileNumber: 'clinicFileNumber' };

/** A valid row as the matcher reads it (the gender counts against a match, the file number first). */
export function matcherRow(p: ValidatedPatient): ImportedRow {
  return { fullName: p.fullName, fatherName: p.fatherName, phone: p.phone, yearOfBirth: p.yearOfBirth ? String(p.yearOfBirth) : '', clinicFileNumber: p.clinicFileNumber, gender: p.gender ?? '' };
}

export async function runDuplicatePass(
  valid: readonly ValidatedPatient[],
  search: DuplicateSearch,
  patients: RxCollection<PatientDoc>,
  onProgress?: (done: number, total: number) => void,
): Promise<DuplicateMatch[]> {
  try {
    if (valid.length === 0) return [];
    const rows = valid.map(matcherRow);
    let scanned = 0;
    const found = await search(
      rows,
      MAPPING,
      (onBatch) =>
        scanLiveFields(patients, MATCH_FIELDS, SCAN_BATCH, (batch) => {
          scanned += batch.length;
          onBatch(batch as MatchPatient[]);
        }),
      onProgress,
    );
    // The review shows the existing patients whole: read the matched ones (a few thousand at most).
    const ids = [...new Set(found.map((m) => m.existingPatientId))];
    const byId = new Map<string, PatientDoc>();
    for (let i = 0; i < ids.length; i += ID_BATCH) {
      const docs = await findLive(patients, { selector: { id: { $in: ids.slice(i, i + ID_BATCH) } } }).exec();
      for (const d of docs) byId.set(d.id, d.toJSON() as PatientDoc);
    }
    const matches: DuplicateMatch[] = [];
    for (const m of found) {
      const existingPatient = byId.get(m.existingPatientId);
      if (existingPatient) matches.push({ ...m, importedRecord: rows[m.importedIndex], existingPatient });
    }
    logInfo({ context: 'useImportWorker', action: 'fuzzy-pass-complete', rowCount: valid.length, candidateCount: scanned, matchCount: matches.length });
    return matches;
  } catch (err) {
    logInfo({ context: 'useImportWorker', action: 'fuzzy-pass-error', error: errorMessage(err) });
    return [];
  }
}
