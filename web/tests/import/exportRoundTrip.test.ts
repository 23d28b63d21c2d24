// The clinic's export read back by the import: a clinic of 300 patients and about 500 visits
// (Arabic names, notes with commas, quotes and line breaks, absent genders and file numbers) is
// exported as an xlsx workbook (checked by openpyxl too) and as a CSV with a byte-order mark; each is
// imported into an empty clinic through the import's own mapping, validation and commit, and gives
// the same patients and visits field by field. A receptionist's export is refused; the audit row
// names who exported how many.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, type ClinicDatabase, type PatientDoc, type VisitDoc } from '../../src/db';
import { computeDerivedPatientFields } from '../../src/lib/dedup/blindIndex';
import { exportClinic, type ExportFormat } from '../../src/lib/export/exportClinic';
import { autoMapVisitColumns } from '../../src/lib/import/accessTables';
import { commitImport } from '../../src/lib/import/commit';
import { parseCSVText } from '../../src/lib/import/csvReader';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { buildPendingVisits } from '../../src/lib/import/pendingVisits';
import { runRowPipeline } from '../../src/lib/import/profiles/sourceRows';
import type { ValidatedPatient } from '../../src/lib/import/rows';
import type { SourceRow } from '../../src/lib/import/safeRecord';
import { chooseVisitLink, collapsePatientRows, hasVisitContent, keyVisits, patientLinkKeys, rowsOwnLink, visitColumnsOfRows, withoutVisitColumns, type VisitLink } from '../../src/lib/import/visitLinks';
import { describeWorkbook, readSheet } from '../../src/lib/import/workbookSheets';
import { seededRandom } from '../../src/lib/migration/sampleFixture';
import { memoryStorage, PASSWORD } from '../db/helpers';

const CLINIC = 'clinic-001';
const SEED = Number(process.env.MORVID_SEED ?? 20261217);
const FIRST = ['سامر', 'ليلى', 'رامي', 'هدى', 'باسل', 'نور', 'فادي', 'ريم', 'كريم', 'سلمى', 'طارق', 'جنى', 'مازن', 'رهف', 'وائل'];
const FAMILY = ['الحلبي', 'الشامي', 'المصري', 'الحمصي', 'العطار', 'الخياط', 'النجار', 'الصباغ', 'الزعبي', 'القاسم'];
const TEXTS = ['', 'سكري', 'ضغط، ربو', 'قال "لا"', 'سطر أول\nسطر ثانٍ', ' مسافة في الطرفين ', 'a, b; c'];
let seq = 0;
let dir: string;

beforeAll(() => {
  const store = new Map<string, string>();
  Object.assign(globalThis, { localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) } });
  dir = mkdtempSync(join(tmpdir(), 'morvid-export-'));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

async function openDb(): Promise<ClinicDatabase> {
  const db = await createClinicDatabase(PASSWORD, { name: `export${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
  return db;
}

/** 300 patients with distinct names and their visits, drawn from the seed. */
function clinicSample(): { patients: Omit<PatientDoc, 'searchTokens' | 'phoneLastFour'>[]; visits: VisitDoc[] } {
  const next = seededRandom(SEED);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const rng = Array.from({ length: 300 }, () => ({ notes: pick(TEXTS), address: pick(TEXTS), diagnosis: pick(TEXTS), treatment: pick(TEXTS), visits: Math.floor(next() * 5), gender: pick(['male', 'female', undefined] as const), file: next() < 0.5 }));
  const patients = rng.map((r, i) => ({
    id: `p-${String(i).padStart(4, '0')}`,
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
    chronicConditions: [],
    allergies: [],
    importSessionId: '',
    dedupKeyHash: '',
    _deleted: false,
    deletedAt: null,
    createdAt: 1_700_000_000_000 + i,
    updatedAt: 1_700_000_000_000 + i,
    clinicId: CLINIC,
  }));
  const visits: VisitDoc[] = [];
  rng.forEach((r, i) => {
    for (let k = 0; k < r.visits; k++) {
      visits.push({
        id: `v-${String(i).padStart(4, '0')}-${k}`,
        patientId: patients[i].id,
        clinicId: CLINIC,
        visitDate: Date.UTC(2020, i % 12, 1 + k, 9, 30 + k),
        visitType: 'initial',
        diagnosis: (r.diagnosis + (k > 0 ? ` ${k}` : '')).trim(),
        treatment: r.treatment.trim(),
        doctorNotes: k === 1 ? r.notes.trim() : '',
        medications: [],
        paymentAmount: 0,
        followUpDate: null,
        _deleted: false,
        deletedAt: null,
        createdAt: 1_700_000_000_000,
        updatedAt: 1_700_000_000_000,
      });
    }
  });
  return { patients, visits };
}

async function seed(db: ClinicDatabase, sample: ReturnType<typeof clinicSample>) {
  const docs = [];
  for (const p of sample.patients) docs.push({ ...(await computeDerivedPatientFields(p as never, null)), ...p });
  await db.patients.bulkInsert(docs as never);
  await db.visits.bulkInsert(sample.visits as never);
  // A deleted patient and its visit stay out of the export.
  await db.patients.insert({ ...(docs[0] as PatientDoc), id: 'p-gone', fullName: 'محذوف', _deleted: true, deletedAt: 1 } as never);
}

async function exportBytes(db: ClinicDatabase, format: ExportFormat, isAdmin = true, visitQueryLimit?: number): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  await exportClinic({ db, format, sink: { write: async (b) => void parts.push(b.slice()) }, userId: 'admin-1', clinicId: CLINIC, isAdmin, rightToLeft: true, visitQueryLimit, now: 1 });
  return Buffer.concat(parts);
}

/** The import's own road for rows already read: mapping, validation, visit link, commit. */
async function importRows(db: ClinicDatabase, patientHeaders: string[], patientRows: SourceRow[], visitRowsOf: (mapping: ReturnType<typeof autoMapColumns>) => { rows: SourceRow[]; link: VisitLink | null; mappings: ReturnType<typeof autoMapVisitColumns>['mappings']; inRows: boolean }) {
  const detected = autoMapColumns(patientHeaders);
  expect(detected.transforms).toEqual([]);
  const visitSide = visitRowsOf(detected);
  const auto = visitSide.inRows ? { ...detected, mapping: withoutVisitColumns(detected.mapping, visitSide.mappings) } : detected;
  const rows = visitSide.inRows && visitSide.link ? collapsePatientRows(patientRows, visitSide.link) : patientRows;
  const keys = visitSide.link ? patientLinkKeys(rows, visitSide.link) : [];
  const valid: ValidatedPatient[] = [];
  const sourceIdOfRow: string[] = [];
  rows.forEach((r, i) => {
    const outcome = runRowPipeline(r as never, auto.mapping, auto.transforms, i + 1);
    expect(outcome.kind, JSON.stringify(outcome)).toBe('valid');
    if (outcome.kind === 'valid') {
      valid.push(outcome.patient);
      sourceIdOfRow.push(keys[i]);
    }
  });
  const keyed = keyVisits(buildPendingVisits(visitSide.rows, visitSide.mappings), visitSide.rows, visitSide.link!);
  const pending = visitSide.inRows ? keyed.filter(hasVisitContent) : keyed;
  const result = await commitImport({ db, userId: 'admin-1', clinicId: CLINIC, valid, decisions: [], hmacKey: null, deviceCount: () => 0, visits: { pending, sourceIdOfRow } });
  expect(result.unlinkedVisits).toBe(0);
}

const PATIENT_FIELDS = ['fullName', 'fatherName', 'motherName', 'phone', 'yearOfBirth', 'gender', 'address', 'nationalId', 'bloodType', 'notes', 'clinicFileNumber'] as const;

async function records(db: ClinicDatabase) {
  const patients = (await db.patients.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as PatientDoc);
  const visits = (await db.visits.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as VisitDoc);
  const nameOf = new Map(patients.map((p) => [p.id, p.fullName]));
  const people = patients.map((p) => Object.fromEntries(PATIENT_FIELDS.map((f) => [f, p[f] ?? (f === 'gender' ? undefined : '')]))).sort((a, b) => String(a.fullName).localeCompare(String(b.fullName)));
  const seen = visits.map((v) => [nameOf.get(v.patientId), v.visitDate, v.diagnosis ?? '', v.treatment ?? '', v.doctorNotes ?? ''].join('|')).sort();
  return { people, seen };
}

describe('export read back by the import', () => {
  // One database open at a time (the collection cap): the source is read and closed first.
  const sample = clinicSample();
  let db: ClinicDatabase | null = null;
  afterEach(async () => {
    await db?.close();
    db = null;
  });

  async function exported(format: ExportFormat) {
    db = await openDb();
    await seed(db, sample);
    const bytes = await exportBytes(db, format);
    const before = await records(db);
    await db.close();
    db = await openDb();
    return { bytes, before, target: db };
  }

  it('xlsx: a patients and a visits sheet, equal records', async () => {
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
      const mappings = autoMapVisitColumns(visits.headers).mappings;
      const link = chooseVisitLink({ patientHeaders: patients.headers, patientRows: patients.rows, ...auto, visitHeaders: visits.headers, visitRows: visits.rows, visitMappings: mappings });
      expect(link).toEqual({ kind: 'column', patientColumn: 'PatientID', visitColumn: 'PatientID' });
      return { rows: visits.rows, link, mappings, inRows: false };
    });
    expect(await records(target)).toEqual(before);
  });

  it('CSV with a byte-order mark: one row per visit, equal records', async () => {
    const { bytes, before, target } = await exported('csv');
    expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
    const rows: SourceRow[] = [];
    const { headers } = parseCSVText(new TextDecoder().decode(bytes), (chunk) => void rows.push(...chunk));
    await importRows(target, headers, rows, (auto) => {
      const mappings = visitColumnsOfRows(headers, auto.mapping);
      expect(mappings.map((m) => m.targetField).sort()).toEqual(['diagnosis', 'notes', 'treatment', 'visitDate']);
      return { rows, link: rowsOwnLink(headers, auto.mapping, auto.transforms), mappings, inRows: true };
    });
    expect(await records(target)).toEqual(before);
  });

  it("refuses a non-administrator's export and audits an administrator's", async () => {
    db = await openDb();
    await seed(db, sample);
    await expect(exportBytes(db, 'csv', false)).rejects.toThrow(/^export_refused/);
    await exportBytes(db, 'xlsx');
    const audits = (await db.auditLogs.find({ selector: { field: 'export' } }).exec()).map((a) => [a.userId, a.action, JSON.parse(a.newValue ?? '{}')]);
    expect(audits).toEqual([['admin-1', 'view', { format: 'xlsx', patients: sample.patients.length, visits: sample.visits.length }]]);
  });

  it('reads a range of visits that fills its query in halves, down to one patient: the same file', async () => {
    db = await openDb();
    await seed(db, sample);
    for (const format of ['csv', 'xlsx'] as const) expect(Buffer.from(await exportBytes(db, format, true, 2)).equals(Buffer.from(await exportBytes(db, format)))).toBe(true);
  });
});
