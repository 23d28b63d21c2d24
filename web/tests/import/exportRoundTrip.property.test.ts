// The export read back by the import, on random clinics: patients with Arabic names (hamza and taa
// marbuta forms, namesakes told apart by their phones), blank cells in every optional column, texts
// with commas, quotes, line breaks and leading signs, visit times near midnight in UTC, New York
// and Damascus to the millisecond; exported as xlsx or CSV in one of the three zones and imported
// into an empty clinic through the import's own road: the same patients and visits, field by field.
// Fixed seed by default; FC_SEED=<n> FC_RUNS=<n> run others; a failure prints its seed and case.
import fc from 'fast-check';
import { parseCSVText } from '../../src/lib/import/csvReader';
import { beforeAll, describe, expect, it } from 'vitest';
import type { ClinicDatabase, PatientDoc, VisitDoc } from '../../src/db';
import type { ExportFormat } from '../../src/lib/export/exportClinic';
import type { SourceRow } from '../../src/lib/import/safeRecord';
import { readSheet } from '../../src/lib/import/workbookSheets';
import { clinicPatient, clinicVisit, exportClinicBytes, importRows, openClinicDb, seedClinic, stubLocalStorage, visitSheet, visitsInRows, type StoredPatient } from './importRoad';
import { enterZone, ZONES } from './zones';

const SEED = Number(process.env.FC_SEED ?? 48_049);
const RUNS = Number(process.env.FC_RUNS ?? 10);

const NAME_PARTS = ['أحمد', 'احمد', 'فاطمة', 'فاطمه', 'عبد الله', 'إيمان', 'ايمان', 'يحيى', 'يحيي', 'مؤمن', 'رؤى', 'آلاء', 'الحلبي', 'الشامي', 'أبو زيد', 'ابن رشد', 'بيان', 'لؤي'];
const TEXT_PARTS = ['سكري', 'ضغط، ربو', 'قال "لا"', 'سطر أول\nسطر ثانٍ', 'a, b; c', 'Café', '-5 ملغ', '+963 11 222', '=1+1', '١٢٣', "O'Neil", 'ملاحظة\r\nأخرى', 'scan_x0041_.pdf', 'a\rb'];
const T2000 = Date.UTC(2000, 0, 1);
const DAYS = 26 * 365;

const text = fc.array(fc.constantFrom(...TEXT_PARTS), { maxLength: 3 }).map((parts) => parts.join(' ').trim());
const name = fc.array(fc.constantFrom(...NAME_PARTS), { minLength: 1, maxLength: 3 }).map((parts) => parts.join(' '));
const optional = <T>(value: fc.Arbitrary<T>, blank: T) => fc.oneof(fc.constant(blank), value);
/** A moment within a minute and a half of midnight in UTC, New York (EST or EDT) or Damascus, or any time of a day. */
const visitTime = fc
  .tuple(fc.integer({ min: 0, max: DAYS }), fc.oneof(fc.constantFrom(0, 4, 5, 21).map((h) => h * 3_600_000), fc.integer({ min: 0, max: 86_399_999 })), fc.integer({ min: -90_000, max: 90_000 }))
  .map(([day, at, jitter]) => T2000 + day * 86_400_000 + at + jitter);

const person = fc.record({
  fullName: name,
  fatherName: optional(name, ''),
  motherName: optional(name, ''),
  yearOfBirth: fc.integer({ min: 1900, max: 2025 }),
  gender: fc.constantFrom('male', 'female', undefined),
  address: text,
  nationalId: optional(fc.stringMatching(/^0?[0-9]{9}$/), ''),
  bloodType: fc.constantFrom('', 'A+', 'O-', 'AB+', 'B-'),
  notes: text,
  fileNumber: fc.boolean(),
  visits: fc.array(fc.record({ at: visitTime, diagnosis: text, treatment: text, doctorNotes: text }), { maxLength: 3 }),
});

type Person = typeof person extends fc.Arbitrary<infer P> ? P : never;

function clinicOf(people: Person[]): { patients: StoredPatient[]; visits: VisitDoc[] } {
  const patients = people.map((p, i) =>
    clinicPatient(i, {
      fullName: p.fullName,
      fatherName: p.fatherName,
      motherName: p.motherName,
      // Namesakes are other people: their phones tell them apart, as at the desk.
      phone: `09${44000000 + i}`,
      yearOfBirth: p.yearOfBirth,
      ...(p.gender ? { gender: p.gender } : {}),
      address: p.address,
      nationalId: p.nationalId,
      bloodType: p.bloodType,
      notes: p.notes,
      clinicFileNumber: p.fileNumber ? `F-${i}` : '',
    }),
  );
  const visits = people.flatMap((p, i) => p.visits.map((v, k) => clinicVisit(`v-${i}-${k}`, patients[i].id, { visitDate: v.at, diagnosis: v.diagnosis, treatment: v.treatment, doctorNotes: v.doctorNotes })));
  return { patients, visits };
}

const lineBreaks = (json: string) => json.replaceAll('\\r\\n', '\\n');

const FIELDS = ['fullName', 'fatherName', 'motherName', 'phone', 'yearOfBirth', 'gender', 'address', 'nationalId', 'bloodType', 'notes', 'clinicFileNumber'] as const;

/**
 * The clinic's live patients by phone (unique here) and their visits, as comparable text. A line
 * break is compared as a line break: the workbook reader gives CR LF back as LF.
 */
async function contents(db: ClinicDatabase) {
  const patients = (await db.patients.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as PatientDoc);
  const visits = (await db.visits.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as VisitDoc);
  const phoneOf = new Map(patients.map((p) => [p.id, p.phone]));
  return {
    patients: patients.map((p) => lineBreaks(JSON.stringify(FIELDS.map((f) => p[f] ?? null)))).sort(),
    visits: visits.map((v) => lineBreaks(JSON.stringify([phoneOf.get(v.patientId), new Date(v.visitDate).toISOString(), v.diagnosis ?? '', v.treatment ?? '', v.doctorNotes ?? '']))).sort(),
  };
}

async function readBack(target: ClinicDatabase, format: ExportFormat, bytes: Uint8Array): Promise<void> {
  if (format === 'xlsx') {
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    const patients = readSheet(buffer, 'xlsx', 'المرضى');
    await importRows(target, patients.headers, patients.rows, visitSheet(patients.headers, patients.rows, readSheet(buffer, 'xlsx', 'الزيارات')));
    return;
  }
  const rows: SourceRow[] = [];
  const { headers } = parseCSVText(new TextDecoder().decode(bytes), (chunk) => void rows.push(...chunk));
  await importRows(target, headers, rows, visitsInRows(headers, rows));
}

beforeAll(() => {
  stubLocalStorage();
});

describe('export and import, randomized', () => {
  it('gives back the same patients and visits, in every zone and both formats', async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(person, { minLength: 1, maxLength: 12 }), fc.constantFrom<ExportFormat>('xlsx', 'csv'), fc.constantFrom(...ZONES), async (people, format, zone) => {
        enterZone(zone);
        const clinic = clinicOf(people);
        // One database open at a time (the library caps the collections of a process).
        const source = await openClinicDb();
        let bytes: Uint8Array;
        let before: Awaited<ReturnType<typeof contents>>;
        try {
          await seedClinic(source, clinic.patients, clinic.visits);
          bytes = await exportClinicBytes(source, format);
          before = await contents(source);
        } finally {
          await source.remove();
        }
        const target = await openClinicDb();
        try {
          await readBack(target, format, bytes);
          expect(await contents(target)).toEqual(before);
        } finally {
          await target.remove();
        }
      }),
      { seed: SEED, numRuns: RUNS, endOnFailure: true },
    );
  });
});
