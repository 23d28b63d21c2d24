/**
 * A time-of-day field ("HH:MM", 24-hour): typed from the keyboard with the hours moving on to the
 * minutes, laid out left to right inside the right-to-left page so 09:00 never reads "00:09".
 * It reports "HH:MM" as soon as the typing forms a whole time, and completes what was typed when
 * the field is left; a value set from outside (an end time that follows the start) is shown as is.
 */

import { useEffect, useState, type InputHTMLAttributes } from 'react';
import { completedTypedTime, typedTimeText, typedTimeValue } from '../../lib/locale/typedTime';

export interface TimeFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange' | 'type'> {
  value: string;
  onValueChange: (value: string) => void;
}

export function TimeField({ value, onValueChange, className = '', onBlur, ...rest }: TimeFieldProps) {
  const [text, setText] = useState(value);
  // A value given from outside replaces the typing unless it is what the typing already says.
  useEffect(() => {
    setText((current) => (typedTimeValue(current) === value || (value === '' && typedTimeValue(current) === '') ? current : value));
  }, [value]);
  return (
    <input
      type="text"
      inputMode="numeric"
      dir="ltr"
      autoComplete="off"
      placeholder="--:--"
      maxLength={5}
      className={`morvid-time-field ${className}`}
      value={text}
      onChange={(e) => {
        const shown = typedTimeText(e.target.value);
        setText(shown);
        const next = typedTimeValue(shown);
        if (next !== value) onValueChange(next);
      }}
      onBlur={(e) => {
        // An unreadable time stays as typed (the form then asks for one); a readable one is completed.
        const done = completedTypedTime(text);
        if (done === '') return onBlur?.(e);
        setText(done);
        if (done !== value) onValueChange(done);
        onBlur?.(e);
      }}
      {...rest}
    />
  );
}
