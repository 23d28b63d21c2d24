// The clinic's export read back by the import: a clinic of 300 patients and about 500 visits
// (Arabic names, notes with commas, quotes and line breaks, absent genders and file numbers) is
// exported as an xlsx workbook (checked by openpyxl too) and as a CSV with a byte-order mark; each is
// imported into an empty clinic through the import's own mapping, validation and commit, in UTC,
// New York and Damascus, and gives the same patients and visits field by field (visit times to
// the millisecond). A receptionist's export is refused; the audit row
// names who exported how many.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { ClinicDatabase, VisitDoc } from '../../src/db';
import { computeDerivedPatientFields } from '../../src/lib/dedup/blindIndex';
import type { ExportFormat } from '../../src/lib/export/exportClinic';
import { parseCSVText } from '../../src/lib/import/csvReader';
import type { SourceRow } from '../../src/lib/import/safeRecord';
import { describeWorkbook, readSheet } from '../../src/lib/import/workbookSheets';
import { seededRandom } from '../../src/lib/migration/sampleFixture';
import { clinicPatient, clinicVisit, exportClinicBytes, importRows, openClinicDb, records, seedClinic, stubLocalStorage, visitSheet, visitsInRows, type StoredPatient } from './importRoad';
import { inEachZone } from './zones';

const SEED = Number(process.env.MORVID_SEED ?? 20261217);
const FIRST = ['سامر', 'ليلى', 'رامي', 'هدى', 'باسل', 'نور', 'فادي', 'ريم', 'كريم', 'سلمى', 'طارق', 'جنى', 'مازن', 'رهف', 'وائل'];
const FAMILY = ['الحلبي', 'الشامي', 'المصري', 'الحمصي', 'العطار', 'الخياط', 'النجار', 'الصباغ', 'الزعبي', 'القاسم'];
const TEXTS = ['', 'سكري', 'ضغط، ربو', 'قال "لا"', 'سطر أول\nسطر ثانٍ', ' مسافة في الطرفين ', 'a, b; c'];
let dir: string;

beforeAll(() => {
  stubLocalStorage();
  dir = mkdtempSync(join(tmpdir(), 'morvid-export-'));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** 300 patients with distinct names and their visits, drawn from the seed. */
function clinicSample(): { patients: StoredPatient[]; visits: VisitDoc[] } {
  const next = seededRandom(SEED);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const rng = Array.from({ length: 300 }, () => ({ notes: pick(TEXTS), address: pick(TEXTS), diagnosis: pick(TEXTS), treatment: pick(TEXTS), visits: Math.floor(next() * 5), gender: pick(['male', 'female', undefined] as const), file: next() < 0.5 }));
  const patients = rng.map((r, i) =>
    clinicPatient(i, {
      fullName: `${FIRST[i % FIRST.length]} ${FAMILY[Math.floor(i / FIRST.length) % FAMILY.length]} ${i}`,
      fatherName: i % 7 === 0 ? '' : 'يوسف',
      motherName: i % 5 === 0 ? 'مريم' : '',
      phone: `0944${String(i).padStart(6, '0')}`,
      yearOfBirth: 1940 + (i % 80),
      ...(r.gender ? { gender: r.gender } : {}),
      address: r.address.trim(),
      nationalId: i % 3 === 0 ? `0${1000000000 + i}` : '',
      bloodType: i % 4 === 0 ? 'A+' : '',
      notes: r.notes.trim(),
      clinicFileNumber: r.file ? `F-${i}` : '',
    }),
  );
  const visits: VisitDoc[] = [];
  rng.forEach((r, i) => {
    for (let k = 0; k < r.visits; k++) {
      visits.push(
        clinicVisit(`v-${String(i).padStart(4, '0')}-${k}`, patients[i].id, {
          // Times across the whole day, to the millisecond: the ones near midnight are another day in some zone.
          visitDate: Date.UTC(2020, i % 12, 1 + k, (i + 5 * k) % 24, (30 + 7 * k) % 60, i % 60, (37 * i) % 1000),
          diagnosis: (r.diagnosis + (k > 0 ? ` ${k}` : '')).trim(),
          treatment: r.treatment.trim(),
          doctorNotes: k === 1 ? r.notes.trim() : '',
        }),
      );
    }
  });
  return { patients, visits };
}

async function seed(db: ClinicDatabase, sample: ReturnType<typeof clinicSample>) {
  await seedClinic(db, sample.patients, sample.visits);
  // A deleted patient and its visit stay out of the export.
  const [first] = sample.patients;
  await db.patients.insert({ ...(await computeDerivedPatientFields(first as never, null)), ...first, id: 'p-gone', fullName: 'محذوف', _deleted: true, deletedAt: 1 } as never);
}

const exportBytes = (db: ClinicDatabase, format: ExportFormat, isAdmin = true, visitQueryLimit?: number) => exportClinicBytes(db, format, { isAdmin, visitQueryLimit });

describe('export read back by the import', () => {
  // One database open at a time (the collection cap): the source is read and closed first.
  const sample = clinicSample();
  let db: ClinicDatabase | null = null;
  afterEach(async () => {
    await db?.close();
    db = null;
  });

  async function exported(format: ExportFormat) {
    db = await openClinicDb();
    await seed(db, sample);
    const bytes = await exportBytes(db, format);
    const before = await records(db);
    await db.close();
    db = await openClinicDb();
    return { bytes, before, target: db };
  }

  // In each zone: the visit times go out as moments in UTC and come back as the same moments.
  inEachZone('xlsx: a patients and a visits sheet, equal records', async () => {
    const { bytes, before, target } = await exported('xlsx');
    const file = join(dir, 'export.xlsx');
    writeFileSync(file, bytes);
    const peer = execFileSync('/usr/bin/python3', ['-c', `import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1], read_only=True)\nprint(",".join(f"{ws.title}:{sum(1 for _ in ws.iter_rows())}" for ws in wb.worksheets))`, file], { encoding: 'utf8' }).trim();
    expect(peer).toBe(`المرضى:${sample.patients.length + 1},الزيارات:${sample.visits.length + 1}`);

    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    const sheets = describeWorkbook(buffer, 'xlsx');
    expect(sheets.map((s) => [s.name, s.rowCount])).toEqual([
      ['المرضى', sample.patients.length],
      ['الزيارات', sample.visits.length],
    ]);
    const patients = readSheet(buffer, 'xlsx', 'المرضى');
    // A blank sheet name reads the first sheet (a one-sheet workbook whose sheet was never chosen).
    expect(readSheet(buffer, 'xlsx', '').rows.length).toBe(patients.rows.length);
    const visits = readSheet(buffer, 'xlsx', 'الزيارات');
    await importRows(target, patients.headers, patients.rows, (auto) => {
      const side = visitSheet(patients.headers, patients.rows, visits)(auto);
      expect(side.link).toEqual({ kind: 'column', patientColumn: 'PatientID', visitColumn: 'PatientID' });
      return side;
    });
    expect(await records(target)).toEqual(before);
  });

  inEachZone('CSV with a byte-order mark: one row per visit, equal records', async () => {
    const { bytes, before, target } = await exported('csv');
    expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    const rows: SourceRow[] = [];
    const { headers } = parseCSVText(new TextDecoder().decode(bytes), (chunk) => void rows.push(...chunk));
    await importRows(target, headers, rows, (auto) => {
      const side = visitsInRows(headers, rows)(auto);
      expect(side.mappings.map((m) => m.targetField).sort()).toEqual(['diagnosis', 'notes', 'treatment', 'visitDate']);
      return side;
    });
    expect(await records(target)).toEqual(before);
  });

  it("refuses a non-administrator's export and audits an administrator's", async () => {
    db = await openClinicDb();
    await seed(db, sample);
    await expect(exportBytes(db, 'csv', false)).rejects.toThrow(/^export_refused/);
    await exportBytes(db, 'xlsx');
    const audits = (await db.auditLogs.find({ selector: { field: 'export' } }).exec()).map((a) => [a.userId, a.action, JSON.parse(a.newValue ?? '{}')]);
    expect(audits).toEqual([['admin-1', 'view', { format: 'xlsx', patients: sample.patients.length, visits: sample.visits.length }]]);
  });

  it('reads a range of visits that fills its query in halves, down to one patient: the same file', async () => {
    db = await openClinicDb();
    await seed(db, sample);
    for (const format of ['csv', 'xlsx'] as const) expect(Buffer.from(await exportBytes(db, format, true, 2)).equals(Buffer.from(await exportBytes(db, format)))).toBe(true);
  });
});
