/**
 * A calendar-date field that can be empty and says so: while it holds no date and is not being
 * typed in, the browser's own stand-in (today's date, greyed, in WebKit) is hidden behind the
 * field's placeholder text, so an empty follow-up never reads as a date. A filled field offers a
 * clear button.
 */

import type { InputHTMLAttributes } from 'react';

export interface DateFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type' | 'placeholder'> {
  /** "YYYY-MM-DD", or "" for none. */
  value: string;
  onValueChange: (value: string) => void;
  /** Shown while the field is empty. */
  emptyText: string;
  clearLabel: string;
}

export function DateField({ value, onValueChange, emptyText, clearLabel, className = '', ...rest }: DateFieldProps) {
  const empty = value === '';
  return (
    <span className="morvid-date-field relative block">
      <input
        type="date"
        dir="ltr"
        className={`${className} ${empty ? 'morvid-date-empty' : ''}`}
        data-empty={empty ? 'true' : undefined}
        value={value}
        onChange={(e) => onValueChange(e.target.value)}
        {...rest}
      />
      {empty ? (
        <span className="morvid-date-placeholder" aria-hidden="true">
          {emptyText}
        </span>
      ) : (
        <button type="button" className="morvid-date-clear" aria-label={clearLabel} title={clearLabel} onClick={() => onValueChange('')}>
          ×
        </button>
      )}
    </span>
  );
}
