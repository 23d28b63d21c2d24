// Files that came out of old programs and hostile ones: an Excel 95 (BIFF5) workbook in code page
// 1256 built byte for byte and checked against xlrd, workbooks of old-code-page text stored as 8-bit
// text (openpyxl, xlwt), a table mixing old-code-page Arabic with English notes, a CSV mixing UTF-8 and Windows-1256 lines, zip archives that would inflate past the bound
// (declared so, or lying about it), and the row cap named in its message.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as XLSX from '@e965/xlsx';
import * as codePages from '@e965/xlsx/dist/cpexcel.full.mjs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { parseCSVStreaming } from '../../src/lib/import/csvReader';
import { importErrorToast, MAX_IMPORT_ROWS } from '../../src/lib/import/fileLimits';
import { decodeTextFile, legacyColumns, repairLegacyValue } from '../../src/lib/import/legacyText';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { describeWorkbook, readSheet } from '../../src/lib/import/workbookSheets';
import { ImportWorkerCore } from '../../src/lib/import/workerCore';
import type { ImportWorkerMessage, ImportWorkerRequest } from '../../src/lib/import/workerProtocol';
import { assertZipInflatedSize, verifyZipInflation } from '../../src/lib/import/zipBound';

const PY = '/usr/bin/python3';
/** Text in code page 1256, by the library's own tables. */
const in1256 = (text: string) => Buffer.from((codePages as unknown as { utils: { encode(cp: number, s: string): number[] } }).utils.encode(1256, text));
let dir: string;
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'morvid-badfiles-'));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function arrayBuffer(bytes: Uint8Array): ArrayBuffer {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

async function runWorker(request: ImportWorkerRequest): Promise<ImportWorkerMessage[]> {
  const messages: ImportWorkerMessage[] = [];
  const core: ImportWorkerCore = new ImportWorkerCore((m) => {
    messages.push(m);
    if (m.type === 'chunk') void core.handle({ type: 'ack', chunkIndex: m.chunkIndex });
  });
  await core.handle(request);
  await core.idle();
  return messages;
}

/** An Excel 5.0/95 workbook: BIFF5 records in a compound file's "Book" stream, text in code page 1256. */
function biff5Workbook(cells: (string | number)[][]): Uint8Array {
  const rec = (type: number, body: Uint8Array) => {
    const b = Buffer.alloc(4 + body.length);
    b.writeUInt16LE(type, 0);
    b.writeUInt16LE(body.length, 2);
    Buffer.from(body).copy(b, 4);
    return b;
  };
  const u16 = (...v: number[]) => {
    const b = Buffer.alloc(2 * v.length);
    v.forEach((x, i) => b.writeUInt16LE(x, 2 * i));
    return b;
  };
  const sheet: Buffer[] = [rec(0x0809, u16(0x0500, 0x0010, 0, 0)), rec(0x0200, u16(0, cells.length, 0, cells[0].length, 0))];
  cells.forEach((row, r) =>
    row.forEach((v, c) => {
      if (v === '') return;
      if (typeof v === 'number') {
        const d = Buffer.alloc(8);
        d.writeDoubleLE(v);
        sheet.push(rec(0x0203, Buffer.concat([u16(r, c, 15), d])));
      } else {
        const text = in1256(v);
        sheet.push(rec(0x0204, Buffer.concat([u16(r, c, 15, text.length), text])));
      }
    }),
  );
  sheet.push(rec(0x000a, Buffer.alloc(0)));
  const fontName = Buffer.from('Arial', 'latin1');
  const font = rec(0x0031, Buffer.concat([u16(200, 0, 0x7fff, 400, 0), Buffer.from([0, 0, 0, 0, fontName.length]), fontName]));
  const xf = (style: boolean) => rec(0x00e0, Buffer.concat([u16(0, 0, style ? 0xfff5 : 0x0001), Buffer.alloc(10)]));
  const head = [rec(0x0809, u16(0x0500, 0x0005, 0, 0)), rec(0x0042, u16(1256)), font, font, font, font, font, ...Array.from({ length: 16 }, (_, i) => xf(i < 15))];
  const name = Buffer.from('Sheet1', 'latin1');
  const eof = rec(0x000a, Buffer.alloc(0));
  const at = Buffer.alloc(4);
  at.writeUInt32LE(head.reduce((n, b) => n + b.length, 0) + 4 + 4 + 2 + 1 + name.length + eof.length);
  const stream = Buffer.concat([...head, rec(0x0085, Buffer.concat([at, Buffer.from([0, 0, name.length]), name])), eof, ...sheet]);
  const cfb = XLSX.CFB.utils.cfb_new();
  XLSX.CFB.utils.cfb_add(cfb, 'Book', stream);
  return new Uint8Array(XLSX.CFB.write(cfb, { type: 'buffer' }) as Buffer);
}

describe('legacy encodings', () => {
  it('reads an Excel 95 workbook in code page 1256 as xlrd does', async () => {
    const cells = [['الاسم', 'الهاتف', 'سنة الميلاد'], ['نادية الحلبي', '0944123456', 1975], ['أحمد', '', 1980]];
    const path = join(dir, 'old.xls');
    const bytes = biff5Workbook(cells);
    writeFileSync(path, bytes);
    const peer = JSON.parse(
      execFileSync(PY, ['-c', `import sys, json, xlrd\nb = xlrd.open_workbook(sys.argv[1])\nassert b.biff_version == 50, b.biff_version\ns = b.sheet_by_index(0)\nprint(json.dumps([[str(int(v)) if isinstance(v, float) else v for v in s.row_values(r)] for r in range(s.nrows)]))`, path], { encoding: 'utf8' }),
    ) as string[][];
    expect(peer[1][0]).toBe('نادية الحلبي');
    const messages = await runWorker({ type: 'validate', buffer: arrayBuffer(bytes), fileType: 'xls', columnMapping: { الاسم: 'fullName', الهاتف: 'phone', 'سنة الميلاد': 'yearOfBirth' }, transforms: [] });
    const valid = messages.flatMap((m) => (m.type === 'chunk' ? m.valid : []));
    expect(valid.map((p) => [p.fullName, p.phone, String(p.yearOfBirth)])).toEqual(peer.slice(1).map((r) => [r[0], r[1], r[2]]));
  });

  it('repairs the old-code-page column of a table that also holds English notes', () => {
    const misread = (text: string) => new TextDecoder('latin1').decode(in1256(text));
    // Names in the old code page; notes mostly English: far below any share of the whole table.
    const rows = [
      { name: misread('نادية'), notes: 'follow-up in two weeks, blood pressure 120/80, no allergies known', phone: '0944' },
      { name: misread('سامر الحلبي'), notes: 'Controlled diabetes; HbA1c 6.5 at last visit. Café visit notes', phone: '0933' },
    ];
    const legacy = legacyColumns(rows, ['name', 'notes', 'phone']);
    expect(legacy.has('name')).toBe(true);
    expect(rows.map((r) => repairLegacyValue(r.name))).toEqual(['نادية', 'سامر الحلبي']);
    // The few accented letters of English notes are the same in the old code page: the notes stand.
    expect(rows.map((r) => (legacy.has('notes') ? repairLegacyValue(r.notes) : r.notes))).toEqual(rows.map((r) => r.notes));
    // A table that holds Arabic letters was read right: nothing is repaired.
    expect(legacyColumns([{ name: 'نادية', notes: misread('ملاحظة') }], ['name', 'notes']).size).toBe(0);
  });

  // An old program's export: Arabic stored as the code page's bytes in 8-bit text, written here by
  // openpyxl and by xlwt (whose 8-bit strings are Latin-1 to every reader, xlrd as well). Headers,
  // names and father's names come back Arabic; the English notes column stays as it is.
  it.each(['xlsx', 'xls'] as const)('repairs a %s of old-code-page text column by column', async (type) => {
    const path = join(dir, `legacy.${type}`);
    const people = [
      ['نادية الحلبي', 'محمود', '0944123456', '1980', 'Café visit, follow-up in two weeks'],
      ['سامر الخطيب', 'يوسف', '0933111222', '1975', 'no allergies known'],
    ];
    execFileSync(PY, [
      '-c',
      `import sys, json, openpyxl, xlwt
path, kind, rows = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
misread = lambda t: t.encode('cp1256').decode('latin-1')
table = [[misread('الاسم'), misread('اسم الأب'), misread('الهاتف'), misread('سنة الميلاد'), 'Notes']] + [[misread(r[0]), misread(r[1]), r[2], int(r[3]), r[4]] for r in rows]
if kind == 'xlsx':
    wb = openpyxl.Workbook(); ws = wb.active
    for r in table: ws.append(r)
    wb.save(path)
else:
    w = xlwt.Workbook(); s = w.add_sheet('s')
    for i, r in enumerate(table):
        for j, v in enumerate(r): s.write(i, j, v)
    w.save(path)
    import xlrd
    assert xlrd.open_workbook(path).sheet_by_index(0).cell_value(1, 0) == misread(rows[0][0])`,
      path,
      type,
      JSON.stringify(people),
    ]);
    const bytes = arrayBuffer(readFileSync(path));
    // The sheets the wizard lists (headers, first rows) and the rows the worker reads agree.
    const [sheet] = describeWorkbook(bytes, type);
    expect(sheet.headers).toEqual(['الاسم', 'اسم الأب', 'الهاتف', 'سنة الميلاد', 'Notes']);
    expect(sheet.sample.map((r) => r['الاسم'])).toEqual(people.map((p) => p[0]));
    const { mapping } = autoMapColumns(sheet.headers);
    expect(mapping).toMatchObject({ الاسم: 'fullName', 'اسم الأب': 'fatherName', الهاتف: 'phone', 'سنة الميلاد': 'yearOfBirth' });
    const messages = await runWorker({ type: 'validate', buffer: bytes, fileType: type, columnMapping: mapping, transforms: [] });
    const valid = messages.flatMap((m) => (m.type === 'chunk' ? m.valid : []));
    expect(valid.map((p) => [p.fullName, p.fatherName, p.phone, p.yearOfBirth])).toEqual(people.map((p) => [p[0], p[1], p[2], Number(p[3])]));
    expect(readSheet(bytes, type, '').rows.map((r) => r.Notes)).toEqual(people.map((p) => p[4]));
  });

  it('reads a CSV mixing UTF-8 and Windows-1256 lines line by line', async () => {
    const utf8 = Buffer.from('الاسم,الهاتف\nأحمد,0944123456\n', 'utf8');
    const legacy = in1256('نادية,0933111222\n');
    const bytes = Buffer.concat([utf8, legacy, Buffer.from('سامر,0955000000\n', 'utf8')]);
    expect(decodeTextFile(bytes).encoding).toBe('mixed');
    const rows: Record<string, unknown>[] = [];
    const result = await parseCSVStreaming(new Blob([bytes]), (chunk) => rows.push(...chunk));
    expect(result.headers).toEqual(['الاسم', 'الهاتف']);
    expect(rows.map((r) => r['الاسم'])).toEqual(['أحمد', 'نادية', 'سامر']);
  });
});

describe('files past the bounds', () => {
  /** A small zip whose one member's sizes are then rewritten in both headers. */
  function zipWithDeclaredSize(inflated: number, patchLocal = true): Uint8Array {
    const path = join(dir, `z${inflated}${patchLocal}.xlsx`);
    execFileSync(PY, ['-c', `import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n    z.writestr('xl/worksheets/sheet1.xml', b'0' * 4_000_000)`, path]);
    const bytes = new Uint8Array(execFileSync('cat', [path]));
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let central = bytes.length - 22;
    while (view.getUint32(central, true) !== 0x06054b50) central--;
    central = view.getUint32(central + 16, true);
    view.setUint32(central + 24, inflated, true);
    if (patchLocal) view.setUint32(view.getUint32(central + 42, true) + 22, inflated, true);
    return bytes;
  }

  it('refuses at once a workbook declaring more than the bound', async () => {
    const bomb = zipWithDeclaredSize(0xfffffff0);
    expect(() => assertZipInflatedSize(bomb)).toThrow(/^inflated_too_large: /);
    const messages = await runWorker({ type: 'validate', buffer: arrayBuffer(bomb), fileType: 'xlsx', columnMapping: {}, transforms: [] });
    const last = messages.at(-1);
    expect(last).toMatchObject({ type: 'error', message: expect.stringMatching(/^parse_failed: inflated_too_large: /) });
    expect(importErrorToast(last?.type === 'error' ? last.message : '', 'x').key).toBe('import.error.inflatedTooLarge');
  });

  it('refuses a member that inflates past the size it declares', async () => {
    await expect(verifyZipInflation(zipWithDeclaredSize(1000))).rejects.toThrow(/^inflated_too_large: /);
    // Sizes that disagree between the two headers are refused before any inflation.
    expect(() => assertZipInflatedSize(zipWithDeclaredSize(1000, false))).toThrow(/^inflated_too_large: /);
    await expect(verifyZipInflation(zipWithDeclaredSize(4_000_000))).resolves.toBeUndefined();
  });

  it('names the row cap as such', () => {
    expect(importErrorToast(`too_many_rows: more than ${MAX_IMPORT_ROWS} rows`, 'import.error.parseError')).toEqual({ key: 'import.error.tooManyRows', values: { max: MAX_IMPORT_ROWS } });
    expect(importErrorToast('parse_failed: something else', 'import.error.parseFailed').key).toBe('import.error.parseFailed');
  });
});
