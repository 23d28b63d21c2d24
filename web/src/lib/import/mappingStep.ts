/**
 * What the wizard's mapping step shows and keeps: the preview of each detected transform from the
 * file's first row, the list of transforms with the ones the user dismissed (a dismissed transform
 * is not applied; the last one dismissed can be undone for a few seconds, the others reapplied),
 * the headers an active transform consumes, the first rows as they will be read, and the date
 * columns worth a word before validation (a date left unmapped, which makes every row fail while
 * nothing gives the year of birth, or full dates in the year-of-birth column, whose years are
 * taken). Pure logic; the screen is MappingStep.
 */

import { cellText, integerPartDigits, phoneDigits, type ColumnMapping, type ImportTransform, type PatientTargetField } from './mapping';
import { parseImportDateText } from './dates';
import { ownEntries, type SourceRow } from './safeRecord';

export const PREVIEW_ROW_COUNT = 5;
/** Rows of the source kept for the preview and the date hints. */
export const SAMPLE_ROW_COUNT = 20;
export const PREVIEW_BLOCK_LINES = 6;
export const DISMISS_UNDO_MS = 5000;
const DATE_SAMPLE_COUNT = 3;

export type TransformPreview =
  | { type: 'concat'; sources: string[]; sample: { values: string[]; result: string } | null }
  | { type: 'ageToYear'; source: string; sample: { age: number; year: number } | null }
  | { type: 'phonePriority'; sources: { header: string; rank: number }[]; extraPhones: string[] };

function trimmedCell(row: SourceRow | undefined, header: string): string {
  return row ? (cellText(row[header]) ?? '').trim() : '';
}

/** A transform's preview from the first source row (no sample where the row gives nothing to show). */
export function transformPreview(transform: ImportTransform, firstRow: SourceRow | undefined, currentYear: number): TransformPreview {
  switch (transform.type) {
    case 'concat': {
      const values = transform.sources.map((s) => trimmedCell(firstRow, s));
      const result = values.filter((v) => v !== '').join(transform.separator);
      return { type: 'concat', sources: transform.sources, sample: values[0] ? { values, result } : null };
    }
    case 'ageToYear': {
      const digits = integerPartDigits(trimmedCell(firstRow, transform.source));
      const age = digits === '' ? 0 : parseInt(digits, 10);
      return { type: 'ageToYear', source: transform.source, sample: age > 0 ? { age, year: currentYear - age } : null };
    }
    case 'phonePriority': {
      const phones = transform.sources.map((s) => trimmedCell(firstRow, s)).filter((p) => p !== '').map(phoneDigits).filter((p) => p !== '');
      return { type: 'phonePriority', sources: transform.sources.map((header, i) => ({ header, rank: i + 1 })), extraPhones: phones.slice(1) };
    }
  }
}

/** The headers that active transforms read, each with the kind of transform that reads it. */
export function consumedHeaders(transforms: readonly ImportTransform[]): Map<string, ImportTransform['type']> {
  const out = new Map<string, ImportTransform['type']>();
  for (const t of transforms) {
    for (const header of t.type === 'ageToYear' ? [t.source] : t.sources) if (!out.has(header)) out.set(header, t.type);
  }
  return out;
}

// ---- The list of detected transforms and the ones dismissed ----

export interface TransformListState {
  /** As detected from the headers, in their order. */
  detected: ImportTransform[];
  /** Positions in detected that the user dismissed. */
  dismissed: number[];
  /** The position whose undo notice is showing, if any. */
  notice: number | null;
}

export function transformList(detected: ImportTransform[]): TransformListState {
  return { detected, dismissed: [], notice: null };
}

export function activeTransforms(state: TransformListState): ImportTransform[] {
  return state.detected.filter((_, i) => !state.dismissed.includes(i));
}

/** Dismissed transforms listed under their section: every one except the one whose notice still shows. */
export function dismissedSection(state: TransformListState): number[] {
  return state.dismissed.filter((i) => i !== state.notice).sort((a, b) => a - b);
}

export function dismissTransform(state: TransformListState, position: number): TransformListState {
  if (state.dismissed.includes(position) || !state.detected[position]) return state;
  return { ...state, dismissed: [...state.dismissed, position], notice: position };
}

/** The undo of the notice: the transform goes back to its place in the active list. */
export function undoDismiss(state: TransformListState): TransformListState {
  if (state.notice === null) return state;
  const back = state.notice;
  return { ...state, dismissed: state.dismissed.filter((i) => i !== back), notice: null };
}

export function closeDismissNotice(state: TransformListState): TransformListState {
  return state.notice === null ? state : { ...state, notice: null };
}

export function reapplyTransform(state: TransformListState, position: number): TransformListState {
  return { ...state, dismissed: state.dismissed.filter((i) => i !== position), notice: state.notice === position ? null : state.notice };
}

/** A transform made active again takes its headers back: their own mapping would read them twice. */
export function releaseConsumed(mapping: ColumnMapping, transform: ImportTransform): ColumnMapping {
  const out: ColumnMapping = { ...mapping };
  for (const header of consumedHeaders([transform]).keys()) if (header in out) out[header] = null;
  return out;
}

// ---- The first rows as the mapping reads them ----

export interface PreviewRow {
  number: number;
  fields: { header: string; value: string }[];
  /** Notes and address, shown below as blocks of at most six lines. */
  blocks: { header: string; lines: string[]; more: boolean }[];
}

const BLOCK_FIELDS: ReadonlySet<PatientTargetField> = new Set(['notes', 'address']);

export function previewRows(rows: readonly SourceRow[], mapping: ColumnMapping, transforms: readonly ImportTransform[]): PreviewRow[] {
  const consumed = consumedHeaders(transforms);
  const mapped = ownEntries(mapping).filter((e): e is [string, PatientTargetField] => e[1] !== null && !consumed.has(e[0]));
  return rows.slice(0, PREVIEW_ROW_COUNT).map((row, i) => {
    const fields: PreviewRow['fields'] = [];
    const blocks: PreviewRow['blocks'] = [];
    for (const [header, field] of mapped) {
      const value = cellText(row[header]) ?? '';
      if (BLOCK_FIELDS.has(field)) {
        const lines = value.split(/\r?\n/);
        if (value.trim() !== '') blocks.push({ header, lines: lines.slice(0, PREVIEW_BLOCK_LINES), more: lines.length > PREVIEW_BLOCK_LINES });
      } else fields.push({ header, value });
    }
    return { number: i + 1, fields, blocks };
  });
}

// ---- Date columns named before validation ----

/** A date column left out of the mapping, or mapped to the year of birth (its year is taken from each date). */
export type DateHintKind = 'unmapped' | 'yearFromDate';

export interface DateColumnHint {
  header: string;
  kind: DateHintKind;
  samples: string[];
  /** Nothing gives the year of birth: every row would fail without it. */
  noYearSource: boolean;
}

/** A column holds dates when most of its filled sample cells read as full dates (the import's own date reader). */
function dateSamples(rows: readonly SourceRow[], header: string): string[] | null {
  const filled = rows.map((r) => (cellText(r[header]) ?? '').trim()).filter((v) => v !== '');
  if (filled.length === 0) return null;
  const dates = filled.filter((v) => parseImportDateText(v) !== null);
  if (dates.length * 2 <= filled.length) return null;
  return [...new Set(dates)].slice(0, DATE_SAMPLE_COUNT);
}

export function dateColumnHints(
  headers: readonly string[],
  sampleRows: readonly SourceRow[],
  mapping: ColumnMapping,
  transforms: readonly ImportTransform[],
): DateColumnHint[] {
  const consumed = consumedHeaders(transforms);
  const noYearSource = !headers.some((h) => mapping[h] === 'yearOfBirth') && !transforms.some((t) => t.type === 'ageToYear');
  const hints: DateColumnHint[] = [];
  for (const header of headers) {
    if (consumed.has(header)) continue;
    const target = mapping[header] ?? null;
    if (target !== null && target !== 'yearOfBirth') continue;
    const samples = dateSamples(sampleRows, header);
    if (!samples) continue;
    hints.push({ header, kind: target === 'yearOfBirth' ? 'yearFromDate' : 'unmapped', samples, noYearSource });
  }
  return hints;
}
