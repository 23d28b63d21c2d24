/**
 * The backup cipher: one AES-256-GCM key per file, derived from the passphrase's UTF-8 bytes with
 * PBKDF2-HMAC-SHA-256 (310,000 iterations, 16-byte salt); a fresh 12-byte IV per frame (per blob in
 * version 1); the 16-byte tag appended to the ciphertext; no additional authenticated data.
 */

import { IV_LENGTH, PBKDF2_ITERATIONS, SALT_LENGTH } from './format';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export function utf8Encode(text: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(text) as Uint8Array<ArrayBuffer>;
}

/** Strict UTF-8: malformed bytes throw instead of turning into replacement characters. */
export function utf8Decode(bytes: Uint8Array): string {
  return decoder.decode(bytes);
}

export function randomBytes(length: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(length));
}

export function newBackupSalt(): Uint8Array<ArrayBuffer> {
  return randomBytes(SALT_LENGTH);
}

export function deriveBackupKey(passphrase: string, salt: Uint8Array): Promise<CryptoKey> {
  return deriveBackupKeyFromBytes(utf8Encode(passphrase), salt);
}

/**
 * The key of the passphrase's UTF-8 bytes; the bytes are zeroed once the cipher has its own copy
 * (whether or not the derivation succeeds).
 */
export async function deriveBackupKeyFromBytes(passphrase: Uint8Array<ArrayBuffer>, salt: Uint8Array): Promise<CryptoKey> {
  let material: CryptoKey;
  try {
    material = await crypto.subtle.importKey('raw', passphrase, 'PBKDF2', false, ['deriveKey']);
  } finally {
    passphrase.fill(0);
  }
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', salt: new Uint8Array(salt), iterations: PBKDF2_ITERATIONS, hash: 'SHA-256' },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

export interface Sealed {
  iv: Uint8Array<ArrayBuffer>;
  /** Ciphertext with the tag appended. */
  ciphertext: Uint8Array<ArrayBuffer>;
}

/** A fresh random IV per call unless one is given (the sealer's tests fix them). */
export async function seal(key: CryptoKey, plaintext: Uint8Array<ArrayBuffer>, iv = randomBytes(IV_LENGTH)): Promise<Sealed> {
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plaintext));
  return { iv, ciphertext };
}

/** Rejects when the key is wrong or the ciphertext, IV or tag was altered. */
export async function open(key: CryptoKey, iv: Uint8Array, ciphertext: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(
    await crypto.subtle.decrypt({ name: 'AES-GCM', iv: new Uint8Array(iv) }, key, asArrayBufferView(ciphertext)),
  );
}

// WebCrypto takes views over an ArrayBuffer; a view over a shared or foreign buffer is copied.
function asArrayBufferView(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);
}

export async function sha256HexOfBytes(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', asArrayBufferView(bytes)));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex;
}
