/** The dashboard (route "/"). Its panels arrive with the dashboard feature; the guided tour starts here. */

import { useTranslation } from 'react-i18next';
import { PageHeader } from '../components/common/PageHeader';
import { useOnboarding } from '../lib/onboarding/useOnboarding';

export function DashboardPage() {
  const { t } = useTranslation();
  useOnboarding();
  return (
    <div data-testid="page-dashboard">
      <PageHeader title={t('nav.dashboard')} />
    </div>
  );
}
