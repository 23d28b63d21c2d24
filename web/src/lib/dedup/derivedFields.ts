/**
 * A patient's derived fields, recomputed wherever the names, phone or year they come from change:
 * the search text, the phone's last four digits and, with the clinic's blind-index key, the
 * duplicate-detection hash (the first 8 bytes of an HMAC-SHA-256 over the normalised phone, full
 * name, father's name and year of birth). Every device must produce byte-identical values: the
 * hashes of two devices are compared with each other.
 */

import { buildSearchTokens, computePhoneLastFour, digitsOnly, normalizeArabic, toYearNumber } from '../normalize';

export interface DedupKeyFields {
  phone?: string | null;
  fullName?: string | null;
  fatherName?: string | null;
  yearOfBirth?: unknown;
}

export interface DerivedFieldSources extends DedupKeyFields {
  motherName?: string | null;
}

export interface DerivedPatientFields {
  searchTokens: string;
  phoneLastFour: string;
  dedupKeyHash?: string;
}

/** The hashed text: digits of the phone, folded full and father's names, the year; joined by U+0000. */
export function buildDedupKeyInput(fields: DedupKeyFields): string {
  return [
    digitsOnly(fields.phone),
    normalizeArabic(fields.fullName ?? ''),
    normalizeArabic(fields.fatherName ?? ''),
    String(toYearNumber(fields.yearOfBirth)),
  ].join('\u0000');
}

/** 16 lower-case hex characters: the first 8 bytes of the HMAC of the key input. */
export async function computeDedupKeyHash(key: CryptoKey, fields: DedupKeyFields): Promise<string> {
  const mac = await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(buildDedupKeyInput(fields)));
  return Array.from(new Uint8Array(mac, 0, 8), (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function computeDerivedPatientFields(
  fields: DerivedFieldSources,
  key: CryptoKey | null,
): Promise<DerivedPatientFields> {
  const derived: DerivedPatientFields = {
    searchTokens: buildSearchTokens(fields.fullName, fields.fatherName, fields.motherName),
    phoneLastFour: computePhoneLastFour(fields.phone),
  };
  if (key) derived.dedupKeyHash = await computeDedupKeyHash(key, fields);
  return derived;
}
