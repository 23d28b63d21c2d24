/** One patient's file (route "patients/:id"); its content arrives with the patient file feature. */

import { useParams } from 'react-router';
import { useTranslation } from 'react-i18next';
import { MixedText } from '../components/common/MixedText';
import { PageHeader } from '../components/common/PageHeader';

export function PatientDetailPage() {
  const { t } = useTranslation();
  const { id = '' } = useParams();
  return (
    <div data-testid="page-patient-detail" data-patient-id={id}>
      <PageHeader title={t('nav.patients')} actions={<MixedText text={id} className="text-sm text-muted-foreground" />} />
    </div>
  );
}
