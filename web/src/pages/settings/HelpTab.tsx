/** The settings tab "help": restart the guided tour. */

import { useTranslation } from 'react-i18next';
import { Button } from '../../components/common/Button';
import { RefreshIcon } from '../../components/common/icons';
import { resetOnboarding } from '../../lib/onboarding/completion';
import { startTour } from '../../lib/onboarding/useOnboarding';

export function HelpTab() {
  const { t } = useTranslation();
  return (
    <section className="flex flex-col items-start gap-4" data-testid="help-tab">
      <h2 className="text-lg font-semibold">{t('settings.helpTab')}</h2>
      <Button
        variant="outline"
        data-testid="restart-tour"
        onClick={() => {
          resetOnboarding();
          void startTour();
        }}
      >
        <RefreshIcon className="size-4" />
        {t('onboarding.restartTour')}
      </Button>
    </section>
  );
}
