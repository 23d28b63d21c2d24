/**
 * The validation step: the counters, the error groups with their bulk fixers, and the virtualised
 * list of invalid rows, each of which can be edited or skipped. Skipped and invalid rows are never
 * imported.
 */

import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useVirtualizer } from '@tanstack/react-virtual';
import { toast } from 'sonner';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { MIN_BIRTH_YEAR, type InvalidRow } from '../../lib/import/rows';
import { PATIENT_FIELD_LABELS, type PatientTargetField } from '../../lib/import/mapping';
import { applyBulkFix, EDITABLE_FIELDS, errorGroups, fixRow, type BulkFix, type ErrorGroup, type RowEdits } from '../../lib/import/wizard/validationFixes';
import { useImportNumbers } from './useImportNumbers';
import { numberValidRows, type WizardModel } from './useImportWizard';

const ROW_HEIGHT = 72;

function fieldLabelKey(field: string): string {
  return (PATIENT_FIELD_LABELS as Record<string, string>)[field] ?? field;
}

function Counter({ label, value, testId }: { label: string; value: number; testId: string }) {
  return (
    <div className="rounded-lg border border-border p-3 text-center" data-testid={testId}>
      <div className="text-2xl font-semibold">
        <FormattedNumber value={value} />
      </div>
      <div className="text-sm text-muted-foreground">{label}</div>
    </div>
  );
}

function GroupFixer({ group, onApply, onClose }: { group: ErrorGroup; onApply: (fix: BulkFix) => void; onClose: () => void }) {
  const { t } = useTranslation();
  const { counted, year: plainYear } = useImportNumbers();
  const [value, setValue] = useState('');
  const year = new Date().getFullYear();
  return (
    <div className="mt-2 flex flex-wrap items-center gap-2 rounded-md bg-muted p-2" data-testid="import-bulk-fixer">
      {group.messageKey === 'import.error.invalidPhone' ? (
        <>
          <Button size="sm" variant="outline" onClick={() => onApply({ kind: 'addPrefix09' })} data-testid="bulkfix-09">
            {t('import.bulkFix.addPrefix09')}
          </Button>
          <Button size="sm" variant="outline" onClick={() => onApply({ kind: 'addPrefix963' })}>
            {t('import.bulkFix.addPrefix963')}
          </Button>
          <Button size="sm" variant="outline" onClick={() => onApply({ kind: 'clearPhone' })} data-testid="bulkfix-clear-phone">
            {t('import.bulkFix.clearPhone')}
          </Button>
        </>
      ) : group.messageKey === 'import.error.yearOutOfRange' ? (
        <>
          <span className="text-sm">{t('import.bulkFix.yearRange', { records: counted('records', group.count), min: plainYear(MIN_BIRTH_YEAR), max: plainYear(year) })}</span>
          <Button size="sm" variant="outline" onClick={() => onApply({ kind: 'clampYear' })} data-testid="bulkfix-clamp">
            {t('import.bulkFix.clampToRange')}
          </Button>
        </>
      ) : null}
      {group.messageKey !== 'import.error.invalidPhone' ? (
        <>
          {group.field === 'gender' ? (
            <select className="rounded-md border border-border bg-background p-1" value={value} onChange={(e) => setValue(e.target.value)}>
              <option value="" />
              <option value="male">{t('gender.male')}</option>
              <option value="female">{t('gender.female')}</option>
            </select>
          ) : (
            <input
              className="rounded-md border border-border bg-background p-1"
              value={value}
              placeholder={t('import.bulkFix.typedValue')}
              onChange={(e) => setValue(e.target.value)}
              data-testid="bulkfix-value"
            />
          )}
          <Button size="sm" disabled={value.trim() === ''} onClick={() => onApply({ kind: 'setValue', value })} data-testid="bulkfix-apply">
            {t('import.fixAllApply')}
          </Button>
        </>
      ) : null}
      <Button size="sm" variant="ghost" onClick={onClose}>
        {t('import.fixAllCancel')}
      </Button>
    </div>
  );
}

function RowEditor({ row, onFix, onCancel }: { row: InvalidRow; onFix: (edits: RowEdits) => void; onCancel: () => void }) {
  const { t } = useTranslation();
  const wrong = new Set(row.errors.map((e) => e.field));
  const [edits, setEdits] = useState<RowEdits>(() => Object.fromEntries(EDITABLE_FIELDS.map((f) => [f, row.data[f] ?? ''])));
  return (
    <div className="flex flex-wrap items-center gap-2">
      {EDITABLE_FIELDS.filter((f) => wrong.has(f)).map((f) => (
        <input
          key={f}
          aria-label={t(fieldLabelKey(f))}
          className="w-36 rounded-md border border-border bg-background p-1 text-sm"
          value={edits[f] ?? ''}
          onChange={(e) => setEdits({ ...edits, [f]: e.target.value })}
          data-testid={`row-edit-${f}`}
        />
      ))}
      <Button size="sm" onClick={() => onFix(edits)} data-testid="row-fix">
        {t('import.validation.fix')}
      </Button>
      <Button size="sm" variant="ghost" onClick={onCancel}>
        {t('common.cancel')}
      </Button>
    </div>
  );
}

export function ValidationStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num, plural, counted } = useImportNumbers();
  const [openGroup, setOpenGroup] = useState<string | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const { valid, invalid, skipped } = wizard;
  const shown = invalid;
  const notSkipped = invalid.filter((r) => !skipped.has(r.row)).length;
  const virtual = useVirtualizer({ count: shown.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 5 });
  const groups = errorGroups(invalid, skipped);

  const applyFix = (group: ErrorGroup, fix: BulkFix) => {
    // Linear in the rows: each fixed row carries its own number.
    const outcome = applyBulkFix(invalid, skipped, group, fix);
    const appended = outcome.valid.map((patient, i) => ({ row: outcome.validRows[i], patient }));
    wizard.setValid([...valid, ...appended]);
    wizard.setInvalid(outcome.invalid);
    if (outcome.fixed > 0 || outcome.remaining > 0) toast(t('import.bulkFix.result', { fixed: num(outcome.fixed), remaining: num(outcome.remaining) }));
    setOpenGroup(null);
  };

  const skipGroup = (group: ErrorGroup) => {
    const next = new Set(skipped);
    for (const r of invalid) if (r.errors.some((e) => e.field === group.field && e.messageKey === group.messageKey)) next.add(r.row);
    wizard.setSkipped(next);
  };

  const toggle = (row: number) => {
    const next = new Set(skipped);
    if (next.has(row)) next.delete(row);
    else next.add(row);
    wizard.setSkipped(next);
  };

  const fixOne = (row: InvalidRow, edits: RowEdits) => {
    const outcome = fixRow(row, edits);
    if ('valid' in outcome) {
      wizard.setValid([...valid, ...numberValidRows([outcome.valid], []).map((v) => ({ ...v, row: row.row }))]);
      wizard.setInvalid(invalid.filter((r) => r.row !== row.row));
    } else {
      wizard.setInvalid(invalid.map((r) => (r.row === row.row ? outcome.invalid : r)));
    }
    setEditing(null);
  };

  const canProceed = valid.length > 0 || wizard.matches.length > 0;
  const next = () => void wizard.proceedFromValidation();
  const transformsApplied = wizard.transforms.length;
  const unreadableVisitDates = wizard.visits ? wizard.visits.pending.filter((v) => v.unreadableDate !== undefined).length : 0;

  return (
    <div className="space-y-4" data-testid="import-validation">
      <div className="grid grid-cols-3 gap-2">
        <Counter label={t('import.validRows')} value={valid.length} testId="count-valid" />
        <Counter label={t('import.invalidRows')} value={notSkipped} testId="count-invalid" />
        <Counter label={t('import.duplicateRows')} value={wizard.matches.length} testId="count-duplicates" />
      </div>
      {wizard.emptyRowsSkipped > 0 || transformsApplied > 0 ? (
        <div className="flex flex-wrap gap-4 text-sm text-muted-foreground">
          <span>{t('import.summary.totalRows', { count: num(wizard.totalRows + wizard.emptyRowsSkipped) })}</span>
          {wizard.emptyRowsSkipped > 0 ? (
            <span data-testid="import-empty-rows" data-count={wizard.emptyRowsSkipped}>
              {t('import.transforms.emptyRowsSkipped', { count: num(wizard.emptyRowsSkipped) })}
            </span>
          ) : null}
          {transformsApplied > 0 ? <span>{t('import.summary.transformsApplied', { count: num(transformsApplied) })}</span> : null}
        </div>
      ) : null}
      {wizard.importsVisits && wizard.visits ? (
        <div className="flex flex-wrap gap-4 text-sm">
          <span>{t('import.importSummary', { patients: counted('patients', valid.length), visits: counted('visits', wizard.visits.pending.length) })}</span>
          <span data-testid="import-visits-linked" data-count={wizard.visits.linked}>
            {t('import.access.visitsLinked', { count: num(wizard.visits.linked) })}
          </span>
          <span data-testid="import-visits-unlinked" data-count={wizard.visits.unlinked}>
            {t('import.access.visitsUnlinked', { count: num(wizard.visits.unlinked) })}
          </span>
          {unreadableVisitDates > 0 ? (
            <span className="text-destructive" data-testid="import-visits-unreadable-dates">
              {t('import.visits.unreadableDates', plural(unreadableVisitDates))}
            </span>
          ) : null}
        </div>
      ) : null}
      {groups.length > 0 ? (
        <section className="space-y-2" data-testid="import-error-groups">
          <h4 className="font-medium">{t('import.validation.bulkFix')}</h4>
          {groups.map((g) => {
            const key = `${g.field}|${g.messageKey}`;
            return (
              <div key={key} className="rounded-md border border-border p-2" data-testid="import-error-group" data-message={g.messageKey}>
                <div className="flex flex-wrap items-center gap-2 text-sm">
                  <span className="font-medium">{t(fieldLabelKey(g.field))}</span>
                  <span>{t(g.messageKey)}</span>
                  <span className="text-muted-foreground">{counted('records', g.count)}</span>
                  <span className="grow" />
                  <Button size="sm" variant="outline" onClick={() => skipGroup(g)}>
                    {t('import.bulkFix.skipAll')}
                  </Button>
                  <Button size="sm" onClick={() => setOpenGroup(openGroup === key ? null : key)} data-testid="bulkfix-open">
                    {t('import.bulkFix.fixAll')}
                  </Button>
                </div>
                {openGroup === key ? <GroupFixer group={g} onApply={(fix) => applyFix(g, fix)} onClose={() => setOpenGroup(null)} /> : null}
              </div>
            );
          })}
        </section>
      ) : null}
      {shown.length > 0 ? (
        <section className="space-y-2">
          <div className="flex flex-wrap items-center gap-2">
            <h4 className="font-medium">{t('import.errors', { count: num(notSkipped) })}</h4>
            <span className="text-sm text-muted-foreground">{t('import.validation.remaining')}</span>
            <span className="grow" />
            {shown.length > 1 ? (
              <Button size="sm" variant="outline" onClick={() => wizard.setSkipped(notSkipped > 0 ? new Set(invalid.map((r) => r.row)) : new Set())}>
                {notSkipped > 0 ? t('import.validation.skipAll') : t('import.validation.unskipAll')}
              </Button>
            ) : null}
          </div>
          <div ref={scroller} className="h-72 overflow-y-auto rounded-md border border-border" data-testid="import-invalid-list">
            <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
              {virtual.getVirtualItems().map((item) => {
                const row = shown[item.index];
                const isSkipped = skipped.has(row.row);
                return (
                  <div
                    key={row.row}
                    data-index={item.index}
                    ref={virtual.measureElement}
                    className={`absolute inset-x-0 border-b border-border p-2 text-sm ${isSkipped ? 'opacity-50' : ''}`}
                    style={{ transform: `translateY(${item.start}px)` }}
                    data-testid="import-invalid-row"
                  >
                    <div className="flex flex-wrap items-center gap-2">
                      <span className="font-medium">{t('import.row', { number: num(row.row) })}</span>
                      <span className="min-w-0 truncate">{row.data.fullName ?? ''}</span>
                      <span className="grow" />
                      <Button size="sm" variant="ghost" onClick={() => setEditing(editing === row.row ? null : row.row)}>
                        {t('import.validation.editRow')}
                      </Button>
                      <Button size="sm" variant="ghost" onClick={() => toggle(row.row)}>
                        {isSkipped ? t('import.validation.unskip') : t('import.skip')}
                      </Button>
                    </div>
                    {row.errors.map((e, i) => (
                      <div key={i} className="text-destructive">
                        {t(fieldLabelKey(e.field as PatientTargetField))}: {t(e.messageKey)} · {t('import.validation.currentValue', { value: row.data[e.field as PatientTargetField] ?? '' })}
                      </div>
                    ))}
                    {editing === row.row ? <RowEditor row={row} onFix={(edits) => fixOne(row, edits)} onCancel={() => setEditing(null)} /> : null}
                  </div>
                );
              })}
            </div>
          </div>
        </section>
      ) : null}
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep(wizard.importsVisits ? 'visitMapping' : 'mapping')}>
          {t('import.back')}
        </Button>
        {canProceed ? (
          <Button disabled={!wizard.fuzzyDone} onClick={next} data-testid="import-proceed">
            {wizard.fuzzyDone
              ? t('import.proceedImport', { records: counted('records', valid.length) })
              : wizard.duplicateProgress
                ? t('import.duplicates.analyzingProgress', { done: num(wizard.duplicateProgress.done), total: num(wizard.duplicateProgress.total) })
                : t('import.duplicates.analyzing')}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
