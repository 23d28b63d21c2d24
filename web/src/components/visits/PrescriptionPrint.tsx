/** The printed prescription of one visit: header, patient and visit type, diagnosis, treatment, medications, notes and the signature block. */

import { useTranslation } from 'react-i18next';
import type { PatientDoc, VisitDoc } from '../../db';
import { useDirection, useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale } from '../../lib/locale/date';
import { PrintRow } from '../patients/PatientSummaryPrint';

export function PrescriptionPrint({ patient, visit }: { patient: PatientDoc; visit: VisitDoc }) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const dir = useDirection();
  const date = formatDateForLocale(visit.visitDate, locale, 'long');
  const medications = visit.medications ?? [];
  return (
    <div className="print-page" dir={dir} data-testid="prescription-print">
      <header className="print-header">
        <h1>{t('app.title')}</h1>
        <div>{t('app.subtitle')}</div>
      </header>
      <div className="print-date">{date}</div>
      <div className="print-info-grid">
        <PrintRow label={t('patient.name')} value={patient.fullName} />
        <PrintRow label={t('visit.type')} value={t(`visit.type.${visit.visitType}`)} />
      </div>
      {visit.diagnosis ? (
        <>
          <h2 className="print-section-title">{t('visit.diagnosis')}</h2>
          <p>{visit.diagnosis}</p>
        </>
      ) : null}
      {visit.treatment ? (
        <>
          <h2 className="print-section-title">{t('visit.treatment')}</h2>
          <p>{visit.treatment}</p>
        </>
      ) : null}
      {medications.length > 0 ? (
        <>
          <h2 className="print-section-title">{t('visit.medications')}</h2>
          <table className="print-table">
            <thead>
              <tr>
                <th>{t('medication.name')}</th>
                <th>{t('medication.dosage')}</th>
                <th>{t('medication.duration')}</th>
              </tr>
            </thead>
            <tbody>
              {medications.map((m, i) => (
                <tr key={i}>
                  <td>{m.name}</td>
                  <td>{m.dosage}</td>
                  <td>{m.duration}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : null}
      {visit.doctorNotes ? (
        <>
          <h2 className="print-section-title">{t('visit.doctorNotes')}</h2>
          <p style={{ whiteSpace: 'pre-line' }}>{visit.doctorNotes}</p>
        </>
      ) : null}
      <div className="print-signature">
        <div className="print-signature-line">{t('print.doctorSignature')}</div>
        <div className="print-signature-line">
          {t('print.date')}: {date}
        </div>
      </div>
    </div>
  );
}
