/** A text input with the numeric keyboard whose typed digits are folded to ASCII ("arabic-digits" preset). */

import type { InputHTMLAttributes } from 'react';
import { applyInputPreset } from '../../lib/normalize';
import { INPUT_CLASS } from './FormSection';

export interface NumericInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange'> {
  value: string | number | null | undefined;
  onValueChange: (text: string) => void;
}

export function NumericInput({ value, onValueChange, className = '', ...rest }: NumericInputProps) {
  return (
    <input
      type="text"
      inputMode="numeric"
      dir="ltr"
      className={`${INPUT_CLASS} ${className}`}
      value={value === null || value === undefined ? '' : String(value)}
      onChange={(e) => onValueChange(applyInputPreset('arabic-digits', e.target.value))}
      {...rest}
    />
  );
}
