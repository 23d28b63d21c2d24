// The import's file readers against independent peers (a workbook written by openpyxl, a
// Windows-1256 CSV written by Python's codecs) through the worker pipeline, and hostile files:
// a "__proto__" header, a CSV over the row cap, a truncated workbook, a corrupt Access file.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { detectAccessFormat, getAccessTableData, parseAccessBuffer } from '../../src/lib/import/accessReader';
import { parseCSVStreaming, parseCSVText } from '../../src/lib/import/csvReader';
import { importFileType } from '../../src/lib/import/fileLimits';
import { decodeTextFile, detectLegacyEncoding, repairLegacyText } from '../../src/lib/import/legacyText';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { readWorkbookRows } from '../../src/lib/import/spreadsheetReader';
import { describeWorkbook } from '../../src/lib/import/workbookSheets';
import { ImportWorkerCore } from '../../src/lib/import/workerCore';
import type { ImportWorkerMessage, ImportWorkerRequest } from '../../src/lib/import/workerProtocol';

const PY = '/usr/bin/python3';
let dir: string;

function python(script: string, ...args: string[]): string {
  return execFileSync(PY, ['-c', script, ...args], { encoding: 'utf8' });
}

function arrayBuffer(bytes: Uint8Array): ArrayBuffer {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

const PEOPLE = [
  ['الاسم', 'اسم الأب', 'الهاتف', 'سنة الميلاد', 'الجنس', 'تاريخ المراجعة'],
  ['أحمد الحلبي', 'محمد', '0944123456', 1985, 'ذكر', '2024-03-07'],
  ['سارة', 'خالد', '', 45, 'أنثى', ''],
  ['', '', '', '', '', ''],
  ['بدون سنة', 'علي', '0933', '', 'x', '2023-12-31'],
];

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'morvid-import-'));
  // openpyxl writes the workbook; the blank third line and a real date cell are part of the test.
  python(
    `import json, sys, datetime, openpyxl
rows = json.loads(sys.argv[2])
wb = openpyxl.Workbook(); ws = wb.active
for r in rows:
    ws.append([datetime.date.fromisoformat(c) if isinstance(c, str) and len(c) == 10 and c[4] == '-' else (None if c == '' else c) for c in r])
wb.save(sys.argv[1])
wb2 = openpyxl.Workbook(); wb2.save(sys.argv[1] + '.empty.xlsx')`,
    join(dir, 'people.xlsx'),
    JSON.stringify(PEOPLE),
  );
});

afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** The peer's reading of the workbook: openpyxl's cell values as text, blank rows left out. */
function openpyxlRows(path: string): string[][] {
  return JSON.parse(
    python(
      `import json, sys, datetime, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
out = []
for row in ws.iter_rows(values_only=True):
    cells = ['' if v is None else (v.date().isoformat() if isinstance(v, datetime.datetime) else str(v)) for v in row]
    if any(c.strip() for c in cells): out.append(cells)
print(json.dumps(out))`,
      path,
    ),
  );
}

async function runWorker(request: ImportWorkerRequest, ackEach = true): Promise<ImportWorkerMessage[]> {
  const messages: ImportWorkerMessage[] = [];
  const core: ImportWorkerCore = new ImportWorkerCore(
    (m) => {
      messages.push(m);
      if (ackEach && m.type === 'chunk') void core.handle({ type: 'ack', chunkIndex: m.chunkIndex });
    },
    () => {},
    () => 2026,
  );
  await core.handle(request);
  return messages;
}

describe('workbooks', () => {
  it('reads what openpyxl wrote, dates as yyyy-mm-dd and blank rows left out', () => {
    const path = join(dir, 'people.xlsx');
    const buffer = arrayBuffer(readFileSync(path));
    const peer = openpyxlRows(path);
    const { headers, rows } = readWorkbookRows(buffer, 'xlsx');
    expect(headers).toEqual(peer[0]);
    expect(rows.map((r) => headers.map((h) => String(r[h] ?? '')))).toEqual(peer.slice(1));
    expect(describeWorkbook(buffer, 'xlsx').map((s) => s.headers)).toEqual([peer[0]]);
    expect(describeWorkbook(arrayBuffer(readFileSync(path + '.empty.xlsx')), 'xlsx')).toEqual([]);
  });

  it('runs the pipeline in chunks and reports valid and invalid rows', async () => {
    const buffer = arrayBuffer(readFileSync(join(dir, 'people.xlsx')));
    const { mapping, transforms } = autoMapColumns(PEOPLE[0] as string[]);
    const messages = await runWorker({ type: 'validate', buffer, fileType: 'xlsx', columnMapping: mapping, transforms });
    const chunk = messages.find((m) => m.type === 'chunk');
    expect(chunk).toMatchObject({ chunkIndex: 0, validationOnly: true });
    if (chunk?.type !== 'chunk') throw new Error('no chunk');
    expect(chunk.valid.map((p) => [p.fullName, p.yearOfBirth, p.gender ?? null])).toEqual([
      ['أحمد الحلبي', 1985, 'male'],
      ['سارة', 1981, 'female'],
    ]);
    expect(chunk.errors.map((e) => [e.row, e.errors.map((x) => x.messageKey)])).toEqual([
      [3, ['import.error.invalidPhone', 'import.error.missingYearOfBirth']],
    ]);
    expect(messages.at(-1)).toEqual({ type: 'done', totalRows: 3, validCount: 2, invalidCount: 1, cancelled: false, emptyRowsSkipped: 1 });
  });

  it('refuses a truncated workbook with a parse error', async () => {
    const bytes = readFileSync(join(dir, 'people.xlsx'));
    const truncated = arrayBuffer(bytes.subarray(0, Math.floor(bytes.length / 2)));
    const messages = await runWorker({ type: 'validate', buffer: truncated, fileType: 'xlsx', columnMapping: {}, transforms: [] });
    const last = messages.at(-1);
    expect(last?.type).toBe('error');
    expect(last?.type === 'error' && last.message.startsWith('parse_failed: ')).toBe(true);
  });
});

describe('CSV', () => {
  it('reads a Windows-1256 file written by Python as the peer reads it', async () => {
    const path = join(dir, 'legacy.csv');
    python(
      `import csv, sys, codecs
with codecs.open(sys.argv[1], 'w', encoding='cp1256') as f:
    w = csv.writer(f)
    w.writerow(['الاسم', 'الهاتف', 'ملاحظات'])
    w.writerow(['أحمد', '0944123456', 'سطر، "مقتبس"'])
    w.writerow(['', '', ''])
    w.writerow(['سارة', '', 'a,b'])`,
      path,
    );
    const peer = JSON.parse(python(`import csv, sys, json\nprint(json.dumps([r for r in csv.reader(open(sys.argv[1], encoding='cp1256', newline='')) if any(c.strip() for c in r)]))`, path));
    const bytes = readFileSync(path);
    expect(decodeTextFile(bytes).encoding).toBe('windows-1256');
    const chunks: Record<string, unknown>[] = [];
    const result = await parseCSVStreaming(new Blob([bytes]), (rows) => chunks.push(...rows));
    expect(result).toEqual({ totalRows: 2, headers: peer[0], emptyRowsSkipped: 1, encoding: 'windows-1256' });
    expect(chunks.map((r) => peer[0].map((h: string) => r[h]))).toEqual(peer.slice(1));
  });

  it('delivers 1000 rows a chunk and reads UTF-8 with a BOM', () => {
    const text = '\uFEFFname,phone\n' + Array.from({ length: 2500 }, (_, i) => `n${i},${i}`).join('\n');
    const sizes: number[] = [];
    const result = parseCSVText(text, (rows, info) => sizes.push(rows.length, info.rowsSoFar));
    expect(sizes).toEqual([1000, 1000, 1000, 2000, 500, 2500]);
    expect(result.headers).toEqual(['name', 'phone']);
  });

  it('refuses a "__proto__" header without touching any prototype', async () => {
    expect(() => parseCSVText('__proto__,name\n{"polluted":1},a', () => {})).toThrow(/forbidden column name "__proto__"/);
    const json = new TextEncoder().encode('[{"__proto__":{"polluted":1},"name":"a"}]');
    const messages = await runWorker({ type: 'validate', buffer: arrayBuffer(json), fileType: 'csv', columnMapping: { name: 'fullName' }, transforms: [] });
    expect(messages.at(-1)).toEqual({ type: 'error', message: 'parse_failed: forbidden column name "__proto__"' });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it('refuses a ten-million-row file at the row cap', () => {
    const line = 'x,1\n';
    const text = 'name,n\n' + line.repeat(10_000_000);
    let delivered = 0;
    expect(() => parseCSVText(text, (rows) => (delivered += rows.length))).toThrow(/^too_many_rows: more than 500000 rows/);
    expect(delivered).toBeLessThanOrEqual(500_000);
  });

  it('takes an unknown extension as CSV', () => {
    expect([importFileType('a.txt'), importFileType('A.XLSX'), importFileType('old.mdb'), importFileType('noext')]).toEqual(['csv', 'xlsx', 'mdb', 'csv']);
  });
});

describe('Access and legacy text', () => {
  it('refuses a corrupt Access file with a clear error', async () => {
    const junk = new Uint8Array(4096).fill(7);
    junk.set(new TextEncoder().encode('Standard Jet DB'), 4);
    expect(detectAccessFormat(junk)).toBe('mdb');
    expect(() => parseAccessBuffer(junk)).toThrow(/^Failed to parse Access file: /);
    expect(() => getAccessTableData(junk, 'Patients')).toThrow(/^Failed to parse Access file: /);
    const messages = await runWorker({ type: 'validate', buffer: arrayBuffer(junk), fileType: 'mdb', tableName: 'Patients', columnMapping: {}, transforms: [] });
    expect(messages.at(-1)).toMatchObject({ type: 'error', message: expect.stringMatching(/^parse_failed: Failed to parse Access file: /) });
  });

  it('repairs Windows-1256 read as Latin-1, and only then', () => {
    const misread = new TextDecoder('latin1').decode(new Uint8Array([0xc3, 0xcd, 0xe3, 0xcf, 0x20, 0xc7, 0xe1, 0xcd, 0xe1, 0xc8, 0xed]));
    expect(detectLegacyEncoding([{ name: misread, phone: '0944' }])).toBe('windows-1256');
    expect(repairLegacyText(misread)).toBe('أحمد الحلبي');
    expect(detectLegacyEncoding([{ name: 'أحمد', note: 'é' }])).toBe('utf-8');
    expect(detectLegacyEncoding([{ name: 'Ahmad', phone: '0944' }])).toBe('utf-8');
  });
});

describe('worker flow control', () => {
  it('keeps at most two chunks unacknowledged and stops on cancel', async () => {
    const rows = Array.from({ length: 1600 }, (_, i) => ({ name: `n${i}`, year: '1980' }));
    const buffer = arrayBuffer(new TextEncoder().encode(JSON.stringify(rows)));
    const messages: ImportWorkerMessage[] = [];
    const core = new ImportWorkerCore((m) => messages.push(m), () => {}, () => 2026);
    const run = core.handle({ type: 'parse', buffer, fileType: 'csv', columnMapping: { name: 'fullName', year: 'yearOfBirth' }, transforms: [] });
    const chunks = () => messages.filter((m) => m.type === 'chunk').length;
    const deadline = Date.now() + 10_000;
    while (chunks() < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 50));
    expect(chunks()).toBe(2);
    await core.handle({ type: 'ack', chunkIndex: 0 });
    while (chunks() < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
    expect(chunks()).toBe(3);
    await core.handle({ type: 'cancel' });
    await run;
    expect(messages.at(-1)).toEqual({ type: 'done', totalRows: 1600, validCount: 1500, invalidCount: 0, cancelled: true, emptyRowsSkipped: 0 });
  });
});
