/**
 * A phone number as the screens show it: left to right inside the right-to-left page, in the
 * digits of the numbering preference like every other number (it is stored in ASCII digits, and
 * typed and searched in either).
 */

import { useUiFormat } from '../../i18n/hooks';
import { MixedText } from './MixedText';

export function PhoneText({ phone, className }: { phone: string; className?: string }) {
  const format = useUiFormat();
  return <MixedText text={format.digitsOf(phone)} direction="ltr" className={className} />;
}
