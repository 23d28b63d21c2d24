/** The patients list (route "patients"); its list arrives with the patients feature. */

import { useTranslation } from 'react-i18next';
import { PageHeader } from '../components/common/PageHeader';

export function PatientsPage() {
  const { t } = useTranslation();
  return (
    <div data-testid="page-patients">
      <PageHeader title={t('nav.patients')} />
    </div>
  );
}
