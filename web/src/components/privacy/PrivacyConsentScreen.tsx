/**
 * The privacy notice that gates the application until accepted: storing the data locally and
 * encrypted must be acknowledged; error reporting is optional (its answer is stored, and nothing is
 * ever sent).
 */

import { useId, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { LanguageToggle } from '../common/LanguageToggle';
import { ShieldIcon } from '../common/icons';

export const PRIVACY_CONSENT_KEY = 'morvid_privacy_consent';
export const ERROR_REPORTING_CONSENT_KEY = 'morvid_error_reporting_consent';

export function hasPrivacyConsent(): boolean {
  try {
    return localStorage.getItem(PRIVACY_CONSENT_KEY) === 'true';
  } catch {
    return false;
  }
}

export function recordPrivacyConsent(errorReporting: boolean): void {
  try {
    localStorage.setItem(PRIVACY_CONSENT_KEY, 'true');
    localStorage.setItem(ERROR_REPORTING_CONSENT_KEY, errorReporting ? 'true' : 'false');
  } catch {
    // Accepted for this run; the notice shows again at the next start.
  }
}

function ConsentCheckbox(props: { checked: boolean; onChange: (v: boolean) => void; label: string; description: string; testId: string }) {
  const id = useId();
  return (
    <div className="flex items-start gap-3 rounded-lg border border-border p-4">
      <input
        id={id}
        type="checkbox"
        data-testid={props.testId}
        className="mt-1 size-4 accent-[hsl(var(--primary))]"
        checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      <label htmlFor={id} className="flex flex-col gap-1">
        <span className="font-medium">{props.label}</span>
        <span className="text-sm text-muted-foreground">{props.description}</span>
      </label>
    </div>
  );
}

export function PrivacyConsentScreen({ onAccepted }: { onAccepted: () => void }) {
  const { t } = useTranslation();
  const [dataStorage, setDataStorage] = useState(false);
  const [errorReporting, setErrorReporting] = useState(false);

  const accept = () => {
    recordPrivacyConsent(errorReporting);
    onAccepted();
  };

  return (
    <div className="relative flex min-h-screen items-center justify-center bg-muted p-4" data-testid="privacy-consent">
      <div className="absolute start-4 top-4">
        <LanguageToggle />
      </div>
      <div className="flex w-full max-w-lg flex-col gap-6 rounded-xl border border-border bg-card p-8 shadow-sm">
        <div className="flex flex-col items-center gap-2 text-center">
          <ShieldIcon className="size-12 text-primary" />
          <h1 className="text-2xl font-bold">{t('privacy.consentTitle')}</h1>
          <p className="text-muted-foreground">{t('privacy.consentSubtitle')}</p>
        </div>
        <div className="flex flex-col gap-3">
          <ConsentCheckbox
            testId="consent-data-storage"
            checked={dataStorage}
            onChange={setDataStorage}
            label={t('privacy.dataStorageLabel')}
            description={t('privacy.dataStorageDesc')}
          />
          <ConsentCheckbox
            testId="consent-error-reporting"
            checked={errorReporting}
            onChange={setErrorReporting}
            label={t('privacy.errorReportingLabel')}
            description={t('privacy.errorReportingDesc')}
          />
        </div>
        <div className="flex flex-col gap-2">
          <Button disabled={!dataStorage} onClick={accept} data-testid="consent-accept">
            {t('privacy.accept')}
          </Button>
          {!dataStorage ? <p className="text-center text-sm text-muted-foreground">{t('privacy.requiredHint')}</p> : null}
        </div>
      </div>
    </div>
  );
}
