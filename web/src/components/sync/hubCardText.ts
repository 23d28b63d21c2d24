/** The hub card's small text rules: the port field. */

import { toAsciiDigits } from '../../lib/normalize';
import { HUB_PORT } from '../../lib/sync/hub';

export const PORT_FIELD_DEFAULT = String(HUB_PORT);
const PORT_DIGITS = 5;

/** What the port field keeps of a typed text: Arabic-Indic digits as ASCII, nothing but digits, five at most. */
export function portFieldText(typed: string): string {
  return toAsciiDigits(typed).replace(/[^0-9]/g, '').slice(0, PORT_DIGITS);
}

/** The port to start on: the field as a decimal number, 4242 when it does not parse or is 0. */
export function portFromField(text: string): number {
  const port = parseInt(text, 10);
  return Number.isFinite(port) && port > 0 ? port : HUB_PORT;
}
