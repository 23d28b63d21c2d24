/**
 * The wizard's mapping step: the file and its row count, the detected transforms with their
 * previews (dismiss, a five-second undo, the dismissed ones to reapply), the fuzzy header matches to
 * confirm, the date columns left unmapped or read for their year, one row per source column (a select, or the
 * transform that reads it), and the first five rows as they will be read. Beside a CSV or a one-sheet
 * workbook, a second file of visits can be added.
 */

import { useEffect, useMemo, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { EXTRA_PHONES_PREFIX, EXTRA_PHONES_SEPARATOR, PATIENT_FIELD_LABELS, PATIENT_TARGET_FIELDS, type ImportTransform } from '../../lib/import/mapping';
import {
  consumedHeaders,
  dateColumnHints,
  DISMISS_UNDO_MS,
  dismissedSection,
  previewRows,
  transformPreview,
  type TransformPreview,
} from '../../lib/import/mappingStep';
import { FieldSelect } from './FieldSelect';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

function TransformText({ preview }: { preview: TransformPreview }) {
  const { t } = useTranslation();
  const { num, year: plain } = useImportNumbers();
  switch (preview.type) {
    case 'concat': {
      const [source1, ...rest] = preview.sources;
      return (
        <div className="space-y-1">
          <p>{t('import.transforms.concatPreview', { source1, source2: rest.join('، '), target: t('patient.name') })}</p>
          {preview.sample ? (
            <p className="text-muted-foreground" data-testid="transform-sample" dir="auto">
              {t('import.transforms.concatSample', { val1: preview.sample.values[0], val2: preview.sample.values.slice(1).filter((v) => v !== '').join(' '), result: preview.sample.result })}
            </p>
          ) : null}
        </div>
      );
    }
    case 'ageToYear':
      return (
        <div className="space-y-1">
          <p>{t('import.transforms.ageToYear', { source: preview.source })}</p>
          {preview.sample ? (
            <p className="text-muted-foreground" data-testid="transform-sample">
              {t('import.transforms.ageToYearSample', { age: plain(preview.sample.age), year: plain(preview.sample.year) })}
            </p>
          ) : null}
        </div>
      );
    case 'phonePriority':
      return (
        <div className="space-y-1">
          <p>{t('import.transforms.phonePriority')}</p>
          <ol className="space-y-0.5 ps-4">
            {preview.sources.map((s) => (
              <li key={s.header}>
                {t('import.transforms.phonePriorityOrder', { rank: num(s.rank) })} <bdi>{s.header}</bdi>
              </li>
            ))}
          </ol>
          <p className="text-muted-foreground" data-testid="transform-sample">
            {t('import.transforms.extraPhones')}
            {preview.extraPhones.length > 0 ? (
              <>
                {': '}
                <bdi dir="rtl">{EXTRA_PHONES_PREFIX + preview.extraPhones.join(EXTRA_PHONES_SEPARATOR)}</bdi>
              </>
            ) : null}
          </p>
        </div>
      );
  }
}

function TransformsBlock({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const { transformList: list } = wizard;
  const year = new Date().getFullYear();
  const first = wizard.sampleRows[0];
  const { closeDismissNotice } = wizard;
  useEffect(() => {
    if (list.notice === null) return;
    const timer = setTimeout(closeDismissNotice, DISMISS_UNDO_MS);
    return () => clearTimeout(timer);
  }, [list.notice, closeDismissNotice]);
  if (list.detected.length === 0) return null;
  const dismissed = dismissedSection(list);
  const active = list.detected.map((tr, position) => ({ tr, position })).filter(({ position }) => !list.dismissed.includes(position));
  return (
    <section className="space-y-2 rounded-md border border-border p-3 text-sm" data-testid="import-transforms">
      <h4 className="font-semibold">{t('import.transforms.title')}</h4>
      {active.map(({ tr, position }) => (
        <div key={position} className="flex items-start justify-between gap-3 rounded-md bg-muted/50 p-2" data-testid="transform-item" data-type={tr.type}>
          <TransformText preview={transformPreview(tr, first, year)} />
          <Button size="sm" variant="ghost" onClick={() => wizard.dismissTransform(position)} data-testid="transform-dismiss">
            {t('import.transforms.dismiss')}
          </Button>
        </div>
      ))}
      {list.notice !== null ? (
        <div role="status" className="flex items-center justify-between gap-3 rounded-md border border-amber-300 bg-amber-50 p-2 text-amber-900" data-testid="transform-dismissed-notice">
          <span>{t('import.transforms.dismissed')}</span>
          <Button size="sm" variant="outline" onClick={wizard.undoDismiss} data-testid="transform-undo">
            {t('import.transforms.undo')}
          </Button>
        </div>
      ) : null}
      {dismissed.length > 0 ? (
        <div className="space-y-1 border-t border-border pt-2" data-testid="transform-dismissed-section">
          <p className="font-medium">
            {t('import.transforms.dismissedSection')} <span className="text-muted-foreground">({num(dismissed.length)})</span>
          </p>
          {dismissed.map((position) => (
            <div key={position} className="flex items-center justify-between gap-3 text-muted-foreground" data-testid="transform-dismissed-item" data-type={list.detected[position].type}>
              <span>{consumedLabel(t, list.detected[position].type)}</span>
              <Button size="sm" variant="outline" onClick={() => wizard.reapplyTransform(position)} data-testid="transform-reapply">
                {t('import.transforms.reapply')}
              </Button>
            </div>
          ))}
        </div>
      ) : null}
    </section>
  );
}

type Translate = ReturnType<typeof useTranslation>['t'];

function consumedLabel(t: Translate, type: ImportTransform['type']): string {
  return t(`import.transforms.consumedBy.${type}`);
}

function FuzzyBanner({ wizard }: { wizard: WizardModel }) {
  const { t, i18n } = useTranslation();
  const { num } = useImportNumbers();
  if (wizard.suggestions.length === 0) return null;
  return (
    <section className="space-y-2 rounded-md border border-blue-200 bg-blue-50 p-3 text-sm text-blue-950" data-testid="import-fuzzy-banner">
      <p className="font-medium">{t('import.mapping.fuzzyMatchBanner')}</p>
      {wizard.suggestions.map((s) => (
        <div key={s.source} className="flex flex-wrap items-center gap-2" data-testid="fuzzy-match">
          <span dir="auto" className="font-medium">
            {s.source}
          </span>
          <span aria-hidden>{i18n.dir() === 'rtl' ? '←' : '→'}</span>
          <span>{t(PATIENT_FIELD_LABELS[s.target])}</span>
          <span className="text-blue-800">({num(Math.round(s.confidence * 100))}%)</span>
          <span className="grow" />
          <Button
            size="sm"
            variant="outline"
            data-testid="fuzzy-confirm"
            onClick={() => {
              wizard.setMapping({ ...wizard.mapping, [s.source]: s.target });
              wizard.setSuggestions(wizard.suggestions.filter((x) => x !== s));
            }}
          >
            {t('import.mapping.confirmMatch')}
          </Button>
          <Button size="sm" variant="ghost" data-testid="fuzzy-dismiss" onClick={() => wizard.setSuggestions(wizard.suggestions.filter((x) => x !== s))}>
            {t('import.mapping.dismissMatch')}
          </Button>
        </div>
      ))}
    </section>
  );
}

function DateHints({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const hints = useMemo(
    () => dateColumnHints(wizard.headers, wizard.sampleRows, wizard.mapping, wizard.transforms),
    [wizard.headers, wizard.sampleRows, wizard.mapping, wizard.transforms],
  );
  if (hints.length === 0) return null;
  return (
    <section className="space-y-1 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-950" data-testid="import-date-hints">
      {hints.map((h) => (
        <p key={h.header} data-testid="date-hint" data-kind={h.kind} data-column={h.header}>
          {t(h.kind === 'yearFromDate' ? 'import.hints.dateGivesYear' : h.noYearSource ? 'import.hints.dateUnmappedNoYear' : 'import.hints.dateUnmapped', {
            column: h.header,
            // Each sample isolated, so that a date and time keeps its order in the right-to-left sentence.
            samples: h.samples.map((v) => `\u2068${v}\u2069`).join('، '),
          })}
        </p>
      ))}
    </section>
  );
}

function Preview({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const rows = useMemo(() => previewRows(wizard.sampleRows, wizard.mapping, wizard.transforms), [wizard.sampleRows, wizard.mapping, wizard.transforms]);
  if (rows.length === 0) return null;
  return (
    <section className="space-y-2" data-testid="import-preview">
      <h4 className="font-semibold">{t('import.preview')}</h4>
      <ol className="space-y-2 text-sm">
        {rows.map((row) => (
          <li key={row.number} className="rounded-md border border-border p-2" data-testid="preview-row">
            <div className="flex flex-wrap gap-x-4 gap-y-1">
              <span className="font-semibold text-muted-foreground">{num(row.number)}</span>
              {row.fields.map((f) => (
                <span key={f.header} data-testid="preview-field" data-header={f.header}>
                  <span className="text-muted-foreground">{f.header}: </span>
                  <span dir="auto">{f.value}</span>
                </span>
              ))}
            </div>
            {row.blocks.map((b) => (
              <div key={b.header} className="mt-1" data-testid="preview-block" data-header={b.header}>
                <span className="text-muted-foreground">{b.header}:</span>
                <p className="whitespace-pre-line ps-2" dir="auto">
                  {b.lines.join('\n')}
                  {b.more ? '\n…' : ''}
                </p>
              </div>
            ))}
          </li>
        ))}
      </ol>
    </section>
  );
}

/** A second file that holds the visits: chosen, named with its row count, taken away. */
function VisitFileChooser({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const input = useRef<HTMLInputElement>(null);
  const chosen = wizard.visitFile;
  return (
    <div className="flex flex-wrap items-center gap-2 rounded-md border border-border p-3 text-sm" data-testid="import-visit-file">
      <input
        ref={input}
        type="file"
        accept=".xlsx,.xls,.csv"
        className="hidden"
        data-testid="import-visit-file-input"
        onChange={(e) => {
          const picked = e.target.files?.[0];
          e.target.value = '';
          if (picked) void wizard.chooseVisitFile(picked);
        }}
      />
      {chosen ? (
        <>
          <span data-testid="import-visit-file-chosen">
            {t('import.visitFile.chosen', { records: counted('records', chosen.rowCount) })}{' '}
            <bdi className="font-medium">{chosen.name}</bdi>
          </span>
          <Button variant="outline" size="sm" disabled={wizard.busy} onClick={() => void wizard.chooseVisitFile(null)} data-testid="import-visit-file-remove">
            {t('import.visitFile.remove')}
          </Button>
        </>
      ) : (
        <>
          <span className="text-muted-foreground">{t('import.visitFile.description')}</span>
          <Button variant="outline" size="sm" disabled={wizard.busy} onClick={() => input.current?.click()} data-testid="import-visit-file-add">
            {t('import.visitFile.add')}
          </Button>
        </>
      )}
    </div>
  );
}

export function MappingStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const consumed = useMemo(() => consumedHeaders(wizard.transforms), [wizard.transforms]);
  const hasName = Object.values(wizard.mapping).includes('fullName') || wizard.transforms.some((tr) => tr.target === 'fullName');
  const toVisits = wizard.importsVisits;
  const next = () => (toVisits ? wizard.setStep('visitMapping') : void wizard.runValidation());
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
        {wizard.file ? (
          <p className="text-sm" data-testid="import-file-summary">
            <span dir="auto" className="font-medium">
              {wizard.patientTable && wizard.tables.length > 0 ? `${wizard.file.name} · ${wizard.patientTable}` : wizard.file.name}
            </span>{' '}
            <span className="text-muted-foreground" data-testid="import-row-count" data-count={wizard.fileRowCount}>
              ({counted('records', wizard.fileRowCount)})
            </span>
          </p>
        ) : null}
        <p className="text-sm text-muted-foreground">{t('import.mapping.description')}</p>
      </div>
      {wizard.visitsInRowsOffered || wizard.visitsInRows ? (
        <label className="flex items-start gap-2 rounded-md border border-border p-3 text-sm">
          <input type="checkbox" className="mt-1" checked={wizard.visitsInRows} disabled={wizard.busy} onChange={(e) => void wizard.setVisitsInRows(e.target.checked)} data-testid="visits-in-rows" />
          <span>{t('import.visitsInRows.toggle')}</span>
        </label>
      ) : null}
      {wizard.visitFileOffered ? <VisitFileChooser wizard={wizard} /> : null}
      <TransformsBlock wizard={wizard} />
      <FuzzyBanner wizard={wizard} />
      <DateHints wizard={wizard} />
      <section className="space-y-1">
        <h4 className="font-semibold">{t('import.mapColumns')}</h4>
        <table className="w-full text-sm">
          <thead>
            <tr className="text-muted-foreground">
              <th className="p-1 text-start font-medium">{t('import.mapping.sourceColumn')}</th>
              <th className="p-1 text-start font-medium">{t('import.mapping.targetField')}</th>
            </tr>
          </thead>
          <tbody>
            {wizard.headers.map((header) => {
              const by = consumed.get(header);
              return (
                <tr key={header} className="border-t border-border" data-testid="import-mapping-row" data-header={header}>
                  <td className="p-1 break-all">
                    <bdi>{header}</bdi>
                  </td>
                  <td className="p-1">
                    {by ? (
                      <span className="text-muted-foreground italic" data-testid={`import-consumed-${header}`} data-by={by}>
                        {consumedLabel(t, by)}
                      </span>
                    ) : (
                      <FieldSelect
                        column={header}
                        value={wizard.mapping[header] ?? ''}
                        fields={PATIENT_TARGET_FIELDS}
                        labelKey={(f) => PATIENT_FIELD_LABELS[f]}
                        testId={`import-map-${header}`}
                        onChange={(field) => wizard.setMapping({ ...wizard.mapping, [header]: field })}
                      />
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
      {!hasName ? <p className="text-sm text-destructive">{t('import.mapping.noNameMapped')}</p> : null}
      <Preview wizard={wizard} />
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep(wizard.tables.length > 0 ? 'tableSelection' : 'upload')}>
          {t('import.back')}
        </Button>
        <Button disabled={!hasName || wizard.busy} onClick={next} data-testid="import-next">
          {wizard.busy ? t('import.dedupLoading') : t(toVisits ? 'import.next' : 'import.validate')}
        </Button>
      </div>
    </div>
  );
}
