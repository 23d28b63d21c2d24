/**
 * The duplicate-detection blind index: a keyed hash over a patient's phone digits, folded name,
 * folded father's name and year of birth. Equal identities give equal hashes on every device of
 * the clinic, since each derives the same key from the clinic's database password; the stored hash
 * reveals nothing without that password.
 *
 * Key: HKDF-SHA-256 of the password's UTF-8 bytes, empty salt, info "morvid-dedup-blind-index-v1",
 * giving a 512-bit HMAC-SHA-256 key that cannot be exported and only signs. Hash: the first 8 bytes
 * of the HMAC of the key input text, as 16 lower-case hex characters.
 */

import { buildSearchTokens, computePhoneLastFour, digitsOnly, normalizeArabic, toYearNumber } from '../normalize';

/** The versioned label that keeps this key apart from every other use of the password (27 ASCII bytes). */
export const DEDUP_BLIND_INDEX_INFO = 'morvid-dedup-blind-index-v1';
export const DEDUP_HASH_BYTES = 8;

export interface DedupIdentity {
  phone?: string | null;
  fullName?: string | null;
  fatherName?: string | null;
  yearOfBirth?: unknown;
}

const utf8 = new TextEncoder();

export async function deriveDedupHmacKey(password: string): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey('raw', utf8.encode(password), 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: utf8.encode(DEDUP_BLIND_INDEX_INFO) },
    material,
    { name: 'HMAC', hash: 'SHA-256' },
    false,
    ['sign'],
  );
}

/**
 * Phone digits (all of them, prefixes kept), folded name, folded father's name and the year's
 * decimal text (0 when absent), joined by U+0000. Also the plain identity key of the re-import.
 */
export function buildDedupKeyInput(identity: DedupIdentity): string {
  return [
    digitsOnly(identity.phone),
    normalizeArabic(identity.fullName ?? ''),
    normalizeArabic(identity.fatherName ?? ''),
    String(toYearNumber(identity.yearOfBirth)),
  ].join('\u0000');
}

function hex(bytes: Uint8Array): string {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

export async function computeDedupKeyHash(key: CryptoKey, identity: DedupIdentity): Promise<string> {
  const mac = await crypto.subtle.sign('HMAC', key, utf8.encode(buildDedupKeyInput(identity)));
  return hex(new Uint8Array(mac).subarray(0, DEDUP_HASH_BYTES));
}

export interface DerivedPatientSources extends DedupIdentity {
  motherName?: string | null;
}

export interface DerivedPatientFields {
  searchTokens: string;
  phoneLastFour: string;
  dedupKeyHash?: string;
}

/** The fields every patient writer derives from the names and the phone; the hash only with a key. */
export async function computeDerivedPatientFields(
  sources: DerivedPatientSources,
  key: CryptoKey | null | undefined,
): Promise<DerivedPatientFields> {
  const derived: DerivedPatientFields = {
    searchTokens: buildSearchTokens(sources.fullName, sources.fatherName, sources.motherName),
    phoneLastFour: computePhoneLastFour(sources.phone),
  };
  if (key) derived.dedupKeyHash = await computeDedupKeyHash(key, sources);
  return derived;
}
