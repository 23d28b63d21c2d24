/**
 * A translated text with one placeholder filled by an identifier (a version, a clinic id, a file
 * name): shown as it stands, isolated and left to right inside the sentence around it, and marked
 * as not to be translated. `text` is the translation looked up without that value.
 */

import { MixedText } from './MixedText';

export interface TextWithValueProps {
  text: string;
  name: string;
  value: string;
  className?: string;
  'data-testid'?: string;
}

export function TextWithValue({ text, name, value, className, 'data-testid': testId }: TextWithValueProps) {
  const [before, after = ''] = text.split(`{{${name}}}`);
  return (
    <span className={className} data-testid={testId}>
      {before}
      <MixedText text={value} direction="ltr" translate="no" />
      {after}
    </span>
  );
}
