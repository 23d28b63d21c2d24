/**
 * Shows a new recovery key once: copy, print, and continue only after the user confirms it is saved.
 * The printed page holds the title, the subtitle, the label, the key and the application's name.
 */

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyText } from '../../lib/clipboard';
import { formatRecoveryKey } from '../../lib/keys/keyMaterial';
import { logInfo } from '../../lib/log';
import { usePrintView, type ForgetPrintedView } from '../../lib/print/usePrintView';
import { Button } from '../common/Button';
import { CheckIcon, CopyIcon, PrinterIcon } from '../common/icons';

export function RecoveryKeyPrintView({ formattedKey }: { formattedKey: string }) {
  const { t } = useTranslation();
  return (
    <div className="print-page" data-testid="recovery-key-print">
      <div className="print-header">
        <h1>{t('recovery.title')}</h1>
        <p>{t('app.title')}</p>
      </div>
      <p>{t('recovery.subtitle')}</p>
      <p className="print-label" style={{ marginTop: '16pt' }}>
        {t('recovery.keyLabel')}
      </p>
      <p dir="ltr" translate="no" style={{ fontFamily: 'monospace', fontSize: '16pt', letterSpacing: '1pt', textAlign: 'left', wordBreak: 'break-all' }}>
        {formattedKey}
      </p>
    </div>
  );
}

export function RecoveryKeyScreen({ recoveryKey, onConfirm }: { recoveryKey: string; onConfirm: () => void }) {
  const { t } = useTranslation();
  const [confirmed, setConfirmed] = useState(false);
  const [copied, setCopied] = useState(false);
  const formatted = formatRecoveryKey(recoveryKey);
  const print = usePrintView();
  const forgetPrinted = useRef<ForgetPrintedView | null>(null);

  // The printed copy of the key leaves the page with this screen.
  useEffect(() => () => forgetPrinted.current?.(), []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = () => {
    copyText(formatted).then(
      () => setCopied(true),
      () => logInfo({ context: 'recovery', action: 'clipboard-copy-failed' }),
    );
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-muted/30 p-4" data-testid="recovery-key-screen">
      <div className="w-full max-w-lg rounded-xl border border-border bg-background p-6 shadow-sm">
        <h1 className="text-xl font-semibold">{t('recovery.title')}</h1>
        <p className="mt-2 text-sm text-muted-foreground">{t('recovery.subtitle')}</p>
        <p className="mt-4 text-sm font-medium">{t('recovery.keyLabel')}</p>
        <div className="mt-1 flex items-center gap-2">
          <code dir="ltr" translate="no" className="flex-1 rounded-md bg-muted p-3 font-mono text-sm break-all" data-testid="recovery-key">
            {formatted}
          </code>
          <Button variant="outline" size="sm" aria-label={t('recovery.copyToClipboard')} onClick={copy} data-testid="recovery-copy">
            {copied ? <CheckIcon className="size-4 text-green-700" /> : <CopyIcon className="size-4" />}
          </Button>
        </div>
        {copied ? <p className="mt-1 text-sm text-green-700">{t('recovery.copied')}</p> : null}
        <div className="mt-4">
          <Button variant="outline" onClick={() => {
              forgetPrinted.current = print(<RecoveryKeyPrintView formattedKey={formatted} />);
            }} data-testid="recovery-print">
            <PrinterIcon className="size-4" />
            {t('recovery.print')}
          </Button>
          <p className="mt-1 text-xs text-muted-foreground">{t('recovery.printInstructions')}</p>
        </div>
        <label className="mt-4 flex items-center gap-2 text-sm">
          <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} data-testid="recovery-confirm" />
          {t('recovery.confirmSaved')}
        </label>
        <Button className="mt-4 w-full" disabled={!confirmed} onClick={onConfirm} data-testid="recovery-continue">
          {t('recovery.continue')}
        </Button>
      </div>
    </div>
  );
}
