/**
 * The fuzzy duplicate matcher of the import: scores an imported row against existing patients by
 * name similarity, phone, father's name, year of birth and gender, classifies each match as high,
 * medium or low confidence, and finds each row's best match through a file-number lookup, a phone
 * bucket and a fuzzy name index.
 */

import MiniSearch from 'minisearch';
import type { PatientDoc } from '../../db';
import { logInfo } from '../log';
import { normalizeArabic, normalizePhone, toAsciiDigits } from '../normalize';

export const MIN_NAME_SIMILARITY = 0.5;
export const NAME_SEARCH_FUZZY = 0.5;
export const PHONE_BUCKET_ACCEPT = 0.8;
export const YEAR_REJECT_DIFFERENCE = 10;
export const YEAR_PENALTY_DIFFERENCE = 2;
export const FATHER_PENALTY_BELOW = 0.4;
export const FATHER_DOUBT_BELOW = 0.8;
export const CONFIDENCE_FLOORS = { high: 0.8, medium: 0.6, low: 0.55 } as const;
const MIN_KNOWN_YEAR = 1850;

export type ConfidenceLevel = keyof typeof CONFIDENCE_FLOORS;

export interface FieldMapping {
  fullName: string;
  fatherName?: string;
  phone?: string;
  yearOfBirth?: string;
  clinicFileNumber?: string;
}

export type ImportedRow = Record<string, unknown>;

export interface DuplicateConflict {
  field: 'fullName' | 'fatherName' | 'phone';
  importedValue: string;
  existingValue: string;
}

export interface DuplicateMatch {
  importedIndex: number;
  importedRecord: ImportedRow;
  existingPatientId: string;
  existingPatient: PatientDoc;
  confidence: number;
  confidenceLevel: ConfidenceLevel;
  scores: { phone: number; name: number; fatherName: number };
  conflicts: DuplicateConflict[];
}

export interface MatcherResult {
  duplicates: DuplicateMatch[];
  uniqueRecords: number[];
  highCount: number;
  mediumCount: number;
  lowCount: number;
}

/** Edit distance (insert, delete, substitute, each 1) over UTF-16 code units. */
export function levenshteinDistance(a: string, b: string): number {
  if (a === b) return 0;
  if (a.length === 0) return b.length;
  if (b.length === 0) return a.length;
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  let current = new Array<number>(b.length + 1);
  for (let i = 1; i <= a.length; i++) {
    current[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const cost = a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1;
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost);
    }
    [previous, current] = [current, previous];
  }
  return previous[b.length];
}

export function stringSimilarity(a: string, b: string): number {
  if (a === '' || b === '') return 0;
  if (a === b) return 1;
  return 1 - levenshteinDistance(a, b) / Math.max(a.length, b.length);
}

export function nameSimilarity(a: string, b: string): number {
  if (a === '' || b === '') return 0;
  const na = normalizeArabic(a);
  const nb = normalizeArabic(b);
  if (na === '' || nb === '') return 0;
  return stringSimilarity(na, nb);
}

export function phoneSimilarity(a: string, b: string): number {
  if (a === '' || b === '') return 0;
  const pa = normalizePhone(a);
  const pb = normalizePhone(b);
  if (pa === '' || pb === '') return 0;
  if (pa === pb) return 1;
  if (pa.length >= 7 && pb.length >= 7 && pa.slice(-7) === pb.slice(-7)) return 0.5;
  return 0;
}

/** Weights of phone, name and father by what both sides have. */
export function scoreWeights(bothPhone: boolean, bothFather: boolean): { phone: number; name: number; father: number } {
  if (bothPhone && bothFather) return { phone: 0.4, name: 0.4, father: 0.2 };
  if (bothPhone) return { phone: 0.5, name: 0.5, father: 0 };
  if (bothFather) return { phone: 0, name: 0.6, father: 0.4 };
  return { phone: 0, name: 1, father: 0 };
}

export interface ClassificationFacts {
  nameScore: number;
  weightedScore: number;
  /** Both genders, when both sides have one. */
  rowGender?: string;
  patientGender?: string;
  rowYear?: number | null;
  patientYear?: number | null;
  bothFather: boolean;
  fatherScore: number;
  /** The first or the family part of the two full names differs. */
  namePartDiffers?: boolean;
  /** The two phones are the same number. */
  phoneConfirms?: boolean;
}

/** The level and confidence of a match, or null when the facts reject it. */
export function classifyDuplicate(facts: ClassificationFacts): { level: ConfidenceLevel; confidence: number } | null {
  let penalties = 0;
  let doubts = 0;
  if (facts.rowGender && facts.patientGender && facts.rowGender !== facts.patientGender) penalties += 1;
  const rowYear = facts.rowYear ?? null;
  const patientYear = facts.patientYear ?? null;
  if (rowYear !== null && rowYear >= MIN_KNOWN_YEAR && patientYear !== null && patientYear >= MIN_KNOWN_YEAR) {
    const difference = Math.abs(rowYear - patientYear);
    if (difference >= YEAR_REJECT_DIFFERENCE) return null;
    if (difference > YEAR_PENALTY_DIFFERENCE) penalties += 1;
  }
  if (facts.bothFather) {
    if (facts.fatherScore < FATHER_PENALTY_BELOW) penalties += 1;
    else if (facts.fatherScore < FATHER_DOUBT_BELOW) doubts += 1;
  }
  if (penalties >= 2) return null;
  // Another first name or another family name is another person unless the phone says otherwise:
  // such a match is never high ("محمد أحمد الحلبي" is not "محمد أحمد الخطيب").
  if (facts.namePartDiffers && !facts.phoneConfirms) doubts += 1;
  const level: ConfidenceLevel =
    penalties === 1 ? 'low' : doubts > 0 ? 'medium' : facts.nameScore >= 0.6 ? 'high' : 'medium';
  return { level, confidence: Math.max(facts.weightedScore, CONFIDENCE_FLOORS[level]) };
}

function textOf(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : String(value);
}

function mapped(row: ImportedRow, key: string | undefined): string {
  return key === undefined ? '' : textOf(row[key]);
}

/** The row's year: all ASCII digits of its value read as one integer; null without a year key or digits. */
function rowYearOf(row: ImportedRow, mapping: FieldMapping): number | null {
  if (mapping.yearOfBirth === undefined) return null;
  const digits = toAsciiDigits(textOf(row[mapping.yearOfBirth])).replace(/[^0-9]/g, '');
  return digits === '' ? null : parseInt(digits, 10);
}

function conflictsOf(row: ImportedRow, patient: PatientDoc, mapping: FieldMapping): DuplicateConflict[] {
  const conflicts: DuplicateConflict[] = [];
  for (const field of ['fullName', 'fatherName', 'phone'] as const) {
    const importedValue = mapped(row, mapping[field]);
    const existingValue = textOf(patient[field]);
    if (importedValue !== '' && existingValue !== '' && importedValue !== existingValue) {
      conflicts.push({ field, importedValue, existingValue });
    }
  }
  return conflicts;
}

/** Similarity under which two name parts count as different names (spelling variants stay above it). */
export const NAME_PART_SAME = 0.75;

/** Whether the first or the family part (the last of three or more) of two full names differs. */
export function namePartsDiffer(a: string, b: string): boolean {
  const pa = normalizeArabic(a).split(/\s+/).filter((p) => p !== '');
  const pb = normalizeArabic(b).split(/\s+/).filter((p) => p !== '');
  if (pa.length === 0 || pb.length === 0) return false;
  if (stringSimilarity(pa[0], pb[0]) < NAME_PART_SAME) return true;
  if (pa.length < 2 || pb.length < 2) return false;
  return stringSimilarity(pa[pa.length - 1], pb[pb.length - 1]) < NAME_PART_SAME;
}

/** One row against one patient: the match, or null below the name floor or when the facts reject it. */
export function scoreCandidate(row: ImportedRow, rowIndex: number, patient: PatientDoc, mapping: FieldMapping): DuplicateMatch | null {
  const rowName = mapped(row, mapping.fullName);
  const name = nameSimilarity(rowName, textOf(patient.fullName));
  if (name < MIN_NAME_SIMILARITY) return null;
  const rowPhone = mapped(row, mapping.phone);
  const rowFather = mapped(row, mapping.fatherName);
  const phone = phoneSimilarity(rowPhone, textOf(patient.phone));
  const fatherName = nameSimilarity(rowFather, textOf(patient.fatherName));
  const bothPhone = rowPhone !== '' && textOf(patient.phone) !== '';
  const bothFather = rowFather !== '' && textOf(patient.fatherName) !== '';
  const w = scoreWeights(bothPhone, bothFather);
  const classified = classifyDuplicate({
    nameScore: name,
    weightedScore: phone * w.phone + name * w.name + fatherName * w.father,
    rowGender: textOf(row.gender) || undefined,
    patientGender: textOf(patient.gender) || undefined,
    rowYear: rowYearOf(row, mapping),
    patientYear: typeof patient.yearOfBirth === 'number' ? patient.yearOfBirth : null,
    bothFather,
    fatherScore: fatherName,
    namePartDiffers: namePartsDiffer(rowName, textOf(patient.fullName)),
    phoneConfirms: phone === 1,
  });
  if (!classified) return null;
  return {
    importedIndex: rowIndex,
    importedRecord: row,
    existingPatientId: patient.id,
    existingPatient: patient,
    confidence: classified.confidence,
    confidenceLevel: classified.level,
    scores: { phone, name, fatherName },
    conflicts: conflictsOf(row, patient, mapping),
  };
}

function pushTo<K, V>(map: Map<K, V[]>, key: K, value: V) {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

function better(best: DuplicateMatch | null, candidate: DuplicateMatch | null): DuplicateMatch | null {
  if (!candidate) return best;
  return !best || candidate.confidence > best.confidence ? candidate : best;
}

function elapsed(start: number): string {
  return `${Math.round(performance.now() - start)}ms`;
}

export function detectDuplicates(
  rows: readonly (ImportedRow | null | undefined)[],
  existing: readonly PatientDoc[],
  mapping: FieldMapping,
): MatcherResult {
  const start = performance.now();
  if (existing.length === 0) {
    const uniqueRecords = rows.map((_, i) => i);
    logInfo({ context: 'Duplicate detection', imported: rows.length, existing: 0, duplicates: 0, unique: uniqueRecords.length, duration: elapsed(start) });
    return { duplicates: [], uniqueRecords, highCount: 0, mediumCount: 0, lowCount: 0 };
  }

  const byFileNumber = new Map<string, PatientDoc>();
  const byPhone = new Map<string, PatientDoc[]>();
  const byName = new Map<string, PatientDoc[]>();
  for (const patient of existing) {
    const fileNumber = textOf(patient.clinicFileNumber).trim();
    if (fileNumber !== '') byFileNumber.set(fileNumber, patient);
    const phone = normalizePhone(textOf(patient.phone));
    if (phone !== '') pushTo(byPhone, phone, patient);
    const name = normalizeArabic(textOf(patient.fullName));
    if (name !== '') pushTo(byName, name, patient);
  }
  const names = new MiniSearch<{ id: string; name: string }>({
    fields: ['name'],
    storeFields: [],
    processTerm: (term) => normalizeArabic(term) || null,
  });
  names.addAll([...byName.keys()].map((name) => ({ id: name, name })));

  const duplicates: DuplicateMatch[] = [];
  const uniqueRecords: number[] = [];
  rows.forEach((row, index) => {
    if (!row) return;
    const rowName = mapped(row, mapping.fullName);
    const rowPhone = normalizePhone(mapped(row, mapping.phone));
    const fileNumber = mapping.clinicFileNumber === undefined ? '' : mapped(row, mapping.clinicFileNumber).trim();

    const byFile = fileNumber !== '' ? byFileNumber.get(fileNumber) : undefined;
    if (byFile) {
      duplicates.push({
        importedIndex: index,
        importedRecord: row,
        existingPatientId: byFile.id,
        existingPatient: byFile,
        confidence: 1,
        confidenceLevel: 'high',
        scores: { phone: 1, name: 1, fatherName: 1 },
        conflicts: conflictsOf(row, byFile, mapping),
      });
      return;
    }

    let best: DuplicateMatch | null = null;
    const bucket = rowPhone !== '' ? byPhone.get(rowPhone) : undefined;
    if (bucket) {
      for (const patient of bucket) best = better(best, scoreCandidate(row, index, patient, mapping));
      if (best && best.confidence >= PHONE_BUCKET_ACCEPT) {
        duplicates.push(best);
        return;
      }
    }
    const foldedName = normalizeArabic(rowName);
    if (foldedName !== '') {
      const hits = names.search(foldedName, { fuzzy: NAME_SEARCH_FUZZY, prefix: false, combineWith: 'OR' });
      for (const hit of hits) {
        for (const patient of byName.get(String(hit.id)) ?? []) best = better(best, scoreCandidate(row, index, patient, mapping));
      }
    }
    if (best) duplicates.push(best);
    else uniqueRecords.push(index);
  });

  const count = (level: ConfidenceLevel) => duplicates.filter((d) => d.confidenceLevel === level).length;
  const result = { duplicates, uniqueRecords, highCount: count('high'), mediumCount: count('medium'), lowCount: count('low') };
  logInfo({
    context: 'Duplicate detection',
    imported: rows.length,
    existing: existing.length,
    duplicates: duplicates.length,
    unique: uniqueRecords.length,
    phoneIndexSize: byPhone.size,
    searcherCandidates: byName.size,
    duration: elapsed(start),
  });
  return result;
}

export function runImportFuzzyPass(
  rows: readonly (ImportedRow | null | undefined)[],
  candidates: readonly PatientDoc[],
  mapping: FieldMapping,
): DuplicateMatch[] {
  const { duplicates } = detectDuplicates(rows, candidates, mapping);
  logInfo({ context: 'import-dedup', action: 'runImportFuzzyPass', rowCount: rows.length, candidateCount: candidates.length, duplicateCount: duplicates.length });
  return duplicates;
}
