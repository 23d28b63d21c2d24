/**
 * Old Access databases store Arabic in the Windows-1256 code page; a reader that takes those bytes
 * as Latin-1 hands back characters from U+0080 to U+00FF. Each column is judged on its own (so
 * encoded when its non-ASCII characters lie almost all in that range and it holds no Arabic letter),
 * and in such a column each of those characters is mapped back through the code page.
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

/**
 * The columns of a table whose text is Windows-1256 read as Latin-1. A table in which some column
 * holds Arabic letters was decoded right by the reader (one file, one code page): none is repaired.
 */
export function legacyColumns(rows: readonly Record<string, unknown>[], columns: readonly string[]): Set<string> {
  const out = new Set<string>();
  for (const column of columns) {
    const values = rows.map((r) => r[column]);
    if (values.some((v) => typeof v === 'string' && /[\u0600-\u06ff]/.test(v))) return new Set();
    if (detectColumnEncoding(values) === 'windows-1256') out.add(column);
  }
  return out;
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
