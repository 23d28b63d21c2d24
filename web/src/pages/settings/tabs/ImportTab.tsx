/** The settings tab "import": a new import, the saved import profiles, the spreadsheet size note and the export. */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../../components/common/Button';
import { ImportProfilesList } from '../../../components/import/ImportProfilesList';
import { InterruptedImportNotice } from '../../../components/import/InterruptedImportNotice';
import { ImportWizard } from '../../../components/import/ImportWizard';
import { useImportNumbers } from '../../../components/import/useImportNumbers';
import { IMPORT_SIZE_CAPS } from '../../../lib/import/fileLimits';
import { ExportCard } from '../../../components/export/ExportCard';

export function ImportTab() {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const [open, setOpen] = useState(false);
  const [profileId, setProfileId] = useState<string | undefined>(undefined);
  const start = (id?: string) => {
    setProfileId(id);
    setOpen(true);
  };
  return (
    <div className="space-y-6" data-testid="settings-import">
      <InterruptedImportNotice onFinish={() => start()} />
      <div className="space-y-2">
        <Button onClick={() => start()} data-testid="import-start">
          {t('import.startImport')}
        </Button>
        <p className="text-sm text-muted-foreground">{t('import.spreadsheetSizeNote', { size: num(IMPORT_SIZE_CAPS.xlsx / (1024 * 1024)) })}</p>
      </div>
      <section className="space-y-2">
        <h3 className="font-semibold">{t('importProfiles.title')}</h3>
        <ImportProfilesList onReimport={(id) => start(id)} />
      </section>
      <ExportCard />
      <ImportWizard open={open} onOpenChange={setOpen} profileId={profileId} />
    </div>
  );
}
