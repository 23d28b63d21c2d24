/** Staff PINs: 4 to 6 ASCII digits (Arabic-Indic digits accepted), kept as bcrypt hashes "$2b$10$…". */

import bcrypt from 'bcryptjs';
import { toAsciiDigits } from '../normalize';

export const PIN_COST = 10;
export const PIN_PATTERN = /^[0-9]{4,6}$/;

export function normalisePin(text: string): string {
  return toAsciiDigits(text);
}

export function isValidPin(text: string): boolean {
  return PIN_PATTERN.test(normalisePin(text));
}

export async function hashPin(pin: string): Promise<string> {
  const digits = normalisePin(pin);
  if (!PIN_PATTERN.test(digits)) throw new Error('staff.pinError');
  const salt = await bcrypt.genSalt(PIN_COST);
  return bcrypt.hash(digits, salt);
}

export function verifyPin(pin: string, pinHash: string): Promise<boolean> {
  return bcrypt.compare(normalisePin(pin), pinHash);
}
