/** The settings tab "display": Western or Arabic-Indic digits, each card previewing 1234. */

import { useTranslation } from 'react-i18next';
import { RadioCardGroup } from '../../components/common/RadioCardGroup';
import { SettingsSection } from './SettingsSection';
import { formatNumber } from '../../lib/locale/number';
import { setNumberingSystem, useNumberingSystem, type NumberingSystem } from '../../lib/preferences/numberingSystem';

const CARDS: readonly { value: NumberingSystem; label: string }[] = [
  { value: 'latn', label: 'settings.display.numberFormat.western' },
  { value: 'arab', label: 'settings.display.numberFormat.arabic' },
];

export function DisplayTab() {
  const { t } = useTranslation();
  const system = useNumberingSystem();
  return (
    <div className="max-w-2xl" data-testid="display-tab">
      <SettingsSection heading={t('settings.display.numberFormat')} description={t('settings.display.numberFormat.description')}>
        <RadioCardGroup
          label={t('settings.display.numberFormat')}
          value={system}
          onChange={setNumberingSystem}
          className="grid grid-cols-2 gap-4"
          testId="number-format-group"
          options={CARDS.map((card) => ({
            value: card.value,
            content: (
              // Each card shows its own digits, whatever the current choice (a sample, not a number of the screen).
              <div className="flex flex-col gap-2" data-numbering-sample={card.value}>
                <span className="font-medium">{t(card.label)}</span>
                <span className="text-xs text-muted-foreground">{t('settings.display.numberFormat.preview')}</span>
                <span dir="ltr" className="text-3xl font-semibold tabular-nums">
                  {formatNumber(1234, card.value)}
                </span>
              </div>
            ),
          }))}
        />
      </SettingsSection>
    </div>
  );
}
