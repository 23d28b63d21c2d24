/**
 * Old Access databases store Arabic in the Windows-1256 code page; a reader that takes those bytes
 * as Latin-1 hands back characters from U+0080 to U+00FF. A table is judged so encoded when its
 * sample's non-ASCII characters lie (almost) all in that range and it holds no Arabic letter, and
 * each such character is then mapped back through the code page.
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

const SAMPLE_ROWS = 10;
/** Share of the sample's non-blank characters that must lie in U+0080–U+00FF. */
const LATIN1_SHARE = 0.2;
/** Share of the non-ASCII characters that must lie there (a stray symbol elsewhere is allowed). */
const NON_ASCII_SHARE = 0.9;

export function detectLegacyEncoding(rows: readonly Record<string, unknown>[]): TextEncodingGuess {
  const texts: string[] = [];
  for (const row of rows.slice(0, SAMPLE_ROWS)) {
    for (const key of Object.keys(row)) {
      const v = row[key];
      if (typeof v === 'string' && v.trim() !== '') texts.push(v);
    }
  }
  let nonBlank = 0;
  let nonAscii = 0;
  let latin1 = 0;
  for (const ch of texts.join(' ')) {
    if (/\s/.test(ch)) continue;
    nonBlank++;
    const code = ch.codePointAt(0)!;
    if (code >= 0x0600 && code <= 0x06ff) return 'utf-8';
    if (code < 0x80) continue;
    nonAscii++;
    if (code <= 0xff) latin1++;
  }
  if (nonBlank === 0 || latin1 === 0) return 'utf-8';
  return latin1 / nonBlank >= LATIN1_SHARE && latin1 / nonAscii >= NON_ASCII_SHARE ? 'windows-1256' : 'utf-8';
}

/** Decodes a text file: UTF-8 when the bytes are valid UTF-8 (BOM dropped), else Windows-1256. */
export function decodeTextFile(bytes: Uint8Array): { text: string; encoding: TextEncodingGuess } {
  try {
    return { text: new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(bytes), encoding: 'utf-8' };
  } catch {
    return { text: new TextDecoder('windows-1256').decode(bytes), encoding: 'windows-1256' };
  }
}
