/**
 * The table choice of a file with several tables (an Access database, or a workbook with several
 * sheets): one card per table with its row count, its first columns and the suggested role with
 * its confidence; the patient and the visit table preselected from the suggestions.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { tableConfidenceBand, type ConfidenceBand } from '../../lib/import/accessTables';
import { isAccessType } from '../../lib/import/fileLimits';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

const BAND_STYLE: Record<ConfidenceBand, string> = {
  high: 'bg-green-100 text-green-900 border-green-300',
  medium: 'bg-yellow-100 text-yellow-900 border-yellow-300',
  low: 'bg-gray-100 text-gray-700 border-gray-300',
};
const CARD_COLUMNS = 6;

export function TableSelectionStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const suggestions = wizard.tableSuggestions;
  const suggested = (role: 'patient' | 'visit') => suggestions.find((s) => s.suggestedRole === role)?.tableName ?? '';
  const [patient, setPatient] = useState(() => wizard.patientTable ?? (suggested('patient') || (wizard.tables[0]?.name ?? '')));
  const [visit, setVisit] = useState<string>(() => wizard.visitTable ?? suggested('visit'));
  const visitChoice = visit === patient ? '' : visit;
  const access = wizard.file ? isAccessType(wizard.file.type) : false;
  return (
    <div className="space-y-4" data-testid="import-table-selection">
      <div>
        <p className="text-sm">
          <span dir="auto" className="font-medium">
            {wizard.file?.name}
          </span>{' '}
          <span className="text-muted-foreground">· {access ? t('import.access.fileDetected') : t('import.tableSelection.sheetsDetected', { sheets: counted('sheets', wizard.tables.length) })}</span>
        </p>
        <h3 className="font-semibold">{t('import.tableSelection.title')}</h3>
        <p className="text-sm text-muted-foreground">{t('import.tableSelection.description')}</p>
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        <label className="block space-y-1">
          <span className="text-sm">{t('import.tableSelection.patientTable')}</span>
          <select className="w-full rounded-md border border-border bg-background p-2" value={patient} onChange={(e) => setPatient(e.target.value)} data-testid="import-patient-table">
            <option value="">{t('import.tableSelection.none')}</option>
            {wizard.tables.map((tb) => (
              <option key={tb.name} value={tb.name}>
                {tb.name}
              </option>
            ))}
          </select>
        </label>
        <label className="block space-y-1">
          <span className="text-sm">{t('import.tableSelection.visitTable')}</span>
          <select className="w-full rounded-md border border-border bg-background p-2" value={visitChoice} onChange={(e) => setVisit(e.target.value)} data-testid="import-visit-table">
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
      </div>
      <ul className="grid gap-3 sm:grid-cols-2">
        {wizard.tables.map((tb) => {
          const s = suggestions.find((x) => x.tableName === tb.name);
          const band = s ? tableConfidenceBand(s.confidence) : 'low';
          const chosen = tb.name === patient ? 'patient' : tb.name === visitChoice ? 'visit' : null;
          return (
            <li
              key={tb.name}
              className={`space-y-1 rounded-md border p-3 text-sm ${chosen ? 'border-primary' : 'border-border'}`}
              data-testid="table-card"
              data-table={tb.name}
              data-role={s?.suggestedRole ?? 'unknown'}
              data-band={band}
            >
              <div className="flex flex-wrap items-center justify-between gap-2">
                <span className="font-semibold" dir="auto">
                  {tb.name}
                </span>
                <span className="text-muted-foreground">{counted('records', tb.rowCount)}</span>
              </div>
              {s && s.suggestedRole !== 'unknown' ? (
                <span className={`inline-block rounded-full border px-2 py-0.5 text-xs ${BAND_STYLE[band]}`} title={s.reason} data-testid="table-suggestion">
                  {t('import.tableSelection.suggested', { role: t(`import.tableSelection.role.${s.suggestedRole}`) })} · {t(`import.tableSelection.confidence.${band}`)}
                </span>
              ) : null}
              <p className="text-muted-foreground" dir="auto">
                {tb.columns.slice(0, CARD_COLUMNS).join('، ')}
                {tb.columns.length > CARD_COLUMNS ? '...' : ''}
              </p>
            </li>
          );
        })}
      </ul>
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep('upload')}>
          {t('import.back')}
        </Button>
        <Button disabled={!patient || wizard.busy} onClick={() => void wizard.chooseTables(patient, visitChoice || null)} data-testid="import-next">
          {wizard.busy ? t('import.dedupLoading') : t('import.validate')}
        </Button>
      </div>
    </div>
  );
}
