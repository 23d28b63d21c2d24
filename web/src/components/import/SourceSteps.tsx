/** The wizard's first steps: the file, the Access tables, the column mapping and the visit columns. */

import { useRef, useState, type DragEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { IMPORT_FILE_ACCEPT } from '../../lib/import/fileLimits';
import { PATIENT_FIELD_LABELS, PATIENT_TARGET_FIELDS, type PatientTargetField } from '../../lib/import/mapping';
import { VISIT_TARGET_FIELDS, type VisitTargetField } from '../../lib/import/accessTables';
import type { WizardModel } from './useImportWizard';

export function UploadStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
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
          {t('import.readingRows', { count: wizard.rowsRead })}
        </p>
      ) : null}
    </div>
  );
}

export function TableSelectionStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const [patient, setPatient] = useState(wizard.tables[0]?.name ?? '');
  const [visit, setVisit] = useState<string>('');
  return (
    <div className="space-y-4" data-testid="import-table-selection">
      <h3 className="font-semibold">{t('import.tableSelection.title')}</h3>
      <label className="block space-y-1">
        <span className="text-sm">{t('import.tableSelection.patientTable')}</span>
        <select className="w-full rounded-md border border-border bg-background p-2" value={patient} onChange={(e) => setPatient(e.target.value)} data-testid="import-patient-table">
          {wizard.tables.map((tb) => (
            <option key={tb.name} value={tb.name}>
              {tb.name} ({t('import.tableSelection.rows', { count: tb.rowCount })})
            </option>
          ))}
        </select>
      </label>
      <label className="block space-y-1">
        <span className="text-sm">{t('import.tableSelection.visitTable')}</span>
        <select className="w-full rounded-md border border-border bg-background p-2" value={visit} onChange={(e) => setVisit(e.target.value)} data-testid="import-visit-table">
          <option value="">{t('import.tableSelection.none')}</option>
          {wizard.tables
            .filter((tb) => tb.name !== patient)
            .map((tb) => (
              <option key={tb.name} value={tb.name}>
                {tb.name}
              </option>
            ))}
        </select>
      </label>
      <div className="flex justify-end">
        <Button disabled={!patient} onClick={() => wizard.chooseTables(patient, visit || null)} data-testid="import-next">
          {t('import.next')}
        </Button>
      </div>
    </div>
  );
}

const fieldLabel = (field: PatientTargetField) => PATIENT_FIELD_LABELS[field];

export function MappingStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const hasName = Object.values(wizard.mapping).includes('fullName') || wizard.transforms.some((tr) => tr.target === 'fullName');
  const next = () => (wizard.visitTable && !wizard.skipVisits ? wizard.setStep('visitMapping') : void wizard.runValidation());
  return (
    <div className="space-y-4" data-testid="import-mapping">
      {wizard.detected && !wizard.bannerHidden && !wizard.profileAccepted ? (
        <div className="flex flex-wrap items-center gap-2 rounded-md border border-blue-200 bg-blue-50 p-3 text-sm text-blue-900" data-testid="import-profile-banner">
          <span className="grow">{t('incrementalImport.profileDetected', { name: wizard.detected.name })}</span>
          <Button size="sm" onClick={() => void wizard.acceptProfile()} disabled={wizard.busy} data-testid="import-use-profile">
            {t('incrementalImport.useProfile')}
          </Button>
          <Button size="sm" variant="ghost" onClick={() => wizard.setBannerHidden(true)}>
            {t('import.skip')}
          </Button>
        </div>
      ) : null}
      <div>
        <h3 className="font-semibold">{t('import.mapping.title')}</h3>
        <p className="text-sm text-muted-foreground">{t('import.mapping.description')}</p>
      </div>
      <table className="w-full text-sm">
        <thead>
          <tr className="text-start text-muted-foreground">
            <th className="p-1 text-start font-medium">{t('import.mapping.sourceColumn')}</th>
            <th className="p-1 text-start font-medium">{t('import.mapping.targetField')}</th>
          </tr>
        </thead>
        <tbody>
          {wizard.headers.map((header) => {
            const suggestion = wizard.suggestions.find((s) => s.source === header);
            return (
              <tr key={header} className="border-t border-border" data-testid="import-mapping-row">
                <td className="p-1 break-all">{header}</td>
                <td className="p-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <select
                      className="min-w-40 rounded-md border border-border bg-background p-1"
                      value={wizard.mapping[header] ?? ''}
                      aria-label={header}
                      data-testid={`import-map-${header}`}
                      onChange={(e) => wizard.setMapping({ ...wizard.mapping, [header]: (e.target.value || null) as PatientTargetField | null })}
                    >
                      <option value="">{t('import.mapping.skipColumn')}</option>
                      {PATIENT_TARGET_FIELDS.map((f) => (
                        <option key={f} value={f}>
                          {t(fieldLabel(f))}
                        </option>
                      ))}
                    </select>
                    {suggestion && !wizard.mapping[header] ? (
                      <Button
                        size="sm"
                        variant="outline"
                        onClick={() => {
                          wizard.setMapping({ ...wizard.mapping, [header]: suggestion.target });
                          wizard.setSuggestions(wizard.suggestions.filter((s) => s !== suggestion));
                        }}
                      >
                        {t('import.mapping.suggested', { field: t(fieldLabel(suggestion.target)) })} · {t('import.mapping.acceptSuggestion')}
                      </Button>
                    ) : null}
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {!hasName ? <p className="text-sm text-destructive">{t('import.mapping.noNameMapped')}</p> : null}
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep(wizard.tables.length > 0 ? 'tableSelection' : 'upload')}>
          {t('import.back')}
        </Button>
        <Button disabled={!hasName || wizard.busy} onClick={next} data-testid="import-next">
          {wizard.visitTable && !wizard.skipVisits ? t('import.next') : t('import.validate')}
        </Button>
      </div>
    </div>
  );
}

export function VisitMappingStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const columns = wizard.tables.find((tb) => tb.name === wizard.visitTable)?.columns ?? [];
  const targetOf = (column: string) => wizard.visitMappings.find((m) => m.sourceColumn === column)?.targetField ?? '';
  const choose = (column: string, target: string) => {
    const rest = wizard.visitMappings.filter((m) => m.sourceColumn !== column && m.targetField !== target);
    wizard.setVisitMappings(target ? [...rest, { sourceColumn: column, targetField: target as VisitTargetField }] : rest);
  };
  return (
    <div className="space-y-4" data-testid="import-visit-mapping">
      <h3 className="font-semibold">{t('import.visitMapping.title')}</h3>
      <table className="w-full text-sm">
        <tbody>
          {columns.map((column) => (
            <tr key={column} className="border-t border-border">
              <td className="p-1 break-all">{column}</td>
              <td className="p-1">
                <select className="rounded-md border border-border bg-background p-1" value={targetOf(column)} aria-label={column} onChange={(e) => choose(column, e.target.value)}>
                  <option value="">{t('import.mapping.skipColumn')}</option>
                  {VISIT_TARGET_FIELDS.map((f) => (
                    <option key={f} value={f}>
                      {t(`import.visitMapping.field.${f}`)}
                    </option>
                  ))}
                </select>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep('mapping')}>
          {t('import.back')}
        </Button>
        <div className="flex gap-2">
          <Button
            variant="outline"
            onClick={() => {
              wizard.setSkipVisits(true);
              void wizard.runValidation();
            }}
          >
            {t('import.visitMapping.skip')}
          </Button>
          <Button disabled={wizard.busy} onClick={() => void wizard.runValidation()} data-testid="import-next">
            {t('import.validate')}
          </Button>
        </div>
      </div>
    </div>
  );
}

