/**
 * Source rows of a re-import seen through the first import's pipeline: mapped with the profile's
 * mapping and transforms, normalised, validated, and tied to the patients made from them by the
 * blind-index key of the normalised row (the same key the stored patient carries).
 */

import type { RxCollection } from 'rxdb';
import type { PatientDoc } from '../../../db';
import { computeDedupKeyHash, findCandidatesByHash } from '../../dedup';
import { applyMapping, type ColumnMapping, type ImportTransform, type MappedRow } from '../mapping';
import { normalizeImportRow, toValidatedPatient, validateRow, type RowError, type ValidatedPatient } from '../rows';
import type { TextRow } from './snapshot';
import { yieldToEventLoop } from '../slices';

export type PipelineOutcome =
  | { kind: 'valid'; patient: ValidatedPatient; mapped: MappedRow }
  | { kind: 'invalid'; errors: RowError[]; mapped: MappedRow }
  | { kind: 'dropped' };

/** One source row through mapping, transforms, normalisation and validation. */
export function runRowPipeline(
  row: TextRow,
  mapping: ColumnMapping,
  transforms: readonly ImportTransform[],
  rowNumber: number,
  currentYear: number = new Date().getFullYear(),
): PipelineOutcome {
  const [mappedRow] = applyMapping([row], mapping, transforms, currentYear);
  if (!mappedRow) return { kind: 'dropped' };
  const mapped = normalizeImportRow(mappedRow);
  const errors = validateRow(mapped, rowNumber, currentYear);
  if (errors.length > 0) return { kind: 'invalid', errors, mapped };
  return { kind: 'valid', patient: toValidatedPatient(mapped, currentYear), mapped };
}

/** The blind-index key of a validated patient (the empty text without a key). */
export async function patientHash(key: CryptoKey | null, p: Pick<ValidatedPatient, 'phone' | 'fullName' | 'fatherName' | 'yearOfBirth'>): Promise<string> {
  if (!key) return '';
  return computeDedupKeyHash(key, { phone: p.phone, fullName: p.fullName, fatherName: p.fatherName, yearOfBirth: p.yearOfBirth || undefined });
}

const HASH_BATCH = 500;

/** `patientHash` of many patients, a batch at a time with each batch's keys computed together. */
export async function patientHashes(key: CryptoKey | null, patients: readonly Parameters<typeof patientHash>[1][]): Promise<string[]> {
  if (!key) return patients.map(() => '');
  const out: string[] = [];
  for (let from = 0; from < patients.length; from += HASH_BATCH) {
    out.push(...(await Promise.all(patients.slice(from, from + HASH_BATCH).map((p) => patientHash(key, p)))));
    // The engine settles a batch's hashes without giving the page back: the next batch waits a task.
    await yieldToEventLoop();
  }
  return out;
}

/**
 * The id of the local patient made from each source row, found by the blind-index key of the
 * row's normalised, validated form; where none is found (no key held, or the row was corrected
 * before it was imported), the id already known for that row, else the empty text.
 */
export async function sourceRowPatientIds(
  patients: RxCollection<PatientDoc>,
  key: CryptoKey | null,
  rows: readonly TextRow[],
  mapping: ColumnMapping,
  transforms: readonly ImportTransform[],
  known: readonly string[] = [],
): Promise<string[]> {
  if (!key) return rows.map((_, i) => known[i] ?? '');
  const year = new Date().getFullYear();
  const hashes = await Promise.all(
    rows.map((row, i) => {
      const outcome = runRowPipeline(row, mapping, transforms, i + 1, year);
      if (outcome.kind === 'dropped') return '';
      const patient = outcome.kind === 'valid' ? outcome.patient : toValidatedPatient(outcome.mapped, year);
      return patientHash(key, patient);
    }),
  );
  const found = await findCandidatesByHash(patients, hashes);
  return hashes.map((h, i) => (h !== '' && found.get(h)) || known[i] || '');
}
