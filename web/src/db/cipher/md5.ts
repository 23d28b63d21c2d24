/**
 * MD5 (RFC 1321), only as the key derivation of the stored field format needs it: short messages,
 * no allocation per call, and a saved state after a message prefix of whole 64-byte blocks, so
 * that the password's full blocks are hashed once per database instead of once per field.
 * MD5 is not used here for collision resistance; the stored format fixes it.
 */

/** A running MD5 state: the four words and the number of bytes already absorbed. */
export interface Md5State {
  words: Int32Array;
  length: number;
}

export function md5Initial(): Md5State {
  return { words: Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476), length: 0 };
}

/** One compression of the 64 bytes at `o` into `h`, unrolled (the rounds' constants inline). */
function compress(h: Int32Array, block: Uint8Array, o: number): void {
  const x0 = block[o + 0] | (block[o + 1] << 8) | (block[o + 2] << 16) | (block[o + 3] << 24);
  const x1 = block[o + 4] | (block[o + 5] << 8) | (block[o + 6] << 16) | (block[o + 7] << 24);
  const x2 = block[o + 8] | (block[o + 9] << 8) | (block[o + 10] << 16) | (block[o + 11] << 24);
  const x3 = block[o + 12] | (block[o + 13] << 8) | (block[o + 14] << 16) | (block[o + 15] << 24);
  const x4 = block[o + 16] | (block[o + 17] << 8) | (block[o + 18] << 16) | (block[o + 19] << 24);
  const x5 = block[o + 20] | (block[o + 21] << 8) | (block[o + 22] << 16) | (block[o + 23] << 24);
  const x6 = block[o + 24] | (block[o + 25] << 8) | (block[o + 26] << 16) | (block[o + 27] << 24);
  const x7 = block[o + 28] | (block[o + 29] << 8) | (block[o + 30] << 16) | (block[o + 31] << 24);
  const x8 = block[o + 32] | (block[o + 33] << 8) | (block[o + 34] << 16) | (block[o + 35] << 24);
  const x9 = block[o + 36] | (block[o + 37] << 8) | (block[o + 38] << 16) | (block[o + 39] << 24);
  const x10 = block[o + 40] | (block[o + 41] << 8) | (block[o + 42] << 16) | (block[o + 43] << 24);
  const x11 = block[o + 44] | (block[o + 45] << 8) | (block[o + 46] << 16) | (block[o + 47] << 24);
  const x12 = block[o + 48] | (block[o + 49] << 8) | (block[o + 50] << 16) | (block[o + 51] << 24);
  const x13 = block[o + 52] | (block[o + 53] << 8) | (block[o + 54] << 16) | (block[o + 55] << 24);
  const x14 = block[o + 56] | (block[o + 57] << 8) | (block[o + 58] << 16) | (block[o + 59] << 24);
  const x15 = block[o + 60] | (block[o + 61] << 8) | (block[o + 62] << 16) | (block[o + 63] << 24);
  let a = h[0],
    b = h[1],
    c = h[2],
    d = h[3];
  let t: number;
  t = (a + ((b & c) | (~b & d)) + -680876936 + x0) | 0;
  a = (b + ((t << 7) | (t >>> 25))) | 0;
  t = (d + ((a & b) | (~a & c)) + -389564586 + x1) | 0;
  d = (a + ((t << 12) | (t >>> 20))) | 0;
  t = (c + ((d & a) | (~d & b)) + 606105819 + x2) | 0;
  c = (d + ((t << 17) | (t >>> 15))) | 0;
  t = (b + ((c & d) | (~c & a)) + -1044525330 + x3) | 0;
  b = (c + ((t << 22) | (t >>> 10))) | 0;
  t = (a + ((b & c) | (~b & d)) + -176418897 + x4) | 0;
  a = (b + ((t << 7) | (t >>> 25))) | 0;
  t = (d + ((a & b) | (~a & c)) + 1200080426 + x5) | 0;
  d = (a + ((t << 12) | (t >>> 20))) | 0;
  t = (c + ((d & a) | (~d & b)) + -1473231341 + x6) | 0;
  c = (d + ((t << 17) | (t >>> 15))) | 0;
  t = (b + ((c & d) | (~c & a)) + -45705983 + x7) | 0;
  b = (c + ((t << 22) | (t >>> 10))) | 0;
  t = (a + ((b & c) | (~b & d)) + 1770035416 + x8) | 0;
  a = (b + ((t << 7) | (t >>> 25))) | 0;
  t = (d + ((a & b) | (~a & c)) + -1958414417 + x9) | 0;
  d = (a + ((t << 12) | (t >>> 20))) | 0;
  t = (c + ((d & a) | (~d & b)) + -42063 + x10) | 0;
  c = (d + ((t << 17) | (t >>> 15))) | 0;
  t = (b + ((c & d) | (~c & a)) + -1990404162 + x11) | 0;
  b = (c + ((t << 22) | (t >>> 10))) | 0;
  t = (a + ((b & c) | (~b & d)) + 1804603682 + x12) | 0;
  a = (b + ((t << 7) | (t >>> 25))) | 0;
  t = (d + ((a & b) | (~a & c)) + -40341101 + x13) | 0;
  d = (a + ((t << 12) | (t >>> 20))) | 0;
  t = (c + ((d & a) | (~d & b)) + -1502002290 + x14) | 0;
  c = (d + ((t << 17) | (t >>> 15))) | 0;
  t = (b + ((c & d) | (~c & a)) + 1236535329 + x15) | 0;
  b = (c + ((t << 22) | (t >>> 10))) | 0;
  t = (a + ((d & b) | (~d & c)) + -165796510 + x1) | 0;
  a = (b + ((t << 5) | (t >>> 27))) | 0;
  t = (d + ((c & a) | (~c & b)) + -1069501632 + x6) | 0;
  d = (a + ((t << 9) | (t >>> 23))) | 0;
  t = (c + ((b & d) | (~b & a)) + 643717713 + x11) | 0;
  c = (d + ((t << 14) | (t >>> 18))) | 0;
  t = (b + ((a & c) | (~a & d)) + -373897302 + x0) | 0;
  b = (c + ((t << 20) | (t >>> 12))) | 0;
  t = (a + ((d & b) | (~d & c)) + -701558691 + x5) | 0;
  a = (b + ((t << 5) | (t >>> 27))) | 0;
  t = (d + ((c & a) | (~c & b)) + 38016083 + x10) | 0;
  d = (a + ((t << 9) | (t >>> 23))) | 0;
  t = (c + ((b & d) | (~b & a)) + -660478335 + x15) | 0;
  c = (d + ((t << 14) | (t >>> 18))) | 0;
  t = (b + ((a & c) | (~a & d)) + -405537848 + x4) | 0;
  b = (c + ((t << 20) | (t >>> 12))) | 0;
  t = (a + ((d & b) | (~d & c)) + 568446438 + x9) | 0;
  a = (b + ((t << 5) | (t >>> 27))) | 0;
  t = (d + ((c & a) | (~c & b)) + -1019803690 + x14) | 0;
  d = (a + ((t << 9) | (t >>> 23))) | 0;
  t = (c + ((b & d) | (~b & a)) + -187363961 + x3) | 0;
  c = (d + ((t << 14) | (t >>> 18))) | 0;
  t = (b + ((a & c) | (~a & d)) + 1163531501 + x8) | 0;
  b = (c + ((t << 20) | (t >>> 12))) | 0;
  t = (a + ((d & b) | (~d & c)) + -1444681467 + x13) | 0;
  a = (b + ((t << 5) | (t >>> 27))) | 0;
  t = (d + ((c & a) | (~c & b)) + -51403784 + x2) | 0;
  d = (a + ((t << 9) | (t >>> 23))) | 0;
  t = (c + ((b & d) | (~b & a)) + 1735328473 + x7) | 0;
  c = (d + ((t << 14) | (t >>> 18))) | 0;
  t = (b + ((a & c) | (~a & d)) + -1926607734 + x12) | 0;
  b = (c + ((t << 20) | (t >>> 12))) | 0;
  t = (a + (b ^ c ^ d) + -378558 + x5) | 0;
  a = (b + ((t << 4) | (t >>> 28))) | 0;
  t = (d + (a ^ b ^ c) + -2022574463 + x8) | 0;
  d = (a + ((t << 11) | (t >>> 21))) | 0;
  t = (c + (d ^ a ^ b) + 1839030562 + x11) | 0;
  c = (d + ((t << 16) | (t >>> 16))) | 0;
  t = (b + (c ^ d ^ a) + -35309556 + x14) | 0;
  b = (c + ((t << 23) | (t >>> 9))) | 0;
  t = (a + (b ^ c ^ d) + -1530992060 + x1) | 0;
  a = (b + ((t << 4) | (t >>> 28))) | 0;
  t = (d + (a ^ b ^ c) + 1272893353 + x4) | 0;
  d = (a + ((t << 11) | (t >>> 21))) | 0;
  t = (c + (d ^ a ^ b) + -155497632 + x7) | 0;
  c = (d + ((t << 16) | (t >>> 16))) | 0;
  t = (b + (c ^ d ^ a) + -1094730640 + x10) | 0;
  b = (c + ((t << 23) | (t >>> 9))) | 0;
  t = (a + (b ^ c ^ d) + 681279174 + x13) | 0;
  a = (b + ((t << 4) | (t >>> 28))) | 0;
  t = (d + (a ^ b ^ c) + -358537222 + x0) | 0;
  d = (a + ((t << 11) | (t >>> 21))) | 0;
  t = (c + (d ^ a ^ b) + -722521979 + x3) | 0;
  c = (d + ((t << 16) | (t >>> 16))) | 0;
  t = (b + (c ^ d ^ a) + 76029189 + x6) | 0;
  b = (c + ((t << 23) | (t >>> 9))) | 0;
  t = (a + (b ^ c ^ d) + -640364487 + x9) | 0;
  a = (b + ((t << 4) | (t >>> 28))) | 0;
  t = (d + (a ^ b ^ c) + -421815835 + x12) | 0;
  d = (a + ((t << 11) | (t >>> 21))) | 0;
  t = (c + (d ^ a ^ b) + 530742520 + x15) | 0;
  c = (d + ((t << 16) | (t >>> 16))) | 0;
  t = (b + (c ^ d ^ a) + -995338651 + x2) | 0;
  b = (c + ((t << 23) | (t >>> 9))) | 0;
  t = (a + (c ^ (b | ~d)) + -198630844 + x0) | 0;
  a = (b + ((t << 6) | (t >>> 26))) | 0;
  t = (d + (b ^ (a | ~c)) + 1126891415 + x7) | 0;
  d = (a + ((t << 10) | (t >>> 22))) | 0;
  t = (c + (a ^ (d | ~b)) + -1416354905 + x14) | 0;
  c = (d + ((t << 15) | (t >>> 17))) | 0;
  t = (b + (d ^ (c | ~a)) + -57434055 + x5) | 0;
  b = (c + ((t << 21) | (t >>> 11))) | 0;
  t = (a + (c ^ (b | ~d)) + 1700485571 + x12) | 0;
  a = (b + ((t << 6) | (t >>> 26))) | 0;
  t = (d + (b ^ (a | ~c)) + -1894986606 + x3) | 0;
  d = (a + ((t << 10) | (t >>> 22))) | 0;
  t = (c + (a ^ (d | ~b)) + -1051523 + x10) | 0;
  c = (d + ((t << 15) | (t >>> 17))) | 0;
  t = (b + (d ^ (c | ~a)) + -2054922799 + x1) | 0;
  b = (c + ((t << 21) | (t >>> 11))) | 0;
  t = (a + (c ^ (b | ~d)) + 1873313359 + x8) | 0;
  a = (b + ((t << 6) | (t >>> 26))) | 0;
  t = (d + (b ^ (a | ~c)) + -30611744 + x15) | 0;
  d = (a + ((t << 10) | (t >>> 22))) | 0;
  t = (c + (a ^ (d | ~b)) + -1560198380 + x6) | 0;
  c = (d + ((t << 15) | (t >>> 17))) | 0;
  t = (b + (d ^ (c | ~a)) + 1309151649 + x13) | 0;
  b = (c + ((t << 21) | (t >>> 11))) | 0;
  t = (a + (c ^ (b | ~d)) + -145523070 + x4) | 0;
  a = (b + ((t << 6) | (t >>> 26))) | 0;
  t = (d + (b ^ (a | ~c)) + -1120210379 + x11) | 0;
  d = (a + ((t << 10) | (t >>> 22))) | 0;
  t = (c + (a ^ (d | ~b)) + 718787259 + x2) | 0;
  c = (d + ((t << 15) | (t >>> 17))) | 0;
  t = (b + (d ^ (c | ~a)) + -343485551 + x9) | 0;
  b = (c + ((t << 21) | (t >>> 11))) | 0;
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

/**
 * A buffer for a message of `length` bytes that follows `absorbed` bytes already hashed, with the
 * MD5 padding and bit length already in place after it: for messages of one fixed length hashed
 * over and over (the key derivation), the caller rewrites bytes [0, length) and calls md5Padded.
 */
export function md5PaddedBuffer(length: number, absorbed = 0): Uint8Array {
  const size = Math.ceil((length + 9) / 64) * 64;
  const buffer = new Uint8Array(size);
  buffer[length] = 0x80;
  const bits = (absorbed + length) * 8;
  const at = size - 8;
  buffer[at] = bits & 0xff;
  buffer[at + 1] = (bits >>> 8) & 0xff;
  buffer[at + 2] = (bits >>> 16) & 0xff;
  buffer[at + 3] = (bits >>> 24) & 0xff;
  const high = Math.floor(bits / 0x100000000);
  buffer[at + 4] = high & 0xff;
  buffer[at + 5] = (high >>> 8) & 0xff;
  buffer[at + 6] = (high >>> 16) & 0xff;
  buffer[at + 7] = (high >>> 24) & 0xff;
  return buffer;
}

/** The digest of (what `from` absorbed) ‖ the message in `padded` (from md5PaddedBuffer), to out[outOffset..]. */
export function md5Padded(from: Md5State, padded: Uint8Array, out: Uint8Array, outOffset: number): void {
  const h = H;
  h[0] = from.words[0];
  h[1] = from.words[1];
  h[2] = from.words[2];
  h[3] = from.words[3];
  for (let o = 0; o < padded.length; o += 64) compress(h, padded, o);
  for (let i = 0; i < 4; i++) {
    const w = h[i];
    const p = outOffset + i * 4;
    out[p] = w & 0xff;
    out[p + 1] = (w >>> 8) & 0xff;
    out[p + 2] = (w >>> 16) & 0xff;
    out[p + 3] = (w >>> 24) & 0xff;
  }
}

/** MD5 of a whole message (for tests and one-off use). */
export function md5(message: Uint8Array): Uint8Array {
  const out = new Uint8Array(16);
  md5Finish(md5Initial(), message, 0, message.length, out, 0);
  return out;
}
