// Row normalisation and validation of the import, and the patient record built from a valid row.
import { describe, expect, it } from 'vitest';
import { normalizeImportRow, toValidatedPatient, validateRow } from '../../src/lib/import/rows';

const YEAR = 2026;
const keys = (row: Record<string, string>) => validateRow({ fullName: 'أحمد', yearOfBirth: '1985', ...row }, 1, YEAR).map((e) => e.messageKey);

describe('validateRow', () => {
  it.each([
    ['0944123456', []],
    ['944123456', []],
    ['963944123456', []],
    ['2223344', []],
    ['12345', ['import.error.invalidPhone']],
    ['9639441234567', ['import.error.invalidPhone']],
  ])('phone %s', (phone, expected) => expect(keys({ phone })).toEqual(expected));

  it.each([
    ['45', []],
    ['1985', []],
    ['١٩٨٥', []],
    ['1985.0', []],
    ['149', []],
    ['150', ['import.error.ageOutOfRange']], // not converted, so not accepted as an age
    ['500', ['import.error.ageOutOfRange']],
    ['1849', ['import.error.yearOutOfRange']],
    ['0', ['import.error.yearOutOfRange']],
    ['2030', ['import.error.yearOutOfRange']],
    ['', ['import.error.missingYearOfBirth']],
    ['abc', ['import.error.missingYearOfBirth']],
  ])('year %s', (yearOfBirth, expected) => expect(keys({ yearOfBirth })).toEqual(expected));

  it('requires a name first', () => {
    expect(validateRow({ fullName: '  ', yearOfBirth: '' }, 7, YEAR)).toEqual([
      { row: 7, field: 'fullName', messageKey: 'import.error.nameRequired' },
      { row: 7, field: 'yearOfBirth', messageKey: 'import.error.missingYearOfBirth' },
    ]);
  });
});

describe('normalizeImportRow and toValidatedPatient', () => {
  it('removes direction marks and edge blanks, folds digits and the phone', () => {
    const row = normalizeImportRow({ fullName: '\u00A0أحمد ٣\u200F', fatherName: '\u202Bمحمد\u202C ', phone: '+963 944 123 456' });
    expect(row).toEqual(expect.objectContaining({ fullName: 'أحمد 3', fatherName: 'محمد', phone: '0944123456' }));
  });

  it.each([
    ['F', 'female'],
    ['  female ', 'female'],
    ['انثى', 'female'],
    ['ذكر', 'male'],
    ['x', undefined],
    [undefined, undefined],
  ])('gender %s', (gender, expected) => {
    const patient = toValidatedPatient({ fullName: 'أحمد', yearOfBirth: '1985', ...(gender === undefined ? {} : { gender }) }, YEAR);
    expect(patient.gender).toBe(expected);
    if (expected === undefined) expect('gender' in patient).toBe(false);
  });

  it('converts an age and fills the derived fields', () => {
    const patient = toValidatedPatient({ fullName: ' أحمد ', fatherName: 'محمود', phone: '0944-123-456', yearOfBirth: '45', notes: ' n ' }, YEAR);
    expect(patient).toEqual({
      fullName: 'أحمد',
      fatherName: 'محمود',
      motherName: '',
      phone: '0944123456',
      yearOfBirth: 1981,
      address: '',
      nationalId: '',
      bloodType: '',
      notes: 'n',
      clinicFileNumber: '',
      searchTokens: 'احمد محمود',
      phoneLastFour: '3456',
      dedupKeyHash: '',
    });
  });
});
