/**
 * The notice of an import that was cut off during its commit: how many of its rows were written,
 * and the way to finish it (the same file imported again; the rows already written are recognised
 * and left out). Dismissing it forgets the marker.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { useDatabase } from '../../lib/dbContext';
import { clearImportInProgress, findInterruptedImport, type InterruptedImport } from '../../lib/import/interrupted';
import { errorMessage, logInfo } from '../../lib/log';

export function InterruptedImportNotice({ onFinish }: { onFinish: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [found, setFound] = useState<InterruptedImport | null>(null);
  useEffect(() => {
    if (!db) return;
    let live = true;
    findInterruptedImport(db.patients)
      .then((hit) => live && setFound(hit))
      .catch((err) => logInfo({ context: 'import', action: 'interrupted-import-check-failed', error: errorMessage(err) }));
    return () => {
      live = false;
    };
  }, [db]);
  if (!found) return null;
  const dismiss = () => {
    clearImportInProgress();
    setFound(null);
  };
  return (
    <div role="status" className="space-y-2 rounded-lg border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900" data-testid="import-interrupted">
      <p className="font-medium">{t('import.interrupted.title')}</p>
      <p>
        {t('import.interrupted.written')} <FormattedNumber value={found.written} /> / <FormattedNumber value={found.totalRows} />
      </p>
      <p>{t('import.interrupted.howToFinish')}</p>
      <div className="flex gap-2">
        <Button
          size="sm"
          onClick={() => {
            dismiss();
            onFinish();
          }}
          data-testid="import-interrupted-finish"
        >
          {t('import.interrupted.finish')}
        </Button>
        <Button size="sm" variant="ghost" onClick={dismiss}>
          {t('import.interrupted.dismiss')}
        </Button>
      </div>
    </div>
  );
}
