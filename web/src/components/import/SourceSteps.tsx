/** The wizard's first step: the file, dropped or chosen. */

import { useRef, useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { IMPORT_FILE_ACCEPT } from '../../lib/import/fileLimits';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

export function UploadStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const drop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setOver(false);
    const picked = event.dataTransfer.files[0];
    if (picked) void wizard.handleFile(picked);
  };
  return (
    <div
      data-testid="import-upload"
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={drop}
      className={`flex flex-col items-center gap-3 rounded-lg border-2 border-dashed p-10 text-center ${over ? 'border-primary bg-primary/5' : 'border-border'}`}
    >
      <p className="text-lg font-medium">{t('import.dropFile')}</p>
      <p className="text-sm text-muted-foreground">{t('import.supportedFormatsAccess')}</p>
      <input
        ref={input}
        type="file"
        accept={IMPORT_FILE_ACCEPT}
        className="hidden"
        data-testid="import-file-input"
        onChange={(e) => {
          const picked = e.target.files?.[0];
          if (picked) void wizard.handleFile(picked);
          e.target.value = '';
        }}
      />
      <Button onClick={() => input.current?.click()} disabled={wizard.busy}>
        {t('import.browseFiles')}
      </Button>
      {wizard.busy && wizard.rowsRead > 0 ? (
        <p className="text-sm" data-testid="import-rows-read">
          {t('import.readingRows', { records: counted('records', wizard.rowsRead) })}
        </p>
      ) : null}
    </div>
  );
}
