/**
 * The doctor form's specialization field: a searchable list grouped by category (each entry shows
 * its Arabic and English labels), keyboard-navigable, or a free-text field for a specialization the
 * list does not have. The stored value is the Arabic label, or the custom text as typed.
 */

import { useMemo, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { INPUT_CLASS } from '../patients/FormSection';
import {
  CATEGORY_LABEL_KEYS,
  filterSpecializations,
  findSpecialization,
  SPECIALIZATION_CATEGORIES,
  specializationLabelKey,
} from '../../lib/doctors/medicalFields';

export interface SpecializationPickerProps {
  value: string;
  onChange: (value: string) => void;
  onBlur?: () => void;
  invalid?: boolean;
}

/** A stored value that is neither a listed label nor a key opens in free-text mode. */
export function opensAsCustom(value: string): boolean {
  return value.trim() !== '' && !findSpecialization(value);
}

export function SpecializationPicker({ value, onChange, onBlur, invalid }: SpecializationPickerProps) {
  const { t, i18n } = useTranslation();
  const english = useMemo(() => i18n.getFixedT('en'), [i18n]);
  const [custom, setCustom] = useState(() => opensAsCustom(value));
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const matches = useMemo(() => filterSpecializations(query, (key) => english(specializationLabelKey(key))), [query, english]);
  const picked = custom ? undefined : findSpecialization(value);

  const pick = (index: number) => {
    const entry = matches[index];
    if (!entry) return;
    onChange(entry.ar);
    setQuery('');
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setHighlight((h) => Math.min(matches.length - 1, h + 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setHighlight((h) => Math.max(0, h - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      pick(highlight);
    }
  };

  if (custom) {
    return (
      <div className="flex gap-2">
        <input
          className={INPUT_CLASS}
          aria-label={t('doctor.customSpecialization')}
          placeholder={t('doctor.customSpecialization')}
          aria-invalid={invalid || undefined}
          data-testid="doctor-specialization-custom"
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onBlur={onBlur}
        />
        <Button
          variant="outline"
          size="sm"
          aria-label={t('doctor.clearSpecialization')}
          onClick={() => {
            setCustom(false);
            onChange('');
          }}
        >
          ×
        </Button>
      </div>
    );
  }

  if (picked) {
    return (
      <div className="flex items-center justify-between rounded-md border border-border px-3 py-2" data-testid="doctor-specialization-picked">
        <span>
          {picked.ar} / {english(specializationLabelKey(picked.key))}
        </span>
        <Button variant="ghost" size="sm" aria-label={t('doctor.clearSpecialization')} onClick={() => onChange('')}>
          ×
        </Button>
      </div>
    );
  }

  let index = -1;
  return (
    <div className="flex flex-col gap-2">
      <input
        className={INPUT_CLASS}
        placeholder={t('doctor.specialtySearch')}
        aria-label={t('doctor.specialtySearch')}
        aria-invalid={invalid || undefined}
        data-testid="doctor-specialization-search"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={onKeyDown}
        onBlur={onBlur}
      />
      {matches.length === 0 ? (
        <div className="flex items-center justify-between gap-2 text-sm">
          <span className="text-muted-foreground">{t('doctor.noSpecialtyMatch')}</span>
          <Button
            variant="outline"
            size="sm"
            data-testid="doctor-specialization-create-custom"
            onClick={() => {
              setCustom(true);
              onChange(query);
            }}
          >
            {t('doctor.createCustom')}
          </Button>
        </div>
      ) : (
        <div role="listbox" aria-label={t('doctor.specialization')} className="max-h-48 overflow-y-auto rounded-md border border-border">
          {SPECIALIZATION_CATEGORIES.map((category) => {
            const entries = matches.filter((m) => m.category === category);
            if (entries.length === 0) return null;
            return (
              <div key={category} role="group" aria-label={t(CATEGORY_LABEL_KEYS[category])}>
                <div className="bg-muted px-3 py-1 text-xs font-semibold text-muted-foreground">{t(CATEGORY_LABEL_KEYS[category])}</div>
                {entries.map((entry) => {
                  index += 1;
                  const mine = index;
                  return (
                    <div
                      key={entry.key}
                      role="option"
                      aria-selected={mine === highlight}
                      data-testid={`specialization-${entry.key}`}
                      className={`cursor-pointer px-3 py-1.5 text-sm ${mine === highlight ? 'bg-primary/10' : 'hover:bg-muted'}`}
                      onMouseDown={(e) => {
                        e.preventDefault();
                        pick(mine);
                      }}
                    >
                      {entry.ar} / {english(specializationLabelKey(entry.key))}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
