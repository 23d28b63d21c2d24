/**
 * Strict UTF-8 decoding of short byte runs (the plaintext of one stored field), in script: the
 * browser's TextDecoder costs more per call than the decoding of a few dozen bytes does. Invalid
 * input (overlong forms, surrogates, code points above U+10FFFF, cut sequences) is refused, as a
 * fatal TextDecoder refuses it; long runs go to TextDecoder.
 */

const LONG = 512;
const fatal = new TextDecoder('utf-8', { fatal: true });
let units = new Uint16Array(LONG);

export class Utf8Error extends Error {
  constructor() {
    super('not UTF-8');
    this.name = 'Utf8Error';
  }
}

export function decodeUtf8(bytes: Uint8Array, start: number, end: number): string {
  if (end - start > LONG) {
    try {
      return fatal.decode(bytes.subarray(start, end));
    } catch {
      throw new Utf8Error();
    }
  }
  if (units.length < end - start) units = new Uint16Array(end - start);
  let n = 0;
  let i = start;
  while (i < end) {
    const b0 = bytes[i];
    if (b0 < 0x80) {
      units[n++] = b0;
      i++;
      continue;
    }
    let need: number;
    let code: number;
    let lower = 0x80;
    let upper = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
      code = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      code = b0 & 0x0f;
      if (b0 === 0xe0) lower = 0xa0;
      if (b0 === 0xed) upper = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      code = b0 & 0x07;
      if (b0 === 0xf0) lower = 0x90;
      if (b0 === 0xf4) upper = 0x8f;
    } else {
      throw new Utf8Error();
    }
    if (i + need >= end) throw new Utf8Error();
    for (let k = 1; k <= need; k++) {
      const b = bytes[i + k];
      if (k === 1 ? b < lower || b > upper : b < 0x80 || b > 0xbf) throw new Utf8Error();
      code = (code << 6) | (b & 0x3f);
    }
    i += need + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      units[n++] = 0xd800 | (code >> 10);
      units[n++] = 0xdc00 | (code & 0x3ff);
    } else {
      units[n++] = code;
    }
  }
  return String.fromCharCode.apply(null, units.subarray(0, n) as unknown as number[]);
}
