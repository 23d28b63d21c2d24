/**
 * Key material around the clinic database password: its derivation from the clinic password, its
 * check value keyHash, secrets wrapped under passphrases, the recovery key, the password rules and
 * the sentinel read back from the clinic settings. Everything runs on WebCrypto.
 */

import { logInfo } from '../log';

/** PBKDF2 iterations of every derivation here (and of the backup format). */
export const PBKDF2_ITERATIONS = 310_000;
export const MIN_PASSWORD_LENGTH = 8;
const SALT_BYTES = 16;
const IV_BYTES = 12;

/** Nine characters, the same on every device; reading it back through field encryption proves the password. */
export const SENTINEL_MARKER = 'morvid-ok';
export const SENTINEL_MISMATCH = 'sentinel-mismatch';
export const KEY_HASH_MISMATCH = 'key-hash-mismatch';

const RECOVERY_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const RECOVERY_KEY_LENGTH = 32;

const encoder = new TextEncoder();

export function bytesToHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function hexToBytes(hex: string): Uint8Array<ArrayBuffer> {
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) throw new Error('invalid hex text');
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i += 1) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** 16 random bytes as 32 lower-case hex characters. */
export function newSaltHex(): string {
  return bytesToHex(randomBytes(SALT_BYTES));
}

function utf8(text: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(text) as Uint8Array<ArrayBuffer>;
}

async function pbkdf2Bits(secret: Uint8Array<ArrayBuffer>, salt: Uint8Array<ArrayBuffer>, bits: number): Promise<Uint8Array> {
  const base = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
  const out = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS }, base, bits);
  return new Uint8Array(out);
}

/** The database password of a kdVersion 1 clinic: PBKDF2 over the password exactly as typed. */
export async function deriveDbPassword(password: string, saltHex: string): Promise<string> {
  return bytesToHex(await pbkdf2Bits(utf8(password), hexToBytes(saltHex), 256));
}

export async function sha256Hex(text: string): Promise<string> {
  return bytesToHex(new Uint8Array(await crypto.subtle.digest('SHA-256', utf8(text))));
}

/** Hyphens and white space removed, upper-cased, trimmed. */
export function normalisePassphrase(text: string): string {
  return text.replace(/[-\s]/gu, '').toUpperCase().trim();
}

/**
 * A password is blank when nothing but white space (U+0085 included) is left; a blank password is
 * never used as a key.
 */
export function isBlankPassword(text: string | null | undefined): boolean {
  return text == null || text.replace(/\u0085/g, '').trim() === '';
}

/** At least 8 characters and not blank. */
export function isAcceptablePassword(text: string): boolean {
  return text.length >= MIN_PASSWORD_LENGTH && !isBlankPassword(text);
}

async function wrappingKey(passphrase: string, salt: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  const bits = await pbkdf2Bits(utf8(normalisePassphrase(passphrase)), salt, 256);
  return crypto.subtle.importKey('raw', bits as Uint8Array<ArrayBuffer>, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i);
  return out;
}

/** base64(salt 16 | iv 12 | AES-256-GCM ciphertext with its 16-byte tag), key from the normalised passphrase. */
export async function wrapSecret(secret: string, passphrase: string): Promise<string> {
  const salt = randomBytes(SALT_BYTES);
  const iv = randomBytes(IV_BYTES);
  const key = await wrappingKey(passphrase, salt);
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, utf8(secret)));
  const out = new Uint8Array(SALT_BYTES + IV_BYTES + sealed.length);
  out.set(salt, 0);
  out.set(iv, SALT_BYTES);
  out.set(sealed, SALT_BYTES + IV_BYTES);
  return toBase64(out);
}

/** Throws when the passphrase is wrong or the blob was altered (the tag check fails). */
export async function unwrapSecret(text: string, passphrase: string): Promise<string> {
  const blob = fromBase64(text);
  if (blob.length < SALT_BYTES + IV_BYTES + 16) throw new Error('wrapped secret too short');
  const salt = blob.slice(0, SALT_BYTES);
  const iv = blob.slice(SALT_BYTES, SALT_BYTES + IV_BYTES);
  const key = await wrappingKey(passphrase, salt);
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, blob.slice(SALT_BYTES + IV_BYTES));
  return new TextDecoder().decode(plain);
}

/** 32 characters of A-Z0-9, unbiased: bytes 252-255 are dropped. */
export function generateRecoveryKey(): string {
  let key = '';
  while (key.length < RECOVERY_KEY_LENGTH) {
    for (const byte of randomBytes(64)) {
      if (key.length >= RECOVERY_KEY_LENGTH) break;
      if (byte < 252) key += RECOVERY_ALPHABET[byte % 36];
    }
  }
  return key;
}

/** Eight groups of four joined by "-". */
export function formatRecoveryKey(key: string): string {
  const bare = normalisePassphrase(key);
  return (bare.match(/.{1,4}/g) ?? []).join('-');
}

export async function hashRecoveryKey(key: string, salt: string | Uint8Array): Promise<string> {
  const saltBytes = typeof salt === 'string' ? hexToBytes(salt) : new Uint8Array(salt);
  return bytesToHex(await pbkdf2Bits(utf8(normalisePassphrase(key)), saltBytes, 256));
}

/** An empty or absent sentinel passes; any other value than the marker means a wrong password. */
export function checkSentinel(value: string | null | undefined): void {
  if (value == null || value === '' || value === SENTINEL_MARKER) return;
  logInfo({ context: 'encryption', action: 'sentinel-mismatch', actual: value });
  throw new Error(SENTINEL_MISMATCH);
}
