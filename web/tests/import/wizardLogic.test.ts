// The wizard's pure decisions: the error groups and bulk fixers of the validation step, the edit of
// one row, the numbering of valid rows, and the duplicate review's defaults and batch actions.
import { describe, expect, it } from 'vitest';
import type { DuplicateMatch } from '../../src/lib/dedup';
import { normalizeImportRow, validateRow, type InvalidRow } from '../../src/lib/import/rows';
import { plannedWrites, applyBatch, chooseAction, chooseField, decisionTotals, defaultDecisions } from '../../src/lib/import/wizard/duplicateDecisions';
import { applyBulkFix, errorGroups, fixRow, type BulkFix } from '../../src/lib/import/wizard/validationFixes';
import { numberValidRows } from '../../src/components/import/useImportWizard';

const YEAR = 2026;

function invalid(row: number, data: Record<string, string>): InvalidRow {
  const mapped = normalizeImportRow(data);
  return { row, data: mapped, errors: validateRow(mapped, row, YEAR) };
}

const rows = [
  invalid(1, { fullName: 'أحمد', phone: '44123456', yearOfBirth: '1980' }),
  invalid(2, { fullName: 'سمير', phone: '12345', yearOfBirth: '1980' }),
  invalid(3, { fullName: '', fatherName: 'علي', yearOfBirth: '1990' }),
  invalid(4, { fullName: 'هدى', yearOfBirth: '3000' }),
  invalid(5, { fullName: 'لينا', yearOfBirth: 'غير معروف' }),
];

describe('validation fixes', () => {
  it('groups the errors of the rows not skipped by field and message', () => {
    expect(errorGroups(rows, new Set([2]))).toEqual([
      { field: 'phone', messageKey: 'import.error.invalidPhone', count: 1 },
      { field: 'fullName', messageKey: 'import.error.nameRequired', count: 1 },
      { field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange', count: 1 },
      { field: 'yearOfBirth', messageKey: 'import.error.missingYearOfBirth', count: 1 },
    ]);
  });

  const phone = { field: 'phone', messageKey: 'import.error.invalidPhone' };
  it.each<[string, BulkFix, string[], number, number]>([
    ['09 in front', { kind: 'addPrefix09' }, ['0944123456', '0912345'], 2, 0],
    ['+963 in front', { kind: 'addPrefix963' }, [], 0, 2],
    ['a cleared phone', { kind: 'clearPhone' }, ['', ''], 2, 0],
  ])('fixes phones with %s', (_name, fix, phones, fixed, remaining) => {
    const outcome = applyBulkFix(rows, new Set(), phone, fix, YEAR);
    expect(outcome.valid.map((p) => p.phone)).toEqual(phones);
    expect([outcome.fixed, outcome.remaining]).toEqual([fixed, remaining]);
    expect(outcome.invalid.length).toBe(rows.length - fixed);
  });

  it('clamps years, types a name for all, and leaves skipped rows alone', () => {
    const clamped = applyBulkFix(rows, new Set(), { field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange' }, { kind: 'clampYear' }, YEAR);
    expect(clamped.valid.map((p) => p.yearOfBirth)).toEqual([YEAR]);
    const named = applyBulkFix(rows, new Set(), { field: 'fullName', messageKey: 'import.error.nameRequired' }, { kind: 'setValue', value: 'مجهول' }, YEAR);
    expect(named.valid.map((p) => [p.fullName, p.fatherName])).toEqual([['مجهول', 'علي']]);
    const none = applyBulkFix(rows, new Set([3]), { field: 'fullName', messageKey: 'import.error.nameRequired' }, { kind: 'setValue', value: 'x' }, YEAR);
    expect([none.fixed, none.invalid.length]).toEqual([0, rows.length]);
  });

  it('validates an edited row again', () => {
    expect(fixRow(rows[4], { yearOfBirth: '١٩٩٠' }, YEAR)).toMatchObject({ valid: { fullName: 'لينا', yearOfBirth: 1990 } });
    const still = fixRow(rows[1], { phone: '999' }, YEAR);
    expect('invalid' in still && still.invalid.errors.map((e) => e.messageKey)).toEqual(['import.error.invalidPhone']);
  });

  it('numbers the valid rows around the invalid ones', () => {
    const p = rows.map(() => ({}) as never);
    expect(numberValidRows(p.slice(0, 3), [rows[0], rows[2]]).map((v) => v.row)).toEqual([2, 4, 5]);
  });
});

function match(index: number, confidence: number, level: DuplicateMatch['confidenceLevel'], conflicts: string[] = []): DuplicateMatch {
  return {
    importedIndex: index,
    importedRecord: {},
    existingPatientId: `p${index}`,
    existingPatient: { id: `p${index}` } as never,
    confidence,
    confidenceLevel: level,
    scores: { phone: 0, name: 0, fatherName: 0 },
    conflicts: conflicts.map((field) => ({ field: field as 'phone', importedValue: 'a', existingValue: 'b' })),
  };
}

describe('duplicate decisions', () => {
  const matches = [match(0, 0.95, 'high', ['phone']), match(1, 0.7, 'medium'), match(2, 0.56, 'low'), match(3, 0.82, 'high')];

  it('merges high confidence with every conflict kept as it is and imports the rest as new patients', () => {
    const d = defaultDecisions(matches);
    expect(d.get(0)).toEqual({ importedIndex: 0, existingPatientId: 'p0', action: 'merge', mergedFields: { phone: 'existing' } });
    expect([d.get(1)?.action, d.get(2)?.action, d.get(3)?.action]).toEqual(['new', 'new', 'merge']);
    expect(decisionTotals(d.values())).toEqual({ merged: 2, skipped: 0, replaced: 0, kept: 0, asNew: 2 });
    // Ten valid rows, four matched: eight new patients (six unmatched, two as new), two updated.
    expect(plannedWrites(10, d.values())).toEqual({ newPatients: 8, updated: 2, notImported: 0 });
    // A choice made before the rows were checked again stays.
    const kept = defaultDecisions(matches, new Map([[1, chooseAction(matches[1], 'skip')]]));
    expect(kept.get(1)?.action).toBe('skip');
  });

  it('keeps an earlier field choice when merge is chosen again', () => {
    const chosen = chooseField(defaultDecisions(matches).get(0)!, 'phone', 'imported');
    expect(chooseAction(matches[0], 'merge', chosen).mergedFields).toEqual({ phone: 'imported' });
    expect(chooseAction(matches[0], 'replace', chosen)).toEqual({ importedIndex: 0, existingPatientId: 'p0', action: 'replace' });
  });

  it('applies a batch action to the selected matches only: select all then skip leaves none on merge', () => {
    const start = defaultDecisions(matches);
    const all = new Set(matches.map((m) => m.importedIndex));
    expect([...applyBatch(matches, start, all, 'skipAll').values()].map((d) => d.action)).toEqual(['skip', 'skip', 'skip', 'skip']);
    expect([...applyBatch(matches, start, new Set([0]), 'newAll').values()].map((d) => d.action)).toEqual(['new', 'new', 'new', 'merge']);
    const merged = applyBatch(matches, new Map([[1, chooseAction(matches[1], 'replace')]]), new Set([0, 1]), 'mergeHighConfidence');
    expect([...merged.keys()].sort()).toEqual([0, 1]);
    expect(merged.get(1)?.action).toBe('replace');
  });
});
