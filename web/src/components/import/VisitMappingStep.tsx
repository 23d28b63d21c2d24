/**
 * The visit columns of the chosen visit table: the table and its row count, one select per column,
 * the column that links each visit to its patient, and the first five visits as a table.
 */

import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { VISIT_TARGET_FIELDS, type VisitTargetField } from '../../lib/import/accessTables';
import { cellText } from '../../lib/import/mapping';
import { PREVIEW_ROW_COUNT } from '../../lib/import/mappingStep';
import { FieldSelect } from './FieldSelect';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

const PREVIEW_COLUMNS = 6;

export function VisitMappingStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const columns = wizard.visitHeaders;
  const targetOf = (column: string) => wizard.visitMappings.find((m) => m.sourceColumn === column)?.targetField ?? '';
  const choose = (column: string, target: VisitTargetField | null) => {
    const rest = wizard.visitMappings.filter((m) => m.sourceColumn !== column && m.targetField !== target);
    wizard.setVisitMappings(target ? [...rest, { sourceColumn: column, targetField: target }] : rest);
  };
  const rowCount = wizard.visitsInRows ? wizard.fileRowCount : (wizard.visitFile?.rowCount ?? wizard.tables.find((tb) => tb.name === wizard.visitTable)?.rowCount ?? 0);
  const link = wizard.visitLinkKind;
  const linkText =
    link === 'rows'
      ? t('import.visitMapping.linkInRows')
      : link === 'identity'
        ? t('import.visitMapping.linkByIdentity')
        : link === 'column' && wizard.visitLinkColumn
          ? t('import.visitMapping.linkColumn', { column: wizard.visitLinkColumn })
          : t('import.visitMapping.noLinkColumn');
  const shown = columns.slice(0, PREVIEW_COLUMNS);
  return (
    <div className="space-y-4" data-testid="import-visit-mapping">
      <div>
        <h3 className="font-semibold">{t('import.visitMapping.title')}</h3>
        <p className="text-sm">
          <span dir="auto" className="font-medium">
            {wizard.visitsInRows ? wizard.file?.name : wizard.visitTable}
          </span>{' '}
          <span className="text-muted-foreground">({counted('records', rowCount)})</span>
        </p>
        <p className="text-sm text-muted-foreground">{t('import.visitMapping.description')}</p>
      </div>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={wizard.skipVisits} onChange={(e) => wizard.setSkipVisits(e.target.checked)} data-testid="visit-skip" />
        {t('import.visitMapping.skip')}
      </label>
      {!wizard.skipVisits ? (
        <>
          <p className={`text-sm ${link ? '' : 'text-destructive'}`} data-testid="visit-link-column" data-column={wizard.visitLinkColumn ?? ''} data-kind={link ?? 'none'}>
            {linkText}
          </p>
          <table className="w-full text-sm">
            <tbody>
              {columns.map((column) => (
                <tr key={column} className="border-t border-border">
                  <td className="p-1 break-all">
                    <bdi>{column}</bdi>
                  </td>
                  <td className="p-1">
                    <FieldSelect
                      column={column}
                      value={targetOf(column)}
                      fields={VISIT_TARGET_FIELDS}
                      labelKey={(f) => `import.visitMapping.${f}`}
                      testId={`visit-map-${column}`}
                      onChange={(field) => choose(column, field)}
                    />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {wizard.visitSample.length > 0 ? (
            <section className="space-y-1" data-testid="visit-preview">
              <h4 className="font-semibold">{t('import.preview')}</h4>
              <div className="overflow-x-auto">
                {/* A value is isolated in its cell (bdi) and keeps the table's alignment: a cell of
                    its own direction put "F-1" or a date at the left of its column in right-to-left. */}
                <table className="w-full text-sm">
                  <thead>
                    <tr className="text-muted-foreground">
                      {shown.map((c) => (
                        <th key={c} className="p-1 text-start font-medium">
                          <bdi>{c}</bdi>
                        </th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {wizard.visitSample.slice(0, PREVIEW_ROW_COUNT).map((row, i) => (
                      <tr key={i} className="border-t border-border" data-testid="visit-preview-row">
                        {shown.map((c) => (
                          <td key={c} className="p-1">
                            <bdi>{cellText(row[c]) ?? ''}</bdi>
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </section>
          ) : null}
        </>
      ) : null}
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep('mapping')}>
          {t('import.back')}
        </Button>
        <Button disabled={wizard.busy} onClick={() => void wizard.visitMappingNext()} data-testid="import-next">
          {wizard.busy ? t('import.dedupLoading') : t('import.validate')}
        </Button>
      </div>
    </div>
  );
}
