// @vitest-environment jsdom
// Typed times and counts: the hours move on to the minutes as people type ("0830" reads 08:30,
// "0800" and "1300" never become 00:00), Arabic-Indic digits count; a typed recurrence count
// replaces the one shown ("4" means 4) and the preview says how many appointments the series
// makes in all; counts on the reception screens follow the numbering setting and Arabic's plural
// forms.
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { RecurrencePicker } from '../../src/components/appointments/RecurrencePicker';
import { DayAppointmentList } from '../../src/components/appointments/DayAppointmentList';
import { TimeField } from '../../src/components/common/TimeField';
import type { AppointmentDoc } from '../../src/db';
import { i18n, translationTables } from '../../src/i18n';
import { tanweenOnLetter } from '../../src/i18n/tanween';
import { completedTypedTime, typedTimeText, typedTimeValue } from '../../src/lib/locale/typedTime';
import { localDigits, setArabicNuSupportedForTests } from '../../src/lib/locale/number';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';
import { sampleDocs } from '../db/helpers';
import { openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');

describe('a time typed from the keyboard', () => {
  it.each([
    // typed, shown while typing, value, completed when left
    ['0830', '08:30', '08:30', '08:30'],
    ['0800', '08:00', '08:00', '08:00'],
    ['1300', '13:00', '13:00', '13:00'],
    ['830', '8:30', '08:30', '08:30'],
    ['٠٨٣٠', '08:30', '08:30', '08:30'],
    ['9:5', '9:5', '', '09:05'],
    ['13', '13', '', '13:00'],
    ['8', '8', '', '08:00'],
    ['2400', '24:00', '', ''],
    ['0875', '08:75', '', ''],
    ['08:30 ', '08:30', '08:30', '08:30'],
    ['', '', '', ''],
  ])('%j → shown %j, value %j, left as %j', (typed, shown, value, completed) => {
    expect(typedTimeText(typed)).toBe(shown);
    expect(typedTimeValue(typed)).toBe(value);
    expect(completedTypedTime(typed)).toBe(completed);
  });

  it('the field turns "0830", typed key by key, into 08:30 and reports it', () => {
    const reported: string[] = [];
    function Host() {
      const [value, setValue] = useState('');
      return (
        <TimeField
          data-testid="time"
          value={value}
          onValueChange={(v) => {
            reported.push(v);
            setValue(v);
          }}
        />
      );
    }
    render(<Host />);
    const field = screen.getByTestId('time') as HTMLInputElement;
    let typed = '';
    for (const key of '0830') {
      typed = field.value + key;
      fireEvent.change(field, { target: { value: typed } });
    }
    expect(field.value).toBe('08:30');
    expect(field.getAttribute('dir')).toBe('ltr');
    expect(reported.at(-1)).toBe('08:30');
  });
});

describe('the recurrence count', () => {
  function Host() {
    const [count, setCount] = useState('12');
    const start = new Date(2026, 11, 7, 10, 0).getTime();
    return <RecurrencePicker enabled frequency="weekly" count={count} start={start} onChange={(p) => p.occurrenceCount !== undefined && setCount(p.occurrenceCount)} />;
  }

  it('"4" typed into the field holding 12 means 4, and the preview gives the total and the last date', () => {
    render(<Host />);
    const field = screen.getByTestId('recurrence-count') as HTMLInputElement;
    expect(screen.getByTestId('recurrence-total').textContent).toBe('13 appointments in all, the last on March 1, 2027');
    fireEvent.focus(field);
    // Entering the field selects what it holds: the typed digit replaces it.
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 2]);
    fireEvent.change(field, { target: { value: '4' } });
    fireEvent.blur(field);
    expect(field.value).toBe('4');
    expect(screen.getAllByTestId('recurrence-date')).toHaveLength(4);
    expect(screen.getByTestId('recurrence-total').textContent).toBe('5 appointments in all, the last on January 4, 2027');
  });
});

describe('counts in the chosen digits and plural forms', () => {
  it('the day list chips use Arabic-Indic digits when chosen', async () => {
    setArabicNuSupportedForTests(true);
    setNumberingSystem('arab');
    try {
      const db = await openClinicDb();
      const day = new Date(2026, 11, 16).getTime();
      const a = (id: string, h: number) => ({ ...(sampleDocs().appointments as unknown as AppointmentDoc), id, startTime: day + h * 3_600_000, endTime: null, status: 'booked' as const });
      renderWithDb(db, <DayAppointmentList appointments={[a('a1', 9), a('a2', 10), a('a3', 11)]} dayStart={day} loading={false} patientNames={new Map()} doctorNames={new Map()} types={[]} onEdit={() => undefined} />);
      expect(screen.getByTestId('day-chip-booked').textContent).toContain('٣');
      expect(screen.getByTestId('day-chip-booked').textContent).not.toMatch(/[0-9]/);
    } finally {
      setNumberingSystem('latn');
      setArabicNuSupportedForTests(undefined);
    }
  });

  it.each([
    ['time.minutesAgo', 1, 'منذ دقيقة'],
    ['time.minutesAgo', 2, 'منذ دقيقتين'],
    ['time.minutesAgo', 5, 'منذ 5 دقائق'],
    ['time.minutesAgo', 11, 'منذ 11 دقيقة'],
    ['time.hoursAgo', 3, 'منذ 3 ساعات'],
    ['time.daysAgo', 2, 'منذ يومين'],
    ['time.daysAgo', 15, 'منذ 15 يومًا'],
  ])('Arabic %s with %i: %s', async (key, count, text) => {
    await i18n.changeLanguage('ar');
    try {
      expect(i18n.t(key, { count })).toBe(text);
    } finally {
      await i18n.changeLanguage('en');
    }
  });

  it.each([
    [1, 'حُفظت النسخة الاحتياطية في وجهة واحدة'],
    [2, 'حُفظت النسخة الاحتياطية في وجهتين'],
    [3, 'حُفظت النسخة الاحتياطية في ٣ وجهات'],
  ])('the backup notice for %i destinations: %s', async (count, text) => {
    await i18n.changeLanguage('ar');
    try {
      expect(i18n.t('backup.nativeBackupComplete', { count, n: localDigits(String(count), 'ar-SY-u-nu-arab') })).toBe(text);
    } finally {
      await i18n.changeLanguage('en');
    }
  });
});

describe('tanween', () => {
  it.each([
    ['يدوياً', 'يدويًا'],
    ['أهلاً وسهلاً', 'أهلًا وسهلًا'],
    ['يدويًا', 'يدويًا'],
    ['كتاب', 'كتاب'],
  ])('%s is written %s', (text, written) => expect(tanweenOnLetter(text)).toBe(written));

  it('no Arabic text of the UI puts the mark on an alef (the font draws it floating there)', () => {
    const floating = Object.entries(translationTables.ar).filter(([, text]) => text.includes('\u0627\u064B'));
    expect(floating).toEqual([]);
    expect(i18n.getFixedT('ar')('pairing.join.orManual')).not.toContain('\u0627\u064B');
  });
});
