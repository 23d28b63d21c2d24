/**
 * MD5 (RFC 1321), only as the key derivation of the stored field format needs it: short messages,
 * no allocation per call, and a saved state after a message prefix of whole 64-byte blocks, so
 * that the password's full blocks are hashed once per database instead of once per field.
 * MD5 is not used here for collision resistance; the stored format fixes it.
 */

const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const K = new Int32Array(64);
for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000) | 0;

/** A running MD5 state: the four words and the number of bytes already absorbed. */
export interface Md5State {
  words: Int32Array;
  length: number;
}

export function md5Initial(): Md5State {
  return { words: Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476), length: 0 };
}

const X = new Int32Array(16);

/** One compression of the 64 bytes at `offset` into `h`. */
function compress(h: Int32Array, block: Uint8Array, offset: number): void {
  for (let i = 0; i < 16; i++) {
    const o = offset + i * 4;
    X[i] = block[o] | (block[o + 1] << 8) | (block[o + 2] << 16) | (block[o + 3] << 24);
  }
  let a = h[0],
    b = h[1],
    c = h[2],
    d = h[3];
  for (let i = 0; i < 64; i++) {
    let f: number;
    let g: number;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const s = S[(i >> 4) * 4 + (i & 3)];
    const sum = (a + f + K[i] + X[g]) | 0;
    a = d;
    d = c;
    c = b;
    b = (b + ((sum << s) | (sum >>> (32 - s)))) | 0;
  }
  h[0] = (h[0] + a) | 0;
  h[1] = (h[1] + b) | 0;
  h[2] = (h[2] + c) | 0;
  h[3] = (h[3] + d) | 0;
}

/** The state after absorbing the whole 64-byte blocks of `prefix` (a trailing partial block is ignored). */
export function md5Prefix(prefix: Uint8Array): Md5State {
  const state = md5Initial();
  const whole = prefix.length - (prefix.length % 64);
  for (let o = 0; o < whole; o += 64) compress(state.words, prefix, o);
  state.length = whole;
  return state;
}

const TAIL = new Uint8Array(128);

/**
 * Finishes the hash of (what `from` absorbed) ‖ message[start, end) and writes the 16-byte digest
 * to out[outOffset..]. `from` is not changed.
 */
export function md5Finish(
  from: Md5State,
  message: Uint8Array,
  start: number,
  end: number,
  out: Uint8Array,
  outOffset: number,
): void {
  const h = H;
  h.set(from.words);
  let o = start;
  for (; end - o >= 64; o += 64) compress(h, message, o);
  const rest = end - o;
  const blocks = rest < 56 ? 1 : 2;
  for (let i = 0; i < rest; i++) TAIL[i] = message[o + i];
  TAIL[rest] = 0x80;
  for (let i = rest + 1; i < blocks * 64 - 8; i++) TAIL[i] = 0;
  const bits = (from.length + end - start) * 8;
  const at = blocks * 64 - 8;
  TAIL[at] = bits & 0xff;
  TAIL[at + 1] = (bits >>> 8) & 0xff;
  TAIL[at + 2] = (bits >>> 16) & 0xff;
  TAIL[at + 3] = (bits >>> 24) & 0xff;
  const high = Math.floor(bits / 0x100000000);
  TAIL[at + 4] = high & 0xff;
  TAIL[at + 5] = (high >>> 8) & 0xff;
  TAIL[at + 6] = (high >>> 16) & 0xff;
  TAIL[at + 7] = (high >>> 24) & 0xff;
  compress(h, TAIL, 0);
  if (blocks === 2) compress(h, TAIL, 64);
  for (let i = 0; i < 4; i++) {
    const w = h[i];
    const p = outOffset + i * 4;
    out[p] = w & 0xff;
    out[p + 1] = (w >>> 8) & 0xff;
    out[p + 2] = (w >>> 16) & 0xff;
    out[p + 3] = (w >>> 24) & 0xff;
  }
}

const H = new Int32Array(4);

/** MD5 of a whole message (for tests and one-off use). */
export function md5(message: Uint8Array): Uint8Array {
  const out = new Uint8Array(16);
  md5Finish(md5Initial(), message, 0, message.length, out, 0);
  return out;
}
