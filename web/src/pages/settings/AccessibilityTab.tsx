/**
 * The settings tab "accessibility": font size (three cards previewing their own size) and contrast
 * (on, off, auto), with a preview box that is always drawn in high contrast.
 */

import { useTranslation } from 'react-i18next';
import { RadioCardGroup } from '../../components/common/RadioCardGroup';
import { SettingsSection } from './SettingsSection';
import {
  setContrastPreference,
  useContrastPreference,
  type ContrastPreference,
} from '../../lib/accessibility/contrast';
import {
  FONT_SIZE_PX,
  setFontSizePreference,
  useFontSizePreference,
  type FontSizePreference,
} from '../../lib/accessibility/fontSize';

const FONT_SIZES: readonly FontSizePreference[] = ['normal', 'large', 'xl'];
const CONTRASTS: readonly ContrastPreference[] = ['on', 'off', 'auto'];

export function AccessibilityTab() {
  const { t } = useTranslation();
  const fontSize = useFontSizePreference();
  const contrast = useContrastPreference();
  return (
    <div className="flex max-w-3xl flex-col gap-8" data-testid="accessibility-tab">
      <SettingsSection heading={t('settings.accessibility.fontSize.heading')} description={t('settings.accessibility.fontSize.description')}>
        <RadioCardGroup
          label={t('settings.accessibility.fontSize.heading')}
          value={fontSize}
          onChange={setFontSizePreference}
          className="grid gap-4 md:grid-cols-3"
          testId="font-size-group"
          options={FONT_SIZES.map((size) => ({
            value: size,
            content: (
              <div className="flex flex-col gap-2">
                <span className="font-medium">{t(`settings.accessibility.fontSize.${size}`)}</span>
                {/* Fixed pixel sizes: each card previews its own size whatever the current one is. */}
                <div style={{ fontSize: `${FONT_SIZE_PX[size]}px` }} className="flex flex-col gap-1 leading-relaxed">
                  <span lang="ar" dir="rtl">{t('settings.accessibility.preview.patientName')}</span>
                  <span lang="ar" dir="rtl" className="text-muted-foreground">{t('settings.accessibility.preview.visitNote')}</span>
                  <span lang="en" dir="ltr">{t('settings.accessibility.preview.englishLine')}</span>
                </div>
              </div>
            ),
          }))}
        />
      </SettingsSection>
      <SettingsSection heading={t('settings.accessibility.contrast.heading')} description={t('settings.accessibility.contrast.description')}>
        <RadioCardGroup
          label={t('settings.accessibility.contrast.heading')}
          value={contrast}
          onChange={setContrastPreference}
          className="grid gap-4 md:grid-cols-3"
          testId="contrast-group"
          options={CONTRASTS.map((value) => ({
            value,
            content: (
              <div className="flex flex-col gap-1">
                <span className="font-medium">{t(`settings.accessibility.contrast.${value}`)}</span>
                <span className="text-sm text-muted-foreground">{t(`settings.accessibility.contrast.${value}.description`)}</span>
              </div>
            ),
          }))}
        />
        <div data-contrast="on" className="flex flex-col gap-3 rounded-lg border-2 border-foreground bg-background p-4" data-testid="contrast-preview">
          <span className="text-xs font-semibold uppercase text-muted-foreground">{t('settings.accessibility.contrast.preview.label')}</span>
          <p className="font-medium">{t('settings.accessibility.contrast.preview.text')}</p>
          <div className="flex items-center gap-3">
            <span className="rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground">
              {t('settings.accessibility.contrast.preview.button')}
            </span>
            <span className="rounded-md border border-border bg-card px-3 py-2 text-sm text-muted-foreground">
              {t('settings.accessibility.contrast.preview.card')}
            </span>
          </div>
        </div>
      </SettingsSection>
    </div>
  );
}
