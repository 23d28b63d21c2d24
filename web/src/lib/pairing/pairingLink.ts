/**
 * The pairing link and PIN as people pass them between devices: the link the host shows as a QR
 * code ("morvid://pair?ip=…&port=…&pin=…&clinicId=…"), how a pasted link is read back, the PIN as
 * typed (Arabic-Indic digits folded), and which hub addresses another device can reach at all.
 */

import { toAsciiDigits } from '../normalize';

export const PAIRING_LINK_PREFIX = 'morvid://';
// A pairing link has no host of its own; this one lets the standard URL parser read it.
const PLACEHOLDER_ORIGIN = 'https://pairing.invalid/';

export interface ParsedPairingLink {
  ip?: string;
  port?: string;
  pin?: string;
  clinicId?: string;
}

/** Parameters in the fixed order ip, port, pin, clinicId; the port and the PIN are never encoded. */
export function buildPairingLink(ip: string, port: number, pin: string, clinicId: string): string {
  return `morvid://pair?ip=${encodeURIComponent(ip)}&port=${port}&pin=${pin}&clinicId=${encodeURIComponent(clinicId)}`;
}

/** Reads ip, port, pin and clinicId from a pasted link or any URL with those parameters. */
export function parsePairingLink(text: string): ParsedPairingLink {
  const asUrl = text.startsWith(PAIRING_LINK_PREFIX) ? PLACEHOLDER_ORIGIN + text.slice(PAIRING_LINK_PREFIX.length) : text;
  let url: URL;
  try {
    url = new URL(asUrl);
  } catch {
    return {};
  }
  const out: ParsedPairingLink = {};
  for (const name of ['ip', 'port', 'pin', 'clinicId'] as const) {
    const value = url.searchParams.get(name);
    if (value !== null) out[name] = value;
  }
  return out;
}

/** Six ASCII digits, or null: white space around is dropped and Arabic-Indic digits are folded. */
export function normalizePairingPin(text: string): string | null {
  const folded = toAsciiDigits(text.trim());
  return /^[0-9]{6}$/.test(folded) ? folded : null;
}

/** A loopback or link-local address, an empty one or port 0 cannot be reached from another device. */
export function isUsableLanAddress(ip: string, port: number): boolean {
  return port > 0 && ip !== '' && !ip.startsWith('127.') && !ip.startsWith('169.254.');
}
