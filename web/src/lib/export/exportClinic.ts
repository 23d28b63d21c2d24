/**
 * Export of the clinic's patients and their visits, for an administrator, as an xlsx workbook (a
 * patients sheet and a visits sheet linked by the patient's id) or as one CSV file in UTF-8 with a
 * byte-order mark (one row per visit with the patient's columns repeated, one row for a patient
 * without visits). The columns are those the import maps, under the headers it recognises, so that
 * an export imported into an empty clinic gives the same patients and visits. Patients and visits
 * are read in pages ordered by id and written as they come; one audit row records who exported how
 * many, and when. The pages are read straight from the storage: an ordinary query keeps its results
 * in the collection's query cache (a hundred queries, some 100,000 records at 1,000 a page), which an
 * export of the whole clinic would fill for nothing.
 */

import { queryIncludingDeleted, type ClinicDatabase, type PatientDoc, type VisitDoc } from '../../db';
import { writeSummaryAudit } from '../import/commit';
import { logInfo } from '../log';
import { XlsxStream } from './xlsxStream';
import type { ByteSink } from './zipStream';

export type ExportFormat = 'xlsx' | 'csv';

export const EXPORT_PAGE = 1000;
export const PATIENT_ID_HEADER = 'PatientID';

/** Patient columns: header (as the import's dictionary has it) and the cell of a patient. */
export const PATIENT_COLUMNS: readonly [string, (p: PatientDoc) => string][] = [
  [PATIENT_ID_HEADER, (p) => p.id],
  ['رقم الأضبارة', (p) => p.clinicFileNumber ?? ''],
  ['الاسم', (p) => p.fullName],
  ['اسم الأب', (p) => p.fatherName ?? ''],
  ['اسم الأم', (p) => p.motherName ?? ''],
  ['الهاتف', (p) => p.phone ?? ''],
  ['سنة الميلاد', (p) => (p.yearOfBirth === undefined || p.yearOfBirth === null ? '' : String(p.yearOfBirth))],
  ['الجنس', (p) => (p.gender === 'male' ? 'ذكر' : p.gender === 'female' ? 'أنثى' : '')],
  ['العنوان', (p) => p.address ?? ''],
  ['الرقم الوطني', (p) => p.nationalId ?? ''],
  ['فصيلة الدم', (p) => p.bloodType ?? ''],
  ['ملاحظات', (p) => p.notes ?? ''],
];

/** Visit columns; the date is the exact moment in ISO 8601 form, which the import reads back as such. */
export const VISIT_COLUMNS: readonly [string, (v: VisitDoc) => string][] = [
  ['تاريخ الزيارة', (v) => new Date(v.visitDate).toISOString()],
  ['التشخيص', (v) => v.diagnosis ?? ''],
  ['العلاج', (v) => v.treatment ?? ''],
  ['ملاحظات الطبيب', (v) => v.doctorNotes ?? ''],
];

export interface ExportProgress {
  patients: number;
  visits: number;
  totalPatients: number;
  totalVisits: number;
}

export interface ExportInput {
  db: ClinicDatabase;
  format: ExportFormat;
  sink: ByteSink;
  userId: string;
  clinicId: string;
  isAdmin: boolean;
  rightToLeft: boolean;
  onProgress?: (p: ExportProgress) => void;
  signal?: AbortSignal;
  now?: number;
  /** The most visits one query reads (VISIT_QUERY_LIMIT); tests lower it to read ranges in halves. */
  visitQueryLimit?: number;
}

export class ExportRefused extends Error {
  constructor() {
    super('export_refused: administrators only');
    this.name = 'ExportRefused';
  }
}

async function* pages<T extends { id: string }>(find: (after: string) => Promise<T[]>, signal?: AbortSignal): AsyncGenerator<T[]> {
  let after = '';
  for (;;) {
    if (signal?.aborted) throw new DOMException('export cancelled', 'AbortError');
    const page = await find(after);
    if (page.length === 0) return;
    yield page;
    after = page[page.length - 1].id;
    if (page.length < EXPORT_PAGE) return;
  }
}

export const VISIT_QUERY_LIMIT = 50_000;

const livePatients = (db: ClinicDatabase) => async (after: string) =>
  (await queryIncludingDeleted(db.patients, { selector: { _deleted: false, id: { $gt: after } }, sort: [{ id: 'asc' }], limit: EXPORT_PAGE })) as PatientDoc[];

/**
 * The visits of one page of patients: a range of the patient index (pages are in id order). A range
 * that fills the query's limit is read again in halves (a single patient with a larger limit).
 */
async function visitsOf(db: ClinicDatabase, page: readonly PatientDoc[], limit = VISIT_QUERY_LIMIT): Promise<Map<string, VisitDoc[]>> {
  const docs = (await queryIncludingDeleted(db.visits, {
    selector: { _deleted: false, patientId: { $gte: page[0].id, $lte: page[page.length - 1].id } },
    sort: [{ patientId: 'asc' }, { visitDate: 'asc' }],
    limit,
  })) as VisitDoc[];
  if (docs.length >= limit) {
    if (page.length === 1) return visitsOf(db, page, limit * 2);
    const half = Math.ceil(page.length / 2);
    return new Map([...(await visitsOf(db, page.slice(0, half), limit)), ...(await visitsOf(db, page.slice(half), limit))]);
  }
  const ids = new Set(page.map((p) => p.id));
  const out = new Map<string, VisitDoc[]>();
  for (const v of docs) {
    if (!ids.has(v.patientId)) continue;
    const list = out.get(v.patientId) ?? [];
    list.push(v);
    out.set(v.patientId, list);
  }
  for (const list of out.values()) list.sort((a, b) => a.visitDate - b.visitDate || a.id.localeCompare(b.id));
  return out;
}

// ---- CSV ----

const BOM = new Uint8Array([0xef, 0xbb, 0xbf]);

export function csvCell(value: string): string {
  return /[",\r\n]/.test(value) || /^\s|\s$/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

const csvLine = (cells: readonly string[]) => cells.map(csvCell).join(',') + '\r\n';

/** Writes the export; resolves with the numbers written. */
export async function exportClinic(input: ExportInput): Promise<{ patients: number; visits: number }> {
  const { db, sink, signal } = input;
  if (!input.isAdmin) throw new ExportRefused();
  const totalPatients = await db.patients.count({ selector: { _deleted: false } }).exec();
  const totalVisits = await db.visits.count({ selector: { _deleted: false } }).exec();
  const progress: ExportProgress = { patients: 0, visits: 0, totalPatients, totalVisits };
  const report = () => input.onProgress?.({ ...progress });
  const known = new Set<string>();
  const encoder = new TextEncoder();
  report();

  if (input.format === 'csv') {
    await sink.write(BOM);
    await sink.write(encoder.encode(csvLine([...PATIENT_COLUMNS.map(([h]) => h), ...VISIT_COLUMNS.map(([h]) => h)])));
    const emptyVisit = VISIT_COLUMNS.map(() => '');
    for await (const page of pages(livePatients(db), signal)) {
      const visits = await visitsOf(db, page, input.visitQueryLimit);
      let text = '';
      for (const p of page) {
        const cells = PATIENT_COLUMNS.map(([, cell]) => cell(p));
        const own = visits.get(p.id) ?? [];
        if (own.length === 0) text += csvLine([...cells, ...emptyVisit]);
        for (const v of own) text += csvLine([...cells, ...VISIT_COLUMNS.map(([, cell]) => cell(v))]);
        progress.visits += own.length;
      }
      await sink.write(encoder.encode(text));
      progress.patients += page.length;
      report();
    }
  } else {
    const book = new XlsxStream(sink, input.rightToLeft);
    // The counts taken now bound each sheet; a record added while the export runs waits for the next one.
    await book.sheet('المرضى', { rows: totalPatients + 1, columns: PATIENT_COLUMNS.length }, async (sheet) => {
      await sheet.rows([PATIENT_COLUMNS.map(([h]) => h)]);
      for await (const page of pages(livePatients(db), signal)) {
        const room = page.slice(0, Math.max(0, totalPatients - progress.patients));
        for (const p of room) known.add(p.id);
        await sheet.rows(room.map((p) => PATIENT_COLUMNS.map(([, cell]) => cell(p))));
        progress.patients += room.length;
        report();
      }
    });
    await book.sheet('الزيارات', { rows: totalVisits + 1, columns: VISIT_COLUMNS.length + 1 }, async (sheet) => {
      await sheet.rows([[PATIENT_ID_HEADER, ...VISIT_COLUMNS.map(([h]) => h)]]);
      // The patients again, page by page, each page's visits read as one range of the patient index
      // (a walk of the visits by their own id read the whole collection for every page). A visit of
      // a deleted patient has nobody to go to in the patients sheet and is left out.
      for await (const page of pages(livePatients(db), signal)) {
        const mine = page.filter((p) => known.has(p.id));
        if (mine.length === 0) continue;
        const visits = await visitsOf(db, mine, input.visitQueryLimit);
        const rows: string[][] = [];
        for (const p of mine) for (const v of visits.get(p.id) ?? []) rows.push([v.patientId, ...VISIT_COLUMNS.map(([, cell]) => cell(v))]);
        const room = rows.slice(0, Math.max(0, totalVisits - progress.visits));
        await sheet.rows(room);
        progress.visits += room.length;
        report();
      }
    });
    await book.finish();
  }
  const at = input.now ?? Date.now();
  await writeSummaryAudit(
    db,
    { userId: input.userId, clinicId: input.clinicId, action: 'view', entityType: 'patient', entityId: 'export', field: 'export', newValue: JSON.stringify({ format: input.format, patients: progress.patients, visits: progress.visits }) },
    at,
  );
  logInfo({ context: 'export', action: 'complete', format: input.format, patients: progress.patients, visits: progress.visits });
  return { patients: progress.patients, visits: progress.visits };
}
