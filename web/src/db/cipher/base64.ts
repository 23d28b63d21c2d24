/**
 * Standard Base64 (RFC 4648, "+/" alphabet, "=" padding) by table, for the stored field texts:
 * many short values per second, where the browser's btoa/atob need a binary string in between.
 */

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const CODES = new Uint8Array(64);
const VALUES = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; i++) {
  CODES[i] = ALPHABET.charCodeAt(i);
  VALUES[CODES[i]] = i;
}
const PAD = 61; // "="

export class Base64Error extends Error {
  constructor() {
    super('not standard Base64');
    this.name = 'Base64Error';
  }
}

let scratch = new Uint16Array(256);
// Beyond this many characters the text is built in slices (argument lists have a limit).
const SLICE = 4096;

export function encodeBase64(bytes: Uint8Array, length = bytes.length): string {
  const n = length;
  const outLength = Math.ceil(n / 3) * 4;
  if (scratch.length < outLength) scratch = new Uint16Array(outLength * 2);
  const out = scratch;
  let o = 0;
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = CODES[v >>> 18];
    out[o++] = CODES[(v >>> 12) & 63];
    out[o++] = CODES[(v >>> 6) & 63];
    out[o++] = CODES[v & 63];
  }
  if (i < n) {
    const two = i + 1 < n;
    const v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out[o++] = CODES[v >>> 18];
    out[o++] = CODES[(v >>> 12) & 63];
    out[o++] = two ? CODES[(v >>> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  if (o <= SLICE) return String.fromCharCode.apply(null, out.subarray(0, o) as unknown as number[]);
  let text = '';
  for (let p = 0; p < o; p += SLICE) {
    text += String.fromCharCode.apply(null, out.subarray(p, Math.min(o, p + SLICE)) as unknown as number[]);
  }
  return text;
}

/** Bytes that `text` decodes to (0 when it cannot be Base64 at all). */
export function decodedLength(text: string): number {
  const n = text.length;
  if (n % 4 !== 0) return 0;
  let pads = 0;
  if (n > 0 && text.charCodeAt(n - 1) === PAD) pads = text.charCodeAt(n - 2) === PAD ? 2 : 1;
  return (n / 4) * 3 - pads;
}

/** Decodes padded standard Base64; anything else (other characters, bad length) throws. */
export function decodeBase64(text: string): Uint8Array {
  const out = new Uint8Array(decodedLength(text));
  decodeBase64Into(text, out);
  return out;
}

/** Decodes into out[0, decodedLength(text)); `out` must be at least that long. */
export function decodeBase64Into(text: string, out: Uint8Array): number {
  const n = text.length;
  if (n % 4 !== 0) throw new Base64Error();
  let pads = 0;
  if (n > 0 && text.charCodeAt(n - 1) === PAD) pads = text.charCodeAt(n - 2) === PAD ? 2 : 1;
  const length = (n / 4) * 3 - pads;
  let o = 0;
  for (let i = 0; i < n; i += 4) {
    const last = i + 4 === n;
    const a = VALUES[text.charCodeAt(i) & 0xff];
    const b = VALUES[text.charCodeAt(i + 1) & 0xff];
    const cc = text.charCodeAt(i + 2);
    const dc = text.charCodeAt(i + 3);
    const c = last && pads === 2 ? 0 : VALUES[cc & 0xff];
    const d = last && pads >= 1 ? 0 : VALUES[dc & 0xff];
    if ((a | b | c | d) < 0 || text.charCodeAt(i) > 127 || text.charCodeAt(i + 1) > 127 || cc > 127 || dc > 127) {
      throw new Base64Error();
    }
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >>> 16;
    if (o < length) out[o++] = (v >>> 8) & 0xff;
    if (o < length) out[o++] = v & 0xff;
  }
  return length;
}
