/**
 * Names, numbers, identifiers and Latin text inside the right-to-left layout: a bidirectionally
 * isolated run, so that its own direction never reorders the surrounding text.
 */

import type { HTMLAttributes } from 'react';

export interface MixedTextProps extends Omit<HTMLAttributes<HTMLElement>, 'dir' | 'lang'> {
  text: string | number;
  direction?: 'ltr' | 'rtl' | 'auto';
  language?: string;
}

export function MixedText({ text, direction = 'auto', language, ...rest }: MixedTextProps) {
  return (
    <bdi dir={direction} lang={language} {...rest}>
      {text}
    </bdi>
  );
}
