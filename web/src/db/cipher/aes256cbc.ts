/**
 * AES-256 (FIPS 197) in CBC mode with PKCS#7 padding, for the stored field format: every field has
 * its own key (derived from a fresh salt), so the messages are short and the key schedule is paid
 * per message. Table-driven rounds (the classic four 32-bit tables per direction), big-endian
 * words, and key schedules in buffers owned by one `Aes256Cbc` instance, so a call allocates only
 * its output. Not constant-time: the data it protects is at rest in this device's own storage,
 * where an attacker who can time it can read the password from memory anyway.
 */

const SBOX = new Uint8Array(256);
const INV_SBOX = new Uint8Array(256);
const TE0 = new Int32Array(256);
const TE1 = new Int32Array(256);
const TE2 = new Int32Array(256);
const TE3 = new Int32Array(256);
const TD0 = new Int32Array(256);
const TD1 = new Int32Array(256);
const TD2 = new Int32Array(256);
const TD3 = new Int32Array(256);
// InvMixColumns of a raw byte, for turning encryption round keys into decryption ones.
const TM0 = new Int32Array(256);
const TM1 = new Int32Array(256);
const TM2 = new Int32Array(256);
const TM3 = new Int32Array(256);
const RCON = [0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40];

const ROUNDS = 14;
const SCHEDULE_WORDS = 4 * (ROUNDS + 1);

function xtime(x: number): number {
  return ((x << 1) ^ (x & 0x80 ? 0x1b : 0)) & 0xff;
}

function multiply(a: number, b: number): number {
  let product = 0;
  for (; b > 0; b >>= 1, a = xtime(a)) if (b & 1) product ^= a;
  return product;
}

function ror8(w: number): number {
  return (w >>> 8) | (w << 24);
}

(function buildTables() {
  // S-box from the multiplicative inverse in GF(2^8) and the affine map.
  const log = new Uint8Array(256);
  const exp = new Uint8Array(256);
  for (let i = 0, x = 1; i < 255; i++) {
    exp[i] = x;
    log[x] = i;
    x = multiply(x, 3);
  }
  for (let i = 0; i < 256; i++) {
    const inverse = i === 0 ? 0 : exp[(255 - log[i]) % 255];
    let s = inverse;
    let r = inverse;
    for (let k = 0; k < 4; k++) {
      r = ((r << 1) | (r >>> 7)) & 0xff;
      s ^= r;
    }
    s ^= 0x63;
    SBOX[i] = s;
    INV_SBOX[s] = i;
  }
  for (let i = 0; i < 256; i++) {
    const s = SBOX[i];
    const te = (multiply(s, 2) << 24) | (s << 16) | (s << 8) | multiply(s, 3);
    TE0[i] = te;
    TE1[i] = ror8(te);
    TE2[i] = ror8(ror8(te));
    TE3[i] = ror8(ror8(ror8(te)));
    const v = INV_SBOX[i];
    const td = (multiply(v, 14) << 24) | (multiply(v, 9) << 16) | (multiply(v, 13) << 8) | multiply(v, 11);
    TD0[i] = td;
    TD1[i] = ror8(td);
    TD2[i] = ror8(ror8(td));
    TD3[i] = ror8(ror8(ror8(td)));
    const tm = (multiply(i, 14) << 24) | (multiply(i, 9) << 16) | (multiply(i, 13) << 8) | multiply(i, 11);
    TM0[i] = tm;
    TM1[i] = ror8(tm);
    TM2[i] = ror8(ror8(tm));
    TM3[i] = ror8(ror8(ror8(tm)));
  }
})();

function subWord(w: number): number {
  return (SBOX[w >>> 24] << 24) | (SBOX[(w >>> 16) & 0xff] << 16) | (SBOX[(w >>> 8) & 0xff] << 8) | SBOX[w & 0xff];
}

function readWord(bytes: Uint8Array, o: number): number {
  return (bytes[o] << 24) | (bytes[o + 1] << 16) | (bytes[o + 2] << 8) | bytes[o + 3];
}

function writeWord(bytes: Uint8Array, o: number, w: number): void {
  bytes[o] = w >>> 24;
  bytes[o + 1] = (w >>> 16) & 0xff;
  bytes[o + 2] = (w >>> 8) & 0xff;
  bytes[o + 3] = w & 0xff;
}

/** Bytes of the padded ciphertext of a message of this length (always at least one pad byte). */
export function paddedLength(length: number): number {
  return length + 16 - (length % 16);
}

export class DecryptError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DecryptError';
  }
}

/** One reusable cipher: keys are set per message with the 32-byte key at key[keyOffset..]. */
export class Aes256Cbc {
  private readonly enc = new Int32Array(SCHEDULE_WORDS);
  private readonly dec = new Int32Array(SCHEDULE_WORDS);

  private expand(key: Uint8Array, keyOffset: number): void {
    const w = this.enc;
    for (let i = 0; i < 8; i++) w[i] = readWord(key, keyOffset + i * 4);
    // Eight words a step: the first four after a rotated, substituted word and a round constant,
    // the second four (absent in the last step) after a substituted word.
    for (let i = 8, r = 0; i < SCHEDULE_WORDS; i += 8, r++) {
      const t = w[i - 1];
      w[i] = w[i - 8] ^ subWord((t << 8) | (t >>> 24)) ^ (RCON[r] << 24);
      w[i + 1] = w[i - 7] ^ w[i];
      w[i + 2] = w[i - 6] ^ w[i + 1];
      w[i + 3] = w[i - 5] ^ w[i + 2];
      if (i + 4 === SCHEDULE_WORDS) break;
      w[i + 4] = w[i - 4] ^ subWord(w[i + 3]);
      w[i + 5] = w[i - 3] ^ w[i + 4];
      w[i + 6] = w[i - 2] ^ w[i + 5];
      w[i + 7] = w[i - 1] ^ w[i + 6];
    }
  }

  /** The equivalent inverse cipher's schedule: rounds reversed, InvMixColumns on the inner ones. */
  private expandDecrypt(key: Uint8Array, keyOffset: number): void {
    this.expand(key, keyOffset);
    const e = this.enc;
    const d = this.dec;
    const last = ROUNDS * 4;
    for (let j = 0; j < 4; j++) {
      d[j] = e[last + j];
      d[last + j] = e[j];
    }
    for (let k = 4; k < last; k++) {
      const w = e[last - (k & ~3) + (k & 3)];
      d[k] = TM0[w >>> 24] ^ TM1[(w >>> 16) & 0xff] ^ TM2[(w >>> 8) & 0xff] ^ TM3[w & 0xff];
    }
  }

  /**
   * PKCS#7-padded CBC encryption of plain[0, length) with the key and iv at key[keyOffset..] and
   * iv[ivOffset..]; the ciphertext (paddedLength(length) bytes) goes to out[outOffset..].
   */
  encryptInto(
    plain: Uint8Array,
    length: number,
    key: Uint8Array,
    keyOffset: number,
    iv: Uint8Array,
    ivOffset: number,
    out: Uint8Array,
    outOffset: number,
  ): void {
    this.expand(key, keyOffset);
    const rk = this.enc;
    const end = outOffset + paddedLength(length);
    out.set(plain.subarray(0, length), outOffset);
    out.fill(end - outOffset - length, outOffset + length, end);
    let c0 = readWord(iv, ivOffset),
      c1 = readWord(iv, ivOffset + 4),
      c2 = readWord(iv, ivOffset + 8),
      c3 = readWord(iv, ivOffset + 12);
    for (let o = outOffset; o < end; o += 16) {
      let s0 = readWord(out, o) ^ c0 ^ rk[0];
      let s1 = readWord(out, o + 4) ^ c1 ^ rk[1];
      let s2 = readWord(out, o + 8) ^ c2 ^ rk[2];
      let s3 = readWord(out, o + 12) ^ c3 ^ rk[3];
      let k = 4;
      for (let r = 1; r < ROUNDS; r++, k += 4) {
        const t0 = TE0[s0 >>> 24] ^ TE1[(s1 >>> 16) & 0xff] ^ TE2[(s2 >>> 8) & 0xff] ^ TE3[s3 & 0xff] ^ rk[k];
        const t1 = TE0[s1 >>> 24] ^ TE1[(s2 >>> 16) & 0xff] ^ TE2[(s3 >>> 8) & 0xff] ^ TE3[s0 & 0xff] ^ rk[k + 1];
        const t2 = TE0[s2 >>> 24] ^ TE1[(s3 >>> 16) & 0xff] ^ TE2[(s0 >>> 8) & 0xff] ^ TE3[s1 & 0xff] ^ rk[k + 2];
        const t3 = TE0[s3 >>> 24] ^ TE1[(s0 >>> 16) & 0xff] ^ TE2[(s1 >>> 8) & 0xff] ^ TE3[s2 & 0xff] ^ rk[k + 3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
      }
      c0 = ((SBOX[s0 >>> 24] << 24) | (SBOX[(s1 >>> 16) & 0xff] << 16) | (SBOX[(s2 >>> 8) & 0xff] << 8) | SBOX[s3 & 0xff]) ^ rk[k];
      c1 = ((SBOX[s1 >>> 24] << 24) | (SBOX[(s2 >>> 16) & 0xff] << 16) | (SBOX[(s3 >>> 8) & 0xff] << 8) | SBOX[s0 & 0xff]) ^ rk[k + 1];
      c2 = ((SBOX[s2 >>> 24] << 24) | (SBOX[(s3 >>> 16) & 0xff] << 16) | (SBOX[(s0 >>> 8) & 0xff] << 8) | SBOX[s1 & 0xff]) ^ rk[k + 2];
      c3 = ((SBOX[s3 >>> 24] << 24) | (SBOX[(s0 >>> 16) & 0xff] << 16) | (SBOX[(s1 >>> 8) & 0xff] << 8) | SBOX[s2 & 0xff]) ^ rk[k + 3];
      writeWord(out, o, c0);
      writeWord(out, o + 4, c1);
      writeWord(out, o + 8, c2);
      writeWord(out, o + 12, c3);
    }
  }

  /**
   * CBC decryption of cipher[start, end) (a whole number of blocks), in place; returns the length
   * of the plaintext left at cipher[start..] after the PKCS#7 padding is checked and removed.
   */
  decryptInPlace(cipher: Uint8Array, start: number, end: number, key: Uint8Array, keyOffset: number, iv: Uint8Array, ivOffset: number): number {
    const length = end - start;
    if (length === 0 || length % 16 !== 0) throw new DecryptError('ciphertext is not a whole number of blocks');
    this.expandDecrypt(key, keyOffset);
    const rk = this.dec;
    let p0 = readWord(iv, ivOffset),
      p1 = readWord(iv, ivOffset + 4),
      p2 = readWord(iv, ivOffset + 8),
      p3 = readWord(iv, ivOffset + 12);
    for (let o = start; o < end; o += 16) {
      const x0 = readWord(cipher, o);
      const x1 = readWord(cipher, o + 4);
      const x2 = readWord(cipher, o + 8);
      const x3 = readWord(cipher, o + 12);
      let s0 = x0 ^ rk[0];
      let s1 = x1 ^ rk[1];
      let s2 = x2 ^ rk[2];
      let s3 = x3 ^ rk[3];
      let k = 4;
      for (let r = 1; r < ROUNDS; r++, k += 4) {
        const t0 = TD0[s0 >>> 24] ^ TD1[(s3 >>> 16) & 0xff] ^ TD2[(s2 >>> 8) & 0xff] ^ TD3[s1 & 0xff] ^ rk[k];
        const t1 = TD0[s1 >>> 24] ^ TD1[(s0 >>> 16) & 0xff] ^ TD2[(s3 >>> 8) & 0xff] ^ TD3[s2 & 0xff] ^ rk[k + 1];
        const t2 = TD0[s2 >>> 24] ^ TD1[(s1 >>> 16) & 0xff] ^ TD2[(s0 >>> 8) & 0xff] ^ TD3[s3 & 0xff] ^ rk[k + 2];
        const t3 = TD0[s3 >>> 24] ^ TD1[(s2 >>> 16) & 0xff] ^ TD2[(s1 >>> 8) & 0xff] ^ TD3[s0 & 0xff] ^ rk[k + 3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
      }
      const q0 = ((INV_SBOX[s0 >>> 24] << 24) | (INV_SBOX[(s3 >>> 16) & 0xff] << 16) | (INV_SBOX[(s2 >>> 8) & 0xff] << 8) | INV_SBOX[s1 & 0xff]) ^ rk[k];
      const q1 = ((INV_SBOX[s1 >>> 24] << 24) | (INV_SBOX[(s0 >>> 16) & 0xff] << 16) | (INV_SBOX[(s3 >>> 8) & 0xff] << 8) | INV_SBOX[s2 & 0xff]) ^ rk[k + 1];
      const q2 = ((INV_SBOX[s2 >>> 24] << 24) | (INV_SBOX[(s1 >>> 16) & 0xff] << 16) | (INV_SBOX[(s0 >>> 8) & 0xff] << 8) | INV_SBOX[s3 & 0xff]) ^ rk[k + 2];
      const q3 = ((INV_SBOX[s3 >>> 24] << 24) | (INV_SBOX[(s2 >>> 16) & 0xff] << 16) | (INV_SBOX[(s1 >>> 8) & 0xff] << 8) | INV_SBOX[s0 & 0xff]) ^ rk[k + 3];
      writeWord(cipher, o, q0 ^ p0);
      writeWord(cipher, o + 4, q1 ^ p1);
      writeWord(cipher, o + 8, q2 ^ p2);
      writeWord(cipher, o + 12, q3 ^ p3);
      p0 = x0;
      p1 = x1;
      p2 = x2;
      p3 = x3;
    }
    const pad = cipher[end - 1];
    if (pad < 1 || pad > 16) throw new DecryptError('bad padding');
    for (let i = end - pad; i < end; i++) if (cipher[i] !== pad) throw new DecryptError('bad padding');
    return length - pad;
  }
}
