/**
 * The patient of a booking or a walk-in: found by search (name, phone digits, year) or created on
 * the spot with the quick-patient dialog, whose new patient is then picked. Typing again clears the
 * chosen patient; the chosen one is shown as a small card.
 */

import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import { INPUT_CLASS } from '../patients/FormSection';
import type { PatientDoc } from '../../db';
import { usePatient } from '../../lib/patients/hooks';
import { usePatientSearch } from '../../lib/search/usePatientSearch';
import { QuickPatientDialog } from './QuickPatientDialog';

const MAX_PATIENT_RESULTS = 10;

/** One row of the results list, chosen by a click or Enter. */
function PickerOption({ testId, className = '', onChoose, children }: { testId: string; className?: string; onChoose: () => void; children: ReactNode }) {
  return (
    <div
      role="option"
      aria-selected={false}
      tabIndex={0}
      data-testid={testId}
      className={`cursor-pointer px-3 py-1.5 text-sm hover:bg-muted ${className}`}
      onClick={onChoose}
      onKeyDown={(e) => e.key === 'Enter' && onChoose()}
    >
      {children}
    </div>
  );
}

export interface PatientPickerProps {
  patientId: string;
  onPick: (id: string) => void;
  /** A patient created with "save patient only": handed here instead of being picked, when given. */
  onSavedOnly?: (patient: PatientDoc) => void;
}

export function PatientPicker({ patientId, onPick, onSavedOnly }: PatientPickerProps) {
  const { t } = useTranslation();
  const { clinicId } = useDatabase();
  const [query, setQuery] = useState('');
  const [creating, setCreating] = useState(false);
  const { results, loading } = usePatientSearch(query, clinicId);
  const { patient } = usePatient(patientId || undefined);
  const shown = results.slice(0, MAX_PATIENT_RESULTS);
  const pick = (p: PatientDoc) => {
    onPick(p.id);
    setQuery('');
  };
  return (
    <div className="flex flex-col gap-2">
      {patientId && patient ? (
        <div className="flex items-center justify-between rounded-md border border-border bg-muted/40 px-3 py-2" data-testid="booking-patient-card">
          <span className="flex flex-col">
            <MixedText className="font-medium" text={patient.fullName} />
            {patient.fatherName || patient.phone ? (
              <span className="text-xs text-muted-foreground">
                {patient.fatherName ? <MixedText text={patient.fatherName} /> : null}
                {patient.fatherName && patient.phone ? ' · ' : null}
                {patient.phone ? <MixedText text={patient.phone} direction="ltr" /> : null}
              </span>
            ) : null}
          </span>
        </div>
      ) : null}
      <input
        className={INPUT_CLASS}
        placeholder={t('booking.searchPatient')}
        aria-label={t('booking.searchPatient')}
        data-testid="booking-patient-search"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          // Typing again clears the chosen patient.
          if (patientId) onPick('');
        }}
      />
      {query.trim() !== '' ? (
        <div role="listbox" aria-label={t('booking.patientResults')} className="max-h-48 overflow-y-auto rounded-md border border-border" data-testid="booking-patient-results">
          {shown.map((p) => (
            <PickerOption key={p.id} testId="booking-patient-option" onChoose={() => pick(p)}>
              <MixedText text={p.fullName} />
              {p.fatherName ? <span className="text-muted-foreground"> · {p.fatherName}</span> : null}
            </PickerOption>
          ))}
          {!loading && shown.length === 0 ? <div className="px-3 py-1.5 text-sm text-muted-foreground">{t('booking.noResults')}</div> : null}
          <PickerOption testId="booking-create-patient" className="border-t border-border text-primary" onChoose={() => setCreating(true)}>
            {t('booking.createNewPatient')}
          </PickerOption>
        </div>
      ) : (
        <Button variant="ghost" size="sm" className="self-start text-primary" data-testid="booking-create-patient-empty" onClick={() => setCreating(true)}>
          {t('booking.createNewPatient')}
        </Button>
      )}
      {creating ? (
        <QuickPatientDialog
          initialName={query.trim()}
          onClose={() => setCreating(false)}
          onCreated={(created, skipVisit) => {
            setCreating(false);
            if (skipVisit && onSavedOnly) onSavedOnly(created);
            else pick(created);
          }}
        />
      ) : null}
    </div>
  );
}
