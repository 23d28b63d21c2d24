// The import's fuzzy duplicate matcher: similarities, the classification table, scoring one row,
// and the lookups of detectDuplicates (file number, phone bucket, fuzzy name index).
import { describe, expect, it } from 'vitest';
import type { PatientDoc } from '../../src/db';
import {
  classifyDuplicate,
  detectDuplicates,
  levenshteinDistance,
  nameSimilarity,
  phoneSimilarity,
  runImportFuzzyPass,
  scoreCandidate,
  type ClassificationFacts,
  type FieldMapping,
} from '../../src/lib/dedup';

function patient(id: string, fields: Partial<PatientDoc>): PatientDoc {
  return { id, fullName: '', importSessionId: '', searchTokens: '', phoneLastFour: '', dedupKeyHash: '', _deleted: false, createdAt: 0, updatedAt: 0, clinicId: 'c', ...fields };
}

const MAPPING: FieldMapping = { fullName: 'name', fatherName: 'father', phone: 'phone', yearOfBirth: 'year', clinicFileNumber: 'file' };

describe('similarities', () => {
  it.each([
    ['', 'abc', 3],
    ['kitten', 'sitting', 3],
    ['أحمد', 'احمد', 1],
  ])('levenshtein(%j, %j) = %d', (a, b, d) => expect(levenshteinDistance(a, b)).toBe(d));

  it('compares names after folding and phones after prefix folding', () => {
    expect(nameSimilarity('أَحْمَد', 'احمد')).toBe(1);
    expect(nameSimilarity('', 'احمد')).toBe(0);
    expect(nameSimilarity('ً', 'احمد')).toBe(0);
    expect(phoneSimilarity('+963 944 123 456', '0944123456')).toBe(1);
    expect(phoneSimilarity('0964123456', '0944123456')).toBe(0.5);
    expect(phoneSimilarity('0944123456', '0944123457')).toBe(0);
    expect(phoneSimilarity('', '0944123456')).toBe(0);
  });
});

describe('classifyDuplicate', () => {
  const base: ClassificationFacts = { nameScore: 0.9, weightedScore: 0.7, bothFather: false, fatherScore: 0 };
  it.each<[string, Partial<ClassificationFacts>, string | null, number | null]>([
    ['clean, good name: high at its floor', {}, 'high', 0.8],
    ['clean, weaker name: medium', { nameScore: 0.55 }, 'medium', 0.7],
    ['weighted above the floor is kept', { weightedScore: 0.95 }, 'high', 0.95],
    ['years 12 apart: rejected', { rowYear: 1980, patientYear: 1992 }, null, null],
    ['years 10 apart: rejected', { rowYear: 1980, patientYear: 1990 }, null, null],
    ['years 5 apart: low', { rowYear: 1980, patientYear: 1985 }, 'low', 0.7],
    ['years 2 apart: no penalty', { rowYear: 1980, patientYear: 1982 }, 'high', 0.8],
    ['a year before 1850 is unknown', { rowYear: 1700, patientYear: 1985 }, 'high', 0.8],
    ['different genders: low', { rowGender: 'male', patientGender: 'female' }, 'low', 0.7],
    ['one gender missing: nothing', { rowGender: 'male' }, 'high', 0.8],
    ['father below 0.4: low', { bothFather: true, fatherScore: 0.3 }, 'low', 0.7],
    ['father 0.4 to 0.8: medium', { bothFather: true, fatherScore: 0.6 }, 'medium', 0.7],
    ['gender and father together: rejected', { rowGender: 'male', patientGender: 'female', bothFather: true, fatherScore: 0.2 }, null, null],
    ['low floor lifts a weak score', { weightedScore: 0.3, rowGender: 'male', patientGender: 'female' }, 'low', 0.55],
  ])('%s', (_label, facts, level, confidence) => {
    const result = classifyDuplicate({ ...base, ...facts });
    if (level === null) expect(result).toBeNull();
    else expect(result).toEqual({ level, confidence });
  });
});

describe('scoreCandidate', () => {
  const existing = patient('p1', { fullName: 'أحمد الخطيب', fatherName: 'محمود', phone: '0944123456', yearOfBirth: 1985, gender: 'male' });

  it('scores a matching row high, listing the differing raw values as conflicts', () => {
    const row = { name: 'احمد الخطيب', father: 'محمود', phone: '+963944123456', year: '1986', gender: 'male' };
    const match = scoreCandidate(row, 3, existing, MAPPING)!;
    expect(match).toMatchObject({ importedIndex: 3, existingPatientId: 'p1', confidenceLevel: 'high', scores: { phone: 1, name: 1, fatherName: 1 } });
    expect(match.confidence).toBe(1);
    expect(match.conflicts).toEqual([
      { field: 'fullName', importedValue: 'احمد الخطيب', existingValue: 'أحمد الخطيب' },
      { field: 'phone', importedValue: '+963944123456', existingValue: '0944123456' },
    ]);
  });

  it('rejects a name below 0.5 and reads the row year from all of its digits', () => {
    expect(scoreCandidate({ name: 'سامر' }, 0, existing, MAPPING)).toBeNull();
    expect(scoreCandidate({ name: 'أحمد الخطيب', year: '١٩٩٧' }, 0, existing, MAPPING)).toBeNull();
    expect(scoreCandidate({ name: 'أحمد الخطيب', year: '1990' }, 0, existing, MAPPING)?.confidenceLevel).toBe('low');
  });
});

describe('detectDuplicates', () => {
  const existing = [
    patient('a', { fullName: 'أحمد الخطيب', fatherName: 'محمود', phone: '0944123456', yearOfBirth: 1985, clinicFileNumber: 'F-1' }),
    patient('b', { fullName: 'سارة يوسف', fatherName: 'حسن', phone: '0933000000', yearOfBirth: 1990 }),
    patient('c', { fullName: 'سارة يوسف', fatherName: 'علي', phone: '0955111111', yearOfBirth: 1991 }),
  ];

  it('matches by file number whatever the name, by phone bucket, by fuzzy name, and leaves the rest unique', () => {
    const rows = [
      { name: 'اسم آخر تماماً', file: ' F-1 ' },
      { name: 'احمد الخطيب', phone: '963944123456', father: 'محمود' },
      { name: 'ساره يوسف', father: 'علي', year: '1991' },
      null,
      { name: 'مجهول', phone: '0999999999' },
    ];
    const result = detectDuplicates(rows, existing, MAPPING);
    expect(result.duplicates.map((d) => [d.importedIndex, d.existingPatientId, d.confidenceLevel])).toEqual([
      [0, 'a', 'high'],
      [1, 'a', 'high'],
      [2, 'c', 'high'],
    ]);
    expect(result.duplicates[0]).toMatchObject({ confidence: 1, scores: { phone: 1, name: 1, fatherName: 1 } });
    expect(result.uniqueRecords).toEqual([4]);
    expect([result.highCount, result.mediumCount, result.lowCount]).toEqual([3, 0, 0]);
  });

  it('lets a better name match replace a phone-bucket match below 0.8', () => {
    // The phone belongs to b (a weak, low match), but the name and father fit c: the bucket's weak match does not end the search.
    const rows = [{ name: 'سارة يوسف', phone: '0933000000', father: 'علي', year: '1991', gender: '' }];
    const weak = patient('b', { fullName: 'سارة حسين', fatherName: 'حسن', phone: '0933000000' });
    const [match] = runImportFuzzyPass(rows, [weak, existing[2]], MAPPING);
    expect(match.existingPatientId).toBe('c');
  });

  it('makes every row unique when there are no patients', () => {
    const result = detectDuplicates([{ name: 'a' }, { name: 'b' }], [], MAPPING);
    expect(result).toEqual({ duplicates: [], uniqueRecords: [0, 1], highCount: 0, mediumCount: 0, lowCount: 0 });
  });
});
