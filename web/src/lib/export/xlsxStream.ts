/**
 * An xlsx workbook written sheet by sheet, row by row, into a zip stream: inline text cells only
 * (every value is exported as the text the import reads back, carriage returns and texts that look
 * like escapes included), the sheets right-to-left for an Arabic export. Characters XML cannot
 * carry are left out.
 */

import { ZipStream, type ByteSink } from './zipStream';

const MAIN_NS = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL_NS = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL_NS = 'http://schemas.openxmlformats.org/package/2006/relationships';
const XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const ROWS_PER_WRITE = 200;

const INVALID_XML = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;

export function xmlText(value: string): string {
  return value.replace(INVALID_XML, '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/**
 * A cell's text: a carriage return is written as the escape "_x000D_" (XML readers turn a raw one
 * into a line feed), and a text that itself looks like such an escape ("_x0041_") has its
 * underscore escaped, so every reader gives back the text as it stood.
 */
export function xmlCellText(value: string): string {
  return xmlText(value)
    .replace(/_x([0-9A-Fa-f]{4})_/g, '_x005F_x$1_')
    .replace(/\r/g, '_x000D_');
}

function columnName(index: number): string {
  let n = index + 1;
  let out = '';
  while (n > 0) {
    const r = (n - 1) % 26;
    out = String.fromCharCode(65 + r) + out;
    n = Math.floor((n - 1) / 26);
  }
  return out;
}

export interface SheetWriter {
  /** Appends rows (each a list of cell texts). */
  rows(rows: readonly (readonly string[])[]): Promise<void>;
}

export class XlsxStream {
  private readonly zip: ZipStream;
  private readonly names: string[] = [];
  private readonly encoder = new TextEncoder();

  constructor(sink: ByteSink, private readonly rightToLeft: boolean) {
    this.zip = new ZipStream(sink);
  }

  /**
   * Writes one sheet; `fill` appends its rows, the header first. `bounds` (rows, columns) is the
   * sheet's declared range, which readers use to count its rows without reading them: the writer
   * never goes past it.
   */
  async sheet(name: string, bounds: { rows: number; columns: number }, fill: (sheet: SheetWriter) => Promise<void>): Promise<void> {
    this.names.push(name);
    const view = this.rightToLeft ? '<sheetViews><sheetView workbookViewId="0" rightToLeft="1"/></sheetViews>' : '';
    const dimension = `<dimension ref="A1:${columnName(Math.max(0, bounds.columns - 1))}${Math.max(1, bounds.rows)}"/>`;
    await this.zip.entry(`xl/worksheets/sheet${this.names.length}.xml`, async (write) => {
      await write(this.encoder.encode(`${XML_HEAD}<worksheet xmlns="${MAIN_NS}">${dimension}${view}<sheetData>`));
      let r = 0;
      const columns: string[] = [];
      await fill({
        rows: async (rows) => {
          for (let start = 0; start < rows.length; start += ROWS_PER_WRITE) {
            let xml = '';
            for (const row of rows.slice(start, start + ROWS_PER_WRITE)) {
              if (r >= bounds.rows) return;
              r++;
              xml += `<row r="${r}">`;
              row.forEach((cell, c) => {
                const col = (columns[c] ??= columnName(c));
                xml += cell === '' ? '' : `<c r="${col}${r}" t="inlineStr"><is><t xml:space="preserve">${xmlCellText(cell)}</t></is></c>`;
              });
              xml += '</row>';
            }
            await write(this.encoder.encode(xml));
          }
        },
      });
      await write(this.encoder.encode('</sheetData></worksheet>'));
    });
  }

  /** The workbook's parts around the sheets, then the zip's directory. */
  async finish(): Promise<void> {
    const text = (s: string) => async (write: (b: Uint8Array) => Promise<void>) => write(this.encoder.encode(s));
    const sheets = this.names.map((n, i) => `<sheet name="${xmlText(n)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('');
    const rels = this.names.map((_, i) => `<Relationship Id="rId${i + 1}" Type="${REL_NS}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('');
    const overrides = this.names.map((_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`).join('');
    await this.zip.entry('xl/workbook.xml', text(`${XML_HEAD}<workbook xmlns="${MAIN_NS}" xmlns:r="${REL_NS}"><sheets>${sheets}</sheets></workbook>`));
    await this.zip.entry('xl/_rels/workbook.xml.rels', text(`${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}">${rels}</Relationships>`));
    await this.zip.entry('_rels/.rels', text(`${XML_HEAD}<Relationships xmlns="${PKG_REL_NS}"><Relationship Id="rId1" Type="${REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>`));
    await this.zip.entry(
      '[Content_Types].xml',
      text(
        `${XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>${overrides}</Types>`,
      ),
    );
    await this.zip.finish();
  }
}
