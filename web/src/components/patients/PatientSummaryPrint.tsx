/** The printed patient summary: demographics, conditions and allergies, and the 20 newest visits. */

import { useTranslation } from 'react-i18next';
import type { PatientDoc, VisitDoc } from '../../db';
import { useDirection, useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale } from '../../lib/locale/date';
import { formatNumberWithLocaleUngrouped } from '../../lib/locale/number';

export const SUMMARY_VISITS = 20;

export function PrintRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="print-info-row">
      <span className="print-label">{label}:</span> <span className="print-value">{value}</span>
    </div>
  );
}

export function PatientSummaryPrint({ patient, visits }: { patient: PatientDoc; visits: VisitDoc[] }) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const dir = useDirection();
  const none = t('patient.noneRecorded');
  const list = (items: string[] | undefined) => (items && items.length > 0 ? items.join('، ') : none);
  const recent = visits.slice(0, SUMMARY_VISITS);
  return (
    <div className="print-page" dir={dir} data-testid="patient-summary-print">
      <header className="print-header">
        <h1>{t('app.title')}</h1>
        <div>{t('print.patientSummary')}</div>
      </header>
      <div className="print-date">{formatDateForLocale(Date.now(), locale, 'long')}</div>
      <h2 className="print-section-title">{t('print.demographics')}</h2>
      <div className="print-info-grid">
        <PrintRow label={t('patient.name')} value={patient.fullName} />
        <PrintRow label={t('patient.fatherName')} value={patient.fatherName || none} />
        <PrintRow
          label={t('patient.yearOfBirth')}
          value={typeof patient.yearOfBirth === 'number' ? formatNumberWithLocaleUngrouped(patient.yearOfBirth, locale) : none}
        />
        <PrintRow label={t('patient.gender')} value={patient.gender ? t(`gender.${patient.gender}`) : none} />
        <PrintRow label={t('patient.phone')} value={patient.phone || none} />
        <PrintRow label={t('patient.bloodType')} value={patient.bloodType || none} />
      </div>
      <h2 className="print-section-title">{t('medicalHistory.conditions')}</h2>
      <p>{list(patient.chronicConditions)}</p>
      <h2 className="print-section-title">{t('medicalHistory.allergies')}</h2>
      <p>{list(patient.allergies)}</p>
      {recent.length > 0 ? (
        <>
          <h2 className="print-section-title">{t('print.recentVisits')}</h2>
          <table className="print-table">
            <thead>
              <tr>
                <th>{t('visit.date')}</th>
                <th>{t('visit.type')}</th>
                <th>{t('visit.diagnosis')}</th>
                <th>{t('visit.treatment')}</th>
              </tr>
            </thead>
            <tbody>
              {recent.map((v) => (
                <tr key={v.id}>
                  <td>{formatDateForLocale(v.visitDate, locale, 'long')}</td>
                  <td>{t(`visit.type.${v.visitType}`)}</td>
                  <td>{v.diagnosis || '-'}</td>
                  <td>{v.treatment || '-'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : null}
    </div>
  );
}
