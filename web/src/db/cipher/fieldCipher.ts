/**
 * The at-rest form of an encrypted field: the standard Base64 of "Salted__", an 8-byte random salt
 * and the AES-256-CBC ciphertext (PKCS#7) of the value's UTF-8 text, key and IV taken from
 * MD5(password ‖ salt), MD5(block 1 ‖ password ‖ salt) and MD5(block 2 ‖ password ‖ salt) (the
 * common salted passphrase form of OpenSSL). Texts written by earlier builds of the database
 * layer read back unchanged, and any tool that knows the form opens what this writes.
 *
 * A fresh salt per field and write, drawn from the platform's random source in batches. Pure
 * script on purpose: the browser's own AES is asynchronous per call, which costs more than the
 * cipher itself for values this short (the database benchmark measures both).
 */

import { Aes256Cbc, DecryptError, paddedLength } from './aes256cbc';
import { decodeBase64Into, decodedLength, encodeBase64 } from './base64';
import { decodeUtf8 } from './utf8';
import { md5Initial, md5Padded, md5PaddedBuffer, md5Prefix, type Md5State } from './md5';

const MARKER = Uint8Array.of(0x53, 0x61, 0x6c, 0x74, 0x65, 0x64, 0x5f, 0x5f); // "Salted__"
const HEADER = 16;
const SALT = 8;
const SALT_POOL = 8 * 512;

export class FieldDecryptError extends Error {
  constructor(reason: string) {
    super(`stored field cannot be decrypted: ${reason}`);
    this.name = 'FieldDecryptError';
  }
}

export interface FieldCipher {
  /** The stored text of `text` (a value's JSON text), with a fresh salt. */
  encrypt(text: string): string;
  /** The text that `stored` holds; throws FieldDecryptError when it is not this form or key. */
  decrypt(stored: string): string;
}

const utf8 = new TextEncoder();

export function createFieldCipher(password: string): FieldCipher {
  const secret = utf8.encode(password);
  // Block 1 hashes password ‖ salt: the password's whole 64-byte blocks are the same every time,
  // and the rest of the message (with its MD5 padding) is laid out once; only the salt changes.
  const first: Md5State = md5Prefix(secret);
  const firstTail = md5PaddedBuffer(secret.length - first.length + SALT, first.length);
  firstTail.set(secret.subarray(first.length));
  const firstSaltAt = secret.length - first.length;
  // Blocks 2 and 3 hash previous block ‖ password ‖ salt.
  const chained = md5PaddedBuffer(16 + secret.length + SALT);
  chained.set(secret, 16);
  const chainedSaltAt = 16 + secret.length;
  const initial = md5Initial();
  const derived = new Uint8Array(48);
  const aes = new Aes256Cbc();
  const saltPool = new Uint8Array(SALT_POOL);
  let saltAt = SALT_POOL;
  let plain = new Uint8Array(256);
  // The stored bytes of the field in hand, reused from one field to the next.
  let work = new Uint8Array(256);

  function derive(salt: Uint8Array, saltOffset: number): void {
    for (let i = 0; i < SALT; i++) {
      const b = salt[saltOffset + i];
      firstTail[firstSaltAt + i] = b;
      chained[chainedSaltAt + i] = b;
    }
    md5Padded(first, firstTail, derived, 0);
    for (let block = 1; block < 3; block++) {
      for (let i = 0; i < 16; i++) chained[i] = derived[(block - 1) * 16 + i];
      md5Padded(initial, chained, derived, block * 16);
    }
  }

  return {
    encrypt(text: string): string {
      if (plain.length < text.length * 3) plain = new Uint8Array(text.length * 3 + 64);
      const length = utf8.encodeInto(text, plain).written;
      if (saltAt === SALT_POOL) {
        crypto.getRandomValues(saltPool);
        saltAt = 0;
      }
      const total = HEADER + paddedLength(length);
      if (work.length < total) work = new Uint8Array(total * 2);
      const out = work;
      out.set(MARKER, 0);
      for (let i = 0; i < SALT; i++) out[SALT + i] = saltPool[saltAt + i];
      saltAt += SALT;
      derive(out, SALT);
      aes.encryptInto(plain, length, derived, 0, derived, 32, out, HEADER);
      return encodeBase64(out, total);
    },

    decrypt(stored: string): string {
      const total = decodedLength(stored);
      if (work.length < total) work = new Uint8Array(total * 2);
      const raw = work;
      try {
        decodeBase64Into(stored, raw);
      } catch {
        throw new FieldDecryptError('not Base64');
      }
      if (total < HEADER + 16) throw new FieldDecryptError('too short');
      for (let i = 0; i < MARKER.length; i++) if (raw[i] !== MARKER[i]) throw new FieldDecryptError('no Salted__ marker');
      derive(raw, SALT);
      let length: number;
      try {
        length = aes.decryptInPlace(raw, HEADER, total, derived, 0, derived, 32);
      } catch (err) {
        throw new FieldDecryptError(err instanceof DecryptError ? err.message : String(err));
      }
      try {
        return decodeUtf8(raw, HEADER, HEADER + length);
      } catch {
        throw new FieldDecryptError('not UTF-8');
      }
    },
  };
}
