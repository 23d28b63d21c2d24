/** The small button that switches between Arabic and English; it reads the other language's name. */

import { useTranslation } from 'react-i18next';
import { toggleLanguage } from '../../i18n';

export function LanguageToggle({ className = '' }: { className?: string }) {
  const { t, i18n } = useTranslation();
  const label = t('language.toggle');
  // The name is written in the other language, and marked as such.
  const other = i18n.language === 'ar' ? 'en' : 'ar';
  return (
    <button
      type="button"
      className={`rounded-md px-2 py-1 text-sm text-muted-foreground hover:bg-muted hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none ${className}`}
      aria-label={label}
      lang={other}
      data-testid="language-toggle"
      onClick={() => void toggleLanguage()}
    >
      {label}
    </button>
  );
}
