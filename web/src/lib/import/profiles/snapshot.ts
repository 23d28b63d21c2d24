/**
 * What a re-import compares: the snapshot of the source rows last imported (each with the id of the
 * patient made from it and its identity key), and the change set between that snapshot and the
 * rows of a new export of the same source (new, changed and deleted records).
 *
 * The snapshot's JSON form is stored in import profiles, so it stays readable as written: patients
 * {morvidId, sourceKey, fieldValues} and visits (always written empty here).
 */

import { logInfo } from '../../log';
import { normalizeArabic, toAsciiDigits } from '../../normalize';
import type { VisitColumnMapping } from '../accessTables';
import type { ColumnMapping, PatientTargetField } from '../mapping';
import { parseVisitDate } from '../pendingVisits';
import { ownEntries, safeRecord, type SourceRow } from '../safeRecord';

/** A source row with every cell as text, keyed by its source column. */
export type TextRow = Record<string, string>;

export interface PatientSourceKey {
  fullName: string;
  fatherName: string;
  yearOfBirth: number;
  sourceId?: string;
}

export interface VisitSourceKey {
  sourcePatientId: string;
  visitDate: number;
  diagnosis?: string;
}

export interface SnapshotPatient {
  morvidId: string;
  sourceKey: PatientSourceKey;
  fieldValues: TextRow;
}

export interface SnapshotVisit {
  morvidId: string;
  sourceKey: VisitSourceKey;
  patientId: string;
  fieldValues: TextRow;
}

export interface ImportSnapshot {
  patients: SnapshotPatient[];
  visits: SnapshotVisit[];
}

export interface FieldDiff {
  field: string;
  importedValue: string;
  existingValue: string;
}

export interface ChangedRecord {
  morvidId: string;
  sourceRecord: TextRow;
  diffs: FieldDiff[];
}

export interface DeletedRecord<K> {
  morvidId: string;
  sourceKey: K;
}

export interface ImportChangeSet {
  /** New rows; the last `ambiguousCount` of them share their key with others and are not selected at first. */
  newPatients: TextRow[];
  ambiguousCount: number;
  changedPatients: ChangedRecord[];
  deletedPatients: DeletedRecord<PatientSourceKey>[];
  newVisits: TextRow[];
  changedVisits: ChangedRecord[];
  deletedVisits: DeletedRecord<VisitSourceKey>[];
  summary: { newCount: number; changedCount: number; deletedCount: number };
}

function cellText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? '' : value.toISOString().slice(0, 10);
  return String(value);
}

/** Every cell of a source row as text (null-prototype, so no header becomes a member of Object). */
export function toTextRow(row: SourceRow): TextRow {
  const out = safeRecord<string>();
  for (const [key, value] of ownEntries(row)) out[key] = cellText(value);
  return out;
}

/** The source column mapped to a field, or undefined. */
export function columnOf(mapping: ColumnMapping, field: PatientTargetField): string | undefined {
  return ownEntries(mapping).find(([, target]) => target === field)?.[0];
}

function cellOf(row: TextRow, column: string | undefined): string {
  return column === undefined ? '' : (row[column] ?? '');
}

function integerOf(text: string): number {
  const n = parseInt(toAsciiDigits(text).trim(), 10);
  return Number.isFinite(n) ? n : 0;
}

export function patientSourceKey(row: TextRow, mapping: ColumnMapping): PatientSourceKey {
  const key: PatientSourceKey = {
    fullName: normalizeArabic(cellOf(row, columnOf(mapping, 'fullName'))),
    fatherName: normalizeArabic(cellOf(row, columnOf(mapping, 'fatherName'))),
    yearOfBirth: integerOf(cellOf(row, columnOf(mapping, 'yearOfBirth'))),
  };
  const sourceId = cellOf(row, columnOf(mapping, 'nationalId')).trim();
  if (sourceId !== '') key.sourceId = sourceId;
  return key;
}

export function visitSourceKey(row: TextRow, mappings: readonly VisitColumnMapping[]): VisitSourceKey {
  const column = (field: VisitColumnMapping['targetField']) => mappings.find((m) => m.targetField === field)?.sourceColumn;
  const key: VisitSourceKey = {
    sourcePatientId: cellOf(row, column('sourcePatientId')).trim(),
    visitDate: parseVisitDate(cellOf(row, column('visitDate'))) ?? 0,
  };
  const diagnosis = normalizeArabic(cellOf(row, column('diagnosis')));
  if (diagnosis !== '') key.diagnosis = diagnosis;
  return key;
}

/** The key's defined entries, sorted by name, as "name=value" joined by U+0000. */
export function sourceKeyText(key: PatientSourceKey | VisitSourceKey | Record<string, unknown>): string {
  return Object.entries(key)
    .filter(([, value]) => value !== undefined)
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([name, value]) => `${name}=${String(value)}`)
    .join('\u0000');
}

export function buildImportSnapshot(rows: readonly TextRow[], patientIds: readonly string[], mapping: ColumnMapping): ImportSnapshot {
  return {
    patients: rows.map((row, i) => ({ morvidId: patientIds[i] ?? '', sourceKey: patientSourceKey(row, mapping), fieldValues: { ...row } })),
    visits: [],
  };
}

/** A stored snapshot, or null when the text is not one (an unreadable snapshot is treated as none). */
export function parseImportSnapshot(text: string | null | undefined): ImportSnapshot | null {
  if (!text) return null;
  try {
    const parsed = JSON.parse(text) as Partial<ImportSnapshot>;
    if (!parsed || !Array.isArray(parsed.patients)) return null;
    return { patients: parsed.patients, visits: Array.isArray(parsed.visits) ? parsed.visits : [] };
  } catch {
    return null;
  }
}

interface Entry {
  morvidId: string;
  fieldValues: TextRow;
}

function diffsOf(row: TextRow, entry: Entry): FieldDiff[] {
  const diffs: FieldDiff[] = [];
  for (const [field, importedValue] of ownEntries(row)) {
    const existingValue = entry.fieldValues[field] ?? '';
    if (importedValue !== existingValue) diffs.push({ field, importedValue, existingValue });
  }
  return diffs;
}

/**
 * Rows against snapshot entries by key. A row matches an entry only when the key is unique on both
 * sides (one entry, one row): where two people share name, father's name and year, a changed row
 * cannot be told apart from the other's, so it is never applied to a stored patient. Such a row
 * that equals one of its key's entries cell for cell is unchanged; any other is ambiguous, and none
 * of its key's entries counts as deleted.
 */
function compare<K>(
  rows: readonly TextRow[],
  entries: readonly { morvidId: string; sourceKey: K; fieldValues: TextRow }[],
  keyOf: (row: TextRow) => K,
): { added: TextRow[]; changed: ChangedRecord[]; deleted: DeletedRecord<K>[]; ambiguous: TextRow[] } {
  const index = new Map<string, (Entry & { sourceKey: K })[]>();
  for (const entry of entries) {
    const text = sourceKeyText(entry.sourceKey as Record<string, unknown>);
    const list = index.get(text);
    if (list) list.push(entry);
    else index.set(text, [entry]);
  }
  const keys = rows.map((row) => sourceKeyText(keyOf(row) as Record<string, unknown>));
  const rowsOfKey = new Map<string, number>();
  for (const text of keys) rowsOfKey.set(text, (rowsOfKey.get(text) ?? 0) + 1);
  const matched = new Set<string>();
  const added: TextRow[] = [];
  const changed: ChangedRecord[] = [];
  const ambiguous: TextRow[] = [];
  rows.forEach((row, i) => {
    const text = keys[i];
    const list = index.get(text);
    if (!list) {
      added.push(row);
      return;
    }
    matched.add(text);
    if (list.length === 1 && rowsOfKey.get(text) === 1) {
      const diffs = diffsOf(row, list[0]);
      if (diffs.length > 0) changed.push({ morvidId: list[0].morvidId, sourceRecord: row, diffs });
      return;
    }
    if (!list.some((entry) => diffsOf(row, entry).length === 0)) ambiguous.push(row);
  });
  const deleted: DeletedRecord<K>[] = [];
  for (const [text, list] of index) if (!matched.has(text)) for (const entry of list) deleted.push({ morvidId: entry.morvidId, sourceKey: entry.sourceKey });
  return { added, changed, deleted, ambiguous };
}

export function detectImportChanges(
  patientRows: readonly TextRow[],
  visitRows: readonly TextRow[],
  snapshot: ImportSnapshot,
  mapping: ColumnMapping,
  visitMappings: readonly VisitColumnMapping[],
): ImportChangeSet {
  const start = performance.now();
  const patients = compare(patientRows, snapshot.patients, (row) => patientSourceKey(row, mapping));
  const visits = compare(visitRows, snapshot.visits, (row) => visitSourceKey(row, visitMappings));
  const set: ImportChangeSet = {
    newPatients: [...patients.added, ...patients.ambiguous],
    ambiguousCount: patients.ambiguous.length,
    changedPatients: patients.changed,
    deletedPatients: patients.deleted,
    newVisits: visits.added,
    changedVisits: visits.changed,
    deletedVisits: visits.deleted,
    summary: {
      newCount: patients.added.length + patients.ambiguous.length + visits.added.length,
      changedCount: patients.changed.length + visits.changed.length,
      deletedCount: patients.deleted.length + visits.deleted.length,
    },
  };
  logInfo({
    context: 'Change detection',
    patients: { new: patients.added.length, changed: patients.changed.length, deleted: patients.deleted.length },
    visits: { new: visits.added.length, changed: visits.changed.length, deleted: visits.deleted.length },
    elapsedMs: Math.round(performance.now() - start),
  });
  return set;
}
