/**
 * The duplicate review: every match with its level and score, the two records side by side (every
 * field that differs marked, coded values such as the gender by their labels), the actions (merge
 * with a choice per differing field, keep existing, replace, skip, import as a new patient), the
 * batch bar and the totals. The proceed button counts what the commit will really write.
 */

import { Fragment, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import type { PatientDoc } from '../../db';
import type { DuplicateMatch } from '../../lib/dedup';
import type { DecisionAction, DuplicateDecision } from '../../lib/import/decisions';
import { applyBatch, chooseAction, chooseField, decisionTotals, plannedWrites, sortedMatches, type BatchAction } from '../../lib/import/wizard/duplicateDecisions';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

const COMPARED = ['fullName', 'fatherName', 'motherName', 'phone', 'yearOfBirth', 'gender', 'address', 'nationalId', 'bloodType', 'notes'] as const;
const LABEL: Record<(typeof COMPARED)[number], string> = {
  fullName: 'patient.name',
  fatherName: 'patient.fatherName',
  motherName: 'patient.motherName',
  phone: 'patient.phone',
  yearOfBirth: 'patient.yearOfBirth',
  gender: 'patient.gender',
  address: 'patient.address',
  nationalId: 'patient.nationalId',
  bloodType: 'patient.bloodType',
  notes: 'patient.notes',
};
const LONG_TEXT = 100;
const ACTIONS: [DecisionAction, string][] = [
  ['new', 'import.duplicates.actions.importAsNew'],
  ['merge', 'import.duplicates.actions.merge'],
  ['keep_existing', 'import.duplicates.actions.keepExisting'],
  ['replace', 'import.duplicates.actions.replace'],
  ['skip', 'import.duplicates.actions.skip'],
];
const LEVEL_KEY = { high: 'import.duplicates.confidenceHigh', medium: 'import.duplicates.confidenceMedium', low: 'import.duplicates.confidenceLow' } as const;

function text(value: unknown): string {
  return value === undefined || value === null || value === 0 ? '' : String(value);
}

/** A field's value as the screen shows it: the gender by its label, the rest as text. */
function shown(field: string, value: unknown, t: (key: string) => string): string {
  const raw = text(value);
  if (field === 'gender' && (raw === 'male' || raw === 'female')) return t(`gender.${raw}`);
  return raw;
}

function LongValue({ value }: { value: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (value.length < LONG_TEXT) return <>{value}</>;
  return (
    <>
      {open ? value : `${value.slice(0, LONG_TEXT)}…`}{' '}
      <button type="button" className="text-primary underline" onClick={() => setOpen(!open)}>
        {open ? t('import.notes.showLess') : t('import.notes.showMore')}
      </button>
    </>
  );
}

function MatchCard({
  match,
  imported,
  decision,
  selected,
  onSelect,
  onDecide,
}: {
  match: DuplicateMatch;
  imported: Record<string, unknown>;
  decision: DuplicateDecision | undefined;
  selected: boolean;
  onSelect: (on: boolean) => void;
  onDecide: (d: DuplicateDecision) => void;
}) {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const existing = match.existingPatient as PatientDoc & Record<string, unknown>;
  // Every field whose two values differ; one the patient lacks is filled by a merge.
  const conflicting = new Set<string>(COMPARED.filter((f) => text(imported[f]) !== '' && text(existing[f]) !== '' && text(imported[f]) !== text(existing[f])));
  const fills = new Set<string>(COMPARED.filter((f) => text(imported[f]) !== '' && text(existing[f]) === ''));
  const merging = decision?.action === 'merge';
  const rows = COMPARED.filter((f) => text(imported[f]) !== '' || text(existing[f]) !== '');
  const side = (field: string, which: 'imported' | 'existing', value: string) => {
    const chosen = merging && conflicting.has(field) && (decision?.mergedFields?.[field] ?? 'existing') === which;
    const clickable = merging && conflicting.has(field);
    return (
      <td className={`p-1 align-top break-words ${chosen ? 'bg-primary/10 font-medium' : ''}`}>
        {clickable ? (
          <button type="button" className="text-start" onClick={() => onDecide(chooseField(decision!, field, which))} data-testid={`merge-${which}-${field}`}>
            <LongValue value={shown(field, value, t)} />
          </button>
        ) : (
          <LongValue value={shown(field, value, t)} />
        )}
      </td>
    );
  };
  return (
    <div className="rounded-lg border border-border p-3" data-testid="duplicate-card" data-level={match.confidenceLevel} data-action={decision?.action ?? ''}>
      <div className="mb-2 flex flex-wrap items-center gap-2">
        <input type="checkbox" checked={selected} onChange={(e) => onSelect(e.target.checked)} aria-label={text(imported.fullName)} />
        <span className="rounded bg-muted px-2 py-0.5 text-xs">{t(LEVEL_KEY[match.confidenceLevel])}</span>
        <span className="text-xs text-muted-foreground">{t('import.duplicates.confidenceScore', { score: num(Math.round(match.confidence * 100)) })}</span>
        <span className="min-w-0 grow truncate text-sm">
          {t('import.duplicates.imported')}: <bdi>{text(imported.fullName)}</bdi> · {t('import.duplicates.existing')}: <bdi>{existing.fullName}</bdi>
        </span>
      </div>
      <table className="w-full table-fixed text-sm">
        <thead>
          <tr className="text-muted-foreground">
            <th className="w-1/4 p-1 text-start font-normal" />
            <th className="p-1 text-start font-normal">{t('import.duplicates.imported')}</th>
            <th className="p-1 text-start font-normal">{t('import.duplicates.existing')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((f) => (
            <tr key={f} className={conflicting.has(f) ? 'bg-amber-50' : fills.has(f) ? 'bg-emerald-50' : ''} data-testid="duplicate-field" data-field={f} data-differs={conflicting.has(f) || fills.has(f) ? 'true' : 'false'}>
              <td className="p-1 align-top text-muted-foreground">
                {t(LABEL[f])}
                {fills.has(f) ? <span className="block text-xs">{t('import.duplicates.fillsEmpty')}</span> : null}
              </td>
              {side(f, 'imported', text(imported[f]))}
              {side(f, 'existing', text(existing[f]))}
            </tr>
          ))}
        </tbody>
      </table>
      {conflicting.size === 0 && fills.size === 0 ? <p className="mt-1 text-sm text-muted-foreground">{t('import.duplicates.noConflicts')}</p> : null}
      {merging && conflicting.size > 0 ? <p className="mt-1 text-xs text-muted-foreground">{t('import.duplicates.mergeFields.title')}</p> : null}
      <div className="mt-2 flex flex-wrap gap-2">
        {ACTIONS.map(([action, key]) => (
          <Button key={action} size="sm" variant={decision?.action === action ? 'primary' : 'outline'} onClick={() => onDecide(chooseAction(match, action, decision))} data-testid={`action-${action}`}>
            {t(key)}
          </Button>
        ))}
      </div>
    </div>
  );
}

export function DuplicateReviewStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num, plural, counted } = useImportNumbers();
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [batch, setBatch] = useState<BatchAction | ''>('');
  const matches = sortedMatches(wizard.matches);
  const { decisions } = wizard;
  const count = (level: string) => matches.filter((m) => m.confidenceLevel === level).length;
  const totals = decisionTotals(decisions.values());
  const planned = plannedWrites(wizard.valid.length, decisions.values());
  const decided = matches.filter((m) => decisions.has(m.importedIndex)).length;
  const decide = (d: DuplicateDecision) => wizard.setDecisions(new Map(decisions).set(d.importedIndex, d));
  const importedOf = (m: DuplicateMatch) => (wizard.valid[m.importedIndex]?.patient ?? m.importedRecord) as unknown as Record<string, unknown>;
  return (
    <div className="space-y-4" data-testid="import-duplicates">
      <div>
        <h3 className="font-semibold">{t('import.duplicates.title')}</h3>
        <p className="text-sm text-muted-foreground">{t('import.duplicates.description', plural(matches.length))}</p>
        <p className="text-sm">{t('import.duplicates.summaryHeader', { high: num(count('high')), medium: num(count('medium')), low: num(count('low')) })}</p>
      </div>
      <div className="flex flex-wrap items-center gap-2 rounded-md bg-muted p-2 text-sm">
        <label className="flex items-center gap-1">
          <input type="checkbox" checked={selected.size === matches.length && matches.length > 0} onChange={(e) => setSelected(e.target.checked ? new Set(matches.map((m) => m.importedIndex)) : new Set())} />
          {t('import.duplicates.batch.selectAll')}
        </label>
        <span>{t('import.duplicates.batch.selected', { count: num(selected.size) })}</span>
        <select className="rounded-md border border-border bg-background p-1" value={batch} onChange={(e) => setBatch(e.target.value as BatchAction | '')} data-testid="duplicates-batch">
          <option value="">—</option>
          <option value="skipAll">{t('import.duplicates.batch.skipAll')}</option>
          <option value="newAll">{t('import.duplicates.batch.importAllAsNew')}</option>
          <option value="mergeHighConfidence">{t('import.duplicates.batch.mergeHighConfidence')}</option>
        </select>
        <Button size="sm" disabled={!batch} onClick={() => batch && wizard.setDecisions(applyBatch(matches, decisions, selected, batch))}>
          {t('import.duplicates.batch.apply')}
        </Button>
      </div>
      <div className="space-y-3">
        {matches.map((m, i) => (
          <Fragment key={m.importedIndex}>
            {i === 0 || matches[i - 1].confidenceLevel !== m.confidenceLevel ? (
              <div className="border-b border-border pb-1 text-sm font-medium" data-testid="duplicates-divider">
                {t(LEVEL_KEY[m.confidenceLevel])}
              </div>
            ) : null}
            <MatchCard
              match={m}
              imported={importedOf(m)}
              decision={decisions.get(m.importedIndex)}
              selected={selected.has(m.importedIndex)}
              onSelect={(on) => {
                const next = new Set(selected);
                if (on) next.add(m.importedIndex);
                else next.delete(m.importedIndex);
                setSelected(next);
              }}
              onDecide={decide}
            />
          </Fragment>
        ))}
      </div>
      <div className="flex flex-wrap gap-3 text-sm" data-testid="duplicates-totals">
        <span>{t('import.duplicates.summary.merged', { count: num(totals.merged) })}</span>
        <span>{t('import.duplicates.summary.skipped', { count: num(totals.skipped) })}</span>
        <span>{t('import.duplicates.summary.replaced', { count: num(totals.replaced) })}</span>
        <span>{t('import.duplicates.summary.kept', { count: num(totals.kept) })}</span>
        <span>{t('import.duplicates.summary.asNew', { count: num(totals.asNew) })}</span>
        <span className="grow" />
        <span>{t('import.duplicates.resolvedProgress', { done: num(decided), total: num(matches.length) })}</span>
      </div>
      <div className="flex justify-between gap-2">
        <Button variant="outline" onClick={() => wizard.setStep('validation')}>
          {t('import.back')}
        </Button>
        <Button disabled={decided < matches.length} onClick={() => wizard.setStep('confirm')} data-testid="import-proceed">
          {t('import.duplicates.proceedPlanned', { newPatients: counted('newPatients', planned.newPatients), updated: num(planned.updated) })}
        </Button>
      </div>
    </div>
  );
}
