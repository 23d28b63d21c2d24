/** The appointments calendar and walk-in queue (route "appointments"); they arrive with the appointments feature. */

import { useTranslation } from 'react-i18next';
import { PageHeader } from '../components/common/PageHeader';

export function AppointmentsPage() {
  const { t } = useTranslation();
  return (
    <div data-testid="page-appointments">
      <PageHeader title={t('nav.appointments')} />
    </div>
  );
}
