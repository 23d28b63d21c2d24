/** The settings tab "privacy": the privacy policy in six sections. */

import { useTranslation } from 'react-i18next';
import { ShieldIcon } from '../../components/common/icons';

const SECTIONS = ['dataStorage', 'encryption', 'errorReporting', 'retention', 'rights', 'thirdParty'] as const;

export function PrivacyTab() {
  const { t } = useTranslation();
  return (
    <section className="flex max-w-2xl flex-col gap-6" data-testid="privacy-tab">
      <div className="flex items-center gap-3">
        <ShieldIcon className="size-8 text-primary" />
        <h2 className="text-xl font-semibold">{t('privacy.noticeTitle')}</h2>
      </div>
      {SECTIONS.map((section) => (
        <div key={section} className="flex flex-col gap-1">
          <h3 className="font-semibold">{t(`privacy.notice.${section}Title`)}</h3>
          <p className="text-sm leading-relaxed text-muted-foreground">{t(`privacy.notice.${section}Body`)}</p>
        </div>
      ))}
    </section>
  );
}
