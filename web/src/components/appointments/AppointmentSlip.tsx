/** The printed appointment slip: clinic title, patient, doctor, type, the long date and the 24-hour time. */

import { useTranslation } from 'react-i18next';
import { useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale, formatTime } from '../../lib/locale/date';

export interface AppointmentSlipProps {
  patientName: string;
  doctorName: string;
  typeName: string;
  startTime: number;
}

export function AppointmentSlip({ patientName, doctorName, typeName, startTime }: AppointmentSlipProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const rows: [string, string][] = [
    [t('patient.name'), patientName],
    [t('appointment.doctorName'), doctorName],
    [t('appointment.type'), typeName],
    [t('print.date'), formatDateForLocale(startTime, locale, 'long')],
    [t('appointment.time'), formatTime(startTime, { locale, hour12: false })],
  ];
  return (
    <div className="print-page">
      <div className="print-slip" data-testid="appointment-slip">
        <div className="print-header">
          <h1>{t('app.title')}</h1>
        </div>
        <div className="print-info-grid">
          {rows.map(([label, value]) => (
            <div key={label} className="print-info-row">
              <span className="print-label">{label}:</span>
              <bdi className="print-value">{value}</bdi>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
