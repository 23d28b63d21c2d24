/** How a patient is named on every screen: the name as a direction-isolated run, and the identity block in three sizes. */

import { useTranslation } from 'react-i18next';
import type { PatientDoc } from '../../db';
import { useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale } from '../../lib/locale/date';
import { formatNumberWithLocaleUngrouped } from '../../lib/locale/number';
import { MixedText } from '../common/MixedText';
import { PhoneText } from '../common/PhoneText';

export function PatientName({ name, className }: { name: string; className?: string }) {
  return <MixedText text={name} data-testid="patient-name" className={className} />;
}

type IdentityPatient = Pick<PatientDoc, 'fullName' | 'fatherName' | 'motherName' | 'phone' | 'yearOfBirth'>;

export interface PatientIdentityProps {
  patient: IdentityPatient | null;
  variant?: 'header' | 'compact' | 'full';
  showLastVisit?: boolean;
  lastVisitDate?: number | null;
  loading?: boolean;
}

function Bars({ count }: { count: number }) {
  return (
    <div className="flex flex-col gap-2" aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className={`h-4 animate-pulse rounded bg-muted ${i === 0 ? 'w-40' : 'w-28'}`} />
      ))}
    </div>
  );
}

export function PatientIdentity({ patient, variant = 'full', showLastVisit, lastVisitDate, loading }: PatientIdentityProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  if (variant === 'header') {
    if (loading || !patient) return <Bars count={2} />;
    return (
      <div data-testid="patient-identity">
        <div className="flex flex-wrap items-baseline gap-2">
          <PatientName name={patient.fullName} className="text-xl font-bold" />
          {patient.fatherName ? <MixedText text={patient.fatherName} className="text-muted-foreground" /> : null}
        </div>
        {typeof patient.yearOfBirth === 'number' ? (
          <div className="text-sm text-muted-foreground">
            {t('patients.identity.bornYear', { year: formatNumberWithLocaleUngrouped(patient.yearOfBirth, locale) })}
          </div>
        ) : null}
      </div>
    );
  }
  if (variant === 'compact') {
    if (!patient) return null;
    return (
      <span data-testid="patient-identity" className="inline-flex flex-wrap items-center gap-1">
        <PatientName name={patient.fullName} className="font-medium" />
        {patient.fatherName ? (
          <>
            <span aria-hidden="true">·</span>
            <MixedText text={patient.fatherName} className="text-muted-foreground" />
          </>
        ) : null}
        {patient.phone ? (
          <>
            <span aria-hidden="true">·</span>
            <PhoneText phone={patient.phone} className="text-muted-foreground" />
          </>
        ) : null}
      </span>
    );
  }
  if (loading || !patient) return <Bars count={3} />;
  const parents = [patient.fatherName, patient.motherName].filter((n): n is string => !!n);
  return (
    <div data-testid="patient-identity" className="flex flex-col">
      <PatientName name={patient.fullName} className="font-semibold" />
      {parents.length > 0 ? <MixedText text={parents.join(' · ')} className="text-sm text-muted-foreground" /> : null}
      <div className="flex flex-wrap gap-2 text-xs text-muted-foreground">
        {patient.phone ? <PhoneText phone={patient.phone} /> : null}
        {showLastVisit && typeof lastVisitDate === 'number' ? (
          <span>
            {t('patients.identity.lastVisit')} {formatDateForLocale(lastVisitDate, locale, 'long')}
          </span>
        ) : null}
      </div>
    </div>
  );
}
