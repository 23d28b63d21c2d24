/** The cover of the patient file: identity, medical chips (which filter the timeline), the next appointment and the permanent notes. */

import { useTranslation } from 'react-i18next';
import { Link } from 'react-router';
import type { AppointmentDoc, PatientDoc } from '../../db';
import { useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale, formatTime } from '../../lib/locale/date';
import { formatNumberWithLocale } from '../../lib/locale/number';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import { PhoneText } from '../common/PhoneText';
import { PatientName } from './PatientIdentity';

const UPCOMING_STATUSES = new Set(['booked', 'checked_in']);

/** The earliest booked or checked-in appointment starting now or later. */
export function nextAppointment(appointments: readonly AppointmentDoc[], now = Date.now()): AppointmentDoc | null {
  let next: AppointmentDoc | null = null;
  for (const a of appointments) {
    if (!UPCOMING_STATUSES.has(a.status) || a.startTime < now) continue;
    if (!next || a.startTime < next.startTime) next = a;
  }
  return next;
}

export interface PatientCoverProps {
  patient: PatientDoc;
  appointments: AppointmentDoc[];
  filter: string | null;
  onFilter: (text: string | null) => void;
  onCorrect: () => void;
  onRecordVisit: () => void;
}

export function PatientCover({ patient, appointments, filter, onFilter, onCorrect, onRecordVisit }: PatientCoverProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const age = typeof patient.yearOfBirth === 'number' && patient.yearOfBirth > 0 ? new Date().getFullYear() - patient.yearOfBirth : null;
  const gender = patient.gender ? t(`gender.${patient.gender}`) : null;
  const conditions = patient.chronicConditions ?? [];
  const allergies = patient.allergies ?? [];
  const upcoming = nextAppointment(appointments);
  const chip = (text: string, label: string, warning: boolean) => (
    <button
      key={`${warning ? 'a' : 'c'}-${text}`}
      type="button"
      aria-pressed={filter === text}
      data-testid={warning ? 'allergy-chip' : 'condition-chip'}
      onClick={() => onFilter(filter === text ? null : text)}
      className={`rounded-full border px-3 py-1 text-xs ${warning ? 'border-amber-400 bg-amber-50 text-amber-800' : 'border-border bg-muted'} ${filter === text ? 'ring-2 ring-ring' : ''}`}
    >
      {label}
    </button>
  );
  return (
    <section aria-label={t('patient.cover.label')} className="flex flex-col gap-4 rounded-xl border border-border p-4" data-testid="patient-cover">
      <div>
        <h1 className="text-xl font-bold">
          <PatientName name={patient.fullName} />
        </h1>
        <div className="text-sm text-muted-foreground">
          {patient.clinicFileNumber ? (
            <span>
              {t('patient.fileNumber')} <MixedText text={patient.clinicFileNumber} />
              {' · '}
            </span>
          ) : null}
          {gender ? <span>{gender}</span> : null}
          {gender && age !== null ? ' · ' : null}
          {age !== null ? (
            <span data-testid="patient-age">
              {formatNumberWithLocale(age, locale)} {t('patient.yearsOld')}
            </span>
          ) : null}
        </div>
      </div>
      <Button variant="outline" size="sm" className="self-start" onClick={onCorrect} data-testid="cover-correct">
        {t('patient.cover.correct')}
      </Button>
      {patient.phone ? <PhoneText phone={patient.phone} className="font-bold" /> : null}
      {patient.bloodType || conditions.length > 0 || allergies.length > 0 ? (
        <div className="flex flex-wrap gap-2">
          {patient.bloodType ? <span className="rounded-full border border-border px-3 py-1 text-xs">{t(`bloodType.${patient.bloodType}`)}</span> : null}
          {conditions.map((c) => chip(c, c, false))}
          {allergies.map((a) => chip(a, t('patient.cover.allergyChip', { name: a }), true))}
        </div>
      ) : null}
      <div className="flex flex-col gap-1">
        <h2 className="text-sm font-semibold">{t('patient.cover.nextAppointment')}</h2>
        <p className="text-sm" data-testid="next-appointment">
          {upcoming
            ? `${formatDateForLocale(upcoming.startTime, locale, 'long')} · ${formatTime(upcoming.startTime, { locale })}`
            : t('patient.cover.noUpcoming')}
        </p>
        <Link to={`/appointments?patientId=${encodeURIComponent(patient.id)}`} className="text-sm text-primary underline">
          {t('appointments.bookAppointment')}
        </Link>
      </div>
      <div className="flex flex-col gap-1">
        <h2 className="text-sm font-semibold">{t('patient.notes')}</h2>
        <p className="text-sm whitespace-pre-line" data-testid="cover-notes">
          {patient.notes ? patient.notes : t('patient.noneRecorded')}
        </p>
        <p className="text-xs text-muted-foreground">{t('patient.notesHelper')}</p>
        <Button size="sm" className="self-start" onClick={onRecordVisit} data-testid="cover-record-visit">
          {t('patient.recordVisit')}
        </Button>
      </div>
      {patient.address ? <p className="text-xs text-muted-foreground">{patient.address}</p> : null}
    </section>
  );
}
