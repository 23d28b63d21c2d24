/**
 * Old Access databases store Arabic in the Windows-1256 code page; a reader that takes those bytes
 * as Latin-1 hands back characters from U+0080 to U+00FF. Workbooks written by old programs carry
 * the same text (the code page's bytes stored as 8-bit strings, or text misread before it was
 * saved). Each column is judged on its own (so encoded when its non-ASCII characters lie almost all
 * in that range and no cell of the table holds an Arabic letter), and in such a column each of
 * those characters is mapped back through the code page.
 */

let cp1256: string[] | null = null;

function codePageTable(): string[] {
  if (cp1256) return cp1256;
  const decoder = new TextDecoder('windows-1256');
  cp1256 = [];
  for (let b = 0x80; b <= 0xff; b++) cp1256.push(decoder.decode(new Uint8Array([b])));
  return cp1256;
}

export function repairLegacyText(text: string): string {
  const table = codePageTable();
  let out = '';
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    out += code >= 0x80 && code <= 0xff && ch.length === 1 ? table[code - 0x80] : ch;
  }
  return out;
}

export type TextEncodingGuess = 'windows-1256' | 'utf-8';

/** Values of one column looked at to judge it (spread over the table, not only its first rows). */
const COLUMN_SAMPLE = 400;
/** Share of the column's non-ASCII characters that must lie in U+0080–U+00FF (a stray symbol is allowed). */
const NON_ASCII_SHARE = 0.9;

function isArabicLetter(code: number): boolean {
  return (code >= 0x0600 && code <= 0x06ff) || (code >= 0x0750 && code <= 0x077f) || (code >= 0xfb50 && code <= 0xfeff);
}

/**
 * How one column's text was stored: Windows-1256 read as Latin-1 when its non-ASCII characters lie
 * (almost) all in U+0080–U+00FF and it holds no Arabic letter. Decided per column, since a table may
 * mix Arabic names with English notes: a share of the whole table would miss the names.
 */
export function detectColumnEncoding(values: readonly unknown[]): TextEncodingGuess {
  let nonAscii = 0;
  let latin1 = 0;
  const step = Math.max(1, Math.floor(values.length / COLUMN_SAMPLE));
  for (let i = 0; i < values.length; i += step) {
    const v = values[i];
    if (typeof v !== 'string') continue;
    for (let k = 0; k < v.length; k++) {
      const code = v.charCodeAt(k);
      if (code < 0x80) continue;
      if (isArabicLetter(code)) return 'utf-8';
      nonAscii++;
      if (code <= 0xff) latin1++;
    }
  }
  return latin1 > 0 && latin1 / nonAscii >= NON_ASCII_SHARE ? 'windows-1256' : 'utf-8';
}

const ARABIC_LETTER = /[\u0600-\u06ff]/;

/**
 * Which of a table's columns (each given as its values) hold Windows-1256 text read as Latin-1. A
 * table in which some cell holds Arabic letters was decoded right by its reader (one file, one code
 * page): none does.
 */
function legacyColumnFlags(columns: readonly (readonly unknown[])[]): boolean[] {
  if (columns.some((values) => values.some((v) => typeof v === 'string' && ARABIC_LETTER.test(v)))) return columns.map(() => false);
  return columns.map((values) => detectColumnEncoding(values) === 'windows-1256');
}

/** The columns of a table (rows by column name) whose text is Windows-1256 read as Latin-1. */
export function legacyColumns(rows: readonly Record<string, unknown>[], columns: readonly string[]): Set<string> {
  const flags = legacyColumnFlags(columns.map((column) => rows.map((r) => r[column])));
  return new Set(columns.filter((_, i) => flags[i]));
}

/**
 * A sheet's lines, header first, with Windows-1256 text read as Latin-1 repaired: the header row
 * judged as one more column, each column on its own. The lines are changed in place.
 */
export function repairLegacyLines(lines: string[][]): string[][] {
  if (lines.length === 0) return lines;
  const width = lines.reduce((w, line) => Math.max(w, line.length), 0);
  const columns = Array.from({ length: width }, (_, c) => lines.slice(1).map((line) => line[c]));
  const flags = legacyColumnFlags([lines[0], ...columns]);
  if (flags[0]) lines[0] = lines[0].map(repairLegacyValue);
  for (let c = 0; c < width; c++) {
    if (!flags[c + 1]) continue;
    for (let r = 1; r < lines.length; r++) if (typeof lines[r][c] === 'string') lines[r][c] = repairLegacyValue(lines[r][c]);
  }
  return lines;
}

/** A text value repaired when it is itself such text (nothing above U+00FF in it, no Arabic letter). */
export function repairLegacyValue(text: string): string {
  let latin1 = false;
  for (let k = 0; k < text.length; k++) {
    const code = text.charCodeAt(k);
    if (code > 0xff) return text;
    if (code >= 0x80) latin1 = true;
  }
  return latin1 ? repairLegacyText(text) : text;
}

/** The whole table's guess, for the log: Windows-1256 when any column is. */
export function detectLegacyEncoding(rows: readonly Record<string, unknown>[]): TextEncodingGuess {
  const columns = new Set<string>();
  for (const row of rows.slice(0, 50)) for (const key of Object.keys(row)) columns.add(key);
  return legacyColumns(rows, [...columns]).size > 0 ? 'windows-1256' : 'utf-8';
}

export type TextFileEncoding = TextEncodingGuess | 'mixed';

const LF = 0x0a;

/**
 * Decodes a text file: UTF-8 when the bytes are valid UTF-8 (BOM dropped), else Windows-1256; a
 * file whose lines mix the two (a UTF-8 header over rows pasted from an old program) is decoded
 * line by line, each line in the encoding it is valid in. A line break is the same byte in both.
 */
export function decodeTextFile(bytes: Uint8Array): { text: string; encoding: TextFileEncoding } {
  const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false });
  try {
    return { text: utf8.decode(bytes), encoding: 'utf-8' };
  } catch {
    // Some line is not UTF-8: look at each.
  }
  const legacy = new TextDecoder('windows-1256');
  const lineDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  const parts: string[] = [];
  let utf8Lines = 0;
  let legacyLines = 0;
  let start = bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? 3 : 0;
  while (start <= bytes.length) {
    let end = bytes.indexOf(LF, start);
    if (end < 0) end = bytes.length;
    const line = bytes.subarray(start, end);
    let text: string;
    try {
      text = lineDecoder.decode(line);
      if (line.some((b) => b >= 0x80)) utf8Lines++;
    } catch {
      text = legacy.decode(line);
      legacyLines++;
    }
    parts.push(text);
    start = end + 1;
  }
  const text = parts.join('\n');
  return { text, encoding: utf8Lines > 0 && legacyLines > 0 ? 'mixed' : 'windows-1256' };
}
