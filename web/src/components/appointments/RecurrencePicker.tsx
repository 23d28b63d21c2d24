/**
 * The repeat block of a new booking: on/off, weekly / every two weeks / monthly, how many further
 * appointments (1 to 52), and a preview of the next dates counted from the booked date, with the
 * series' whole length and its last date.
 */

import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { FormattedDate } from '../common/FormattedDate';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { NumericInput } from '../patients/NumericInput';
import type { RecurrenceRule } from '../../db';
import { clampOccurrenceCount, PREVIEW_OCCURRENCES, recurrenceDates } from '../../lib/appointments/recurrence';
import { formatDateForLocale } from '../../lib/locale/date';
import { formatNumberWithLocale } from '../../lib/locale/number';
import { useNumberLocale } from '../../i18n/hooks';

export interface RecurrencePickerProps {
  enabled: boolean;
  frequency: RecurrenceRule;
  count: string;
  /** The booked start (local ms); NaN while the form has no date yet. */
  start: number;
  onChange: (patch: { recurring?: boolean; frequency?: RecurrenceRule; occurrenceCount?: string }) => void;
}

const FREQUENCIES: { value: RecurrenceRule; key: string }[] = [
  { value: 'weekly', key: 'booking.frequencyWeekly' },
  { value: 'biweekly', key: 'booking.frequencyBiweekly' },
  { value: 'monthly', key: 'booking.frequencyMonthly' },
];

export function RecurrencePicker({ enabled, frequency, count, start, onChange }: RecurrencePickerProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const justFocused = useRef(false);
  const dates = enabled && Number.isFinite(start) ? recurrenceDates(frequency, start, clampOccurrenceCount(count)) : [];
  const preview = dates.slice(1, 1 + PREVIEW_OCCURRENCES);
  const last = dates.at(-1);
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border p-3" data-testid="recurrence-picker">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{t('booking.recurring')}</span>
        <Button variant={enabled ? 'primary' : 'outline'} size="sm" aria-pressed={enabled} data-testid="recurrence-toggle" onClick={() => onChange({ recurring: !enabled })}>
          {t(enabled ? 'booking.recurringEnabled' : 'booking.recurringDisabled')}
        </Button>
      </div>
      {enabled ? (
        <>
          <div className="grid grid-cols-2 gap-3">
            <FormSection label={t('booking.frequency')} htmlFor="recurrence-frequency">
              <select
                id="recurrence-frequency"
                className={INPUT_CLASS}
                data-testid="recurrence-frequency"
                value={frequency}
                onChange={(e) => onChange({ frequency: e.target.value as RecurrenceRule })}
              >
                {FREQUENCIES.map((f) => (
                  <option key={f.value} value={f.value}>
                    {t(f.key)}
                  </option>
                ))}
              </select>
            </FormSection>
            <FormSection label={t('booking.occurrenceCount')} htmlFor="recurrence-count">
              <NumericInput
                id="recurrence-count"
                data-testid="recurrence-count"
                value={count}
                // Typing replaces the count shown ("4" means 4, not "124"): the field is selected when entered.
                onFocus={(e) => {
                  justFocused.current = true;
                  e.currentTarget.select();
                }}
                onMouseUp={(e) => {
                  if (justFocused.current) e.preventDefault();
                  justFocused.current = false;
                }}
                onValueChange={(text) => {
                  // An emptied field stays empty while typing; it becomes 1 when left.
                  const digits = text.replace(/[^0-9]/g, '');
                  onChange({ occurrenceCount: digits === '' ? '' : String(clampOccurrenceCount(digits)) });
                }}
                onBlur={() => onChange({ occurrenceCount: String(clampOccurrenceCount(count)) })}
              />
            </FormSection>
          </div>
          {preview.length > 0 ? (
            <div dir="rtl" className="text-sm" data-testid="recurrence-preview">
              <span className="font-medium">{t('booking.nextOccurrences')}</span>
              <ul className="mt-1 flex flex-col gap-0.5">
                {preview.map((ms) => (
                  <li key={ms} data-testid="recurrence-date">
                    <FormattedDate value={ms} format="long" />
                  </li>
                ))}
              </ul>
              {last !== undefined ? (
                <p className="mt-1 text-muted-foreground" data-testid="recurrence-total">
                  {t('booking.occurrenceTotal', { count: dates.length, n: formatNumberWithLocale(dates.length, locale), date: formatDateForLocale(last, locale, 'long') })}
                </p>
              ) : null}
            </div>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
