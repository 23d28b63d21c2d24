// The duplicate matcher against real-looking Arabic name pairs: another first or family name with
// another phone is never a high match; the same person written a little differently still is; the
// clinic file number, when the file has one, decides first; a blood type is stored as its label's key.
import { describe, expect, it } from 'vitest';
import type { PatientDoc } from '../../src/db';
import { detectDuplicates, namePartsDiffer } from '../../src/lib/dedup';
import { normalizeBloodType } from '../../src/lib/import/rows';

const mapping = { fullName: 'fullName', fatherName: 'fatherName', phone: 'phone', yearOfBirth: 'yearOfBirth', clinicFileNumber: 'clinicFileNumber' };

function patient(id: string, fields: Partial<PatientDoc>): PatientDoc {
  return { id, fullName: '', importSessionId: '', searchTokens: '', phoneLastFour: '', dedupKeyHash: '', createdAt: 0, updatedAt: 0, clinicId: 'c', _deleted: false, ...fields };
}

type Pair = [row: Record<string, string>, existing: Partial<PatientDoc>, level: 'high' | 'medium' | 'low' | null];

const pairs: Pair[] = [
  // Another family name, another phone: the fault of the old matcher (rated high).
  [{ fullName: 'محمد أحمد الحلبي', phone: '0944111222', yearOfBirth: '1980' }, { fullName: 'محمد أحمد الخطيب', phone: '0933555666', yearOfBirth: 1980 }, 'medium'],
  // Another first name, another phone.
  [{ fullName: 'ريم الرفاعي ق', phone: '0944000111' }, { fullName: 'سلمى الرفاعي', phone: '0999888777' }, 'medium'],
  [{ fullName: 'أحمد محمد العلي', fatherName: 'محمد', phone: '0944123456' }, { fullName: 'خالد محمد العلي', fatherName: 'محمد', phone: '0955123999' }, 'medium'],
  [{ fullName: 'فاطمة حسن الزعبي', fatherName: 'حسن' }, { fullName: 'فاطمة حسن المصري', fatherName: 'حسن' }, 'medium'],
  // Another family name but the same phone: the phone says it is the person.
  [{ fullName: 'محمد أحمد الحلبي', phone: '0944111222' }, { fullName: 'محمد أحمد الحلبى', phone: '0944111222' }, 'high'],
  // The same person, spelt with hamza and teh marbuta variants.
  [{ fullName: 'أسامة خليل', fatherName: 'خليل', phone: '0933222111', yearOfBirth: '1975' }, { fullName: 'اسامه خليل', fatherName: 'خليل', phone: '0933222111', yearOfBirth: 1975 }, 'high'],
  [{ fullName: 'نادية سعيد', fatherName: 'سعيد', yearOfBirth: '1990' }, { fullName: 'نادية سعيد', fatherName: 'سعيد', yearOfBirth: 1991 }, 'high'],
  // Years twelve apart: no match at all.
  [{ fullName: 'نادية سعيد', yearOfBirth: '1990' }, { fullName: 'نادية سعيد', yearOfBirth: 1978 }, null],
];

describe('matcher levels', () => {
  it.each(pairs)('%o against %o', (row, existing, level) => {
    const { duplicates } = detectDuplicates([row], [patient('p1', existing)], mapping);
    expect(duplicates[0]?.confidenceLevel ?? null).toBe(level);
  });

  it('tells name parts apart but not spellings of one', () => {
    expect(namePartsDiffer('محمد أحمد الحلبي', 'محمد أحمد الخطيب')).toBe(true);
    expect(namePartsDiffer('ريم الرفاعي', 'سلمى الرفاعي')).toBe(true);
    expect(namePartsDiffer('أسامة خليل', 'اسامه خليل')).toBe(false);
    expect(namePartsDiffer('محمد', 'محمد')).toBe(false);
  });

  it('matches by clinic file number first, whatever the name', () => {
    const { duplicates } = detectDuplicates([{ fullName: 'اسم آخر', clinicFileNumber: ' 77 ' }], [patient('p7', { fullName: 'سامر', clinicFileNumber: '77' })], mapping);
    expect(duplicates[0]).toMatchObject({ existingPatientId: 'p7', confidence: 1, confidenceLevel: 'high' });
  });
});

describe('blood type', () => {
  it.each([
    ['A+', 'A+'],
    ['a+', 'A+'],
    [' ab - ', 'AB-'],
    ['0+', 'O+'],
    ['O pos', 'O+'],
    ['B negative', 'B-'],
    ['أ+', 'A+'],
    ['غير معروف', 'غير معروف'],
    ['', ''],
  ])('%s is stored as %s', (cell, stored) => {
    expect(normalizeBloodType(cell)).toBe(stored);
  });
});
