/**
 * The wizard's last steps: the confirmation (held while the duplicate index is being prepared),
 * the change review of a re-import with its three kinds of records, and the saving of a profile.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { useDatabase } from '../../lib/dbContext';
import { columnOf, type ChangedRecord, type TextRow } from '../../lib/import/profiles/snapshot';
import { plannedWrites } from '../../lib/import/wizard/duplicateDecisions';
import { useImportNumbers } from './useImportNumbers';
import type { WizardModel } from './useImportWizard';

function BackfillNote() {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const { backfillProgress } = useDatabase();
  return (
    <p className="text-sm text-amber-800" data-testid="import-backfill-preparing">
      {t('import.backfill.preparing', { done: num(backfillProgress?.done ?? 0), total: num(backfillProgress?.total ?? 0) })}
    </p>
  );
}

export function ConfirmStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num, counted } = useImportNumbers();
  const { backfillComplete } = useDatabase();
  // What the commit will write: rows skipped or kept in the review write no patient.
  const planned = plannedWrites(wizard.valid.length, wizard.decisions.values());
  const count = planned.newPatients;
  const label = !backfillComplete
    ? t('import.backfill.waitShort')
    : wizard.busy
      ? t('import.importing')
      : t('import.duplicates.proceedPlanned', { newPatients: counted('newPatients', planned.newPatients), updated: num(planned.updated) });
  return (
    <div className="space-y-4" data-testid="import-confirm">
      <p>{wizard.importsVisits && wizard.visits ? t('import.importSummary', { patients: counted('patients', count), visits: counted('visits', wizard.visits.pending.length) }) : t('import.confirmMessage', { records: counted('records', count) })}</p>
      {!backfillComplete ? <BackfillNote /> : null}
      {wizard.progress ? (
        <div className="space-y-1" data-testid="import-inserting">
          <div className="text-sm">
            {t('import.progress.inserting')} · {t('import.progress.counter', { current: num(wizard.progress.done), total: num(wizard.progress.total) })}
          </div>
          <div className="h-2 overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={wizard.progress.total ? Math.round((100 * wizard.progress.done) / wizard.progress.total) : 0}>
            <div className="h-full bg-primary" style={{ width: `${wizard.progress.total ? (100 * wizard.progress.done) / wizard.progress.total : 0}%` }} />
          </div>
        </div>
      ) : null}
      <div className="flex justify-between gap-2">
        <Button variant="outline" disabled={wizard.busy} onClick={() => wizard.setStep(wizard.matches.length > 0 ? 'review-duplicates' : 'validation')}>
          {t('import.back')}
        </Button>
        <Button disabled={!backfillComplete || wizard.busy} onClick={() => void wizard.commit()} data-testid="import-commit">
          {label}
        </Button>
      </div>
    </div>
  );
}

type DiffTab = 'new' | 'changed' | 'deleted';

function cell(row: TextRow, column: string | undefined): string {
  return column === undefined ? '' : (row[column] ?? '');
}

export function DiffReviewStep({ wizard }: { wizard: WizardModel }) {
  const { t } = useTranslation();
  const { num } = useImportNumbers();
  const { backfillComplete } = useDatabase();
  const set = wizard.changeSet!;
  // Rows sharing their key with another (the last ones) are never applied unless chosen.
  const [newSel, setNewSel] = useState<Set<number>>(() => new Set(set.newPatients.map((_, i) => i).filter((i) => i < set.newPatients.length - set.ambiguousCount)));
  const [changedSel, setChangedSel] = useState<Set<number>>(() => new Set(set.changedPatients.map((_, i) => i)));
  const [deletedSel, setDeletedSel] = useState<Set<number>>(new Set());
  const counts = { new: set.newPatients.length, changed: set.changedPatients.length, deleted: set.deletedPatients.length };
  const [tab, setTab] = useState<DiffTab>(counts.new > 0 ? 'new' : counts.changed > 0 ? 'changed' : 'deleted');
  const m = wizard.mapping;
  const none = counts.new + counts.changed + counts.deleted === 0;
  const toggle = (sel: Set<number>, set_: (s: Set<number>) => void, i: number) => {
    const next = new Set(sel);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    set_(next);
  };
  if (none) {
    return (
      <div className="space-y-4" data-testid="import-diff">
        <h3 className="font-semibold">{t('incrementalImport.diffTitle')}</h3>
        <p data-testid="import-no-changes">{t('incrementalImport.noChangesDetected')}</p>
        <div className="flex justify-between gap-2">
          <Button variant="outline" onClick={() => wizard.setStep('mapping')}>
            {t('import.back')}
          </Button>
          <Button onClick={() => void wizard.runValidation()}>{t('incrementalImport.rerunAnyway')}</Button>
        </div>
      </div>
    );
  }
  const labels: Record<DiffTab, string> = { new: 'incrementalImport.newRecords', changed: 'incrementalImport.changedRecords', deleted: 'incrementalImport.deletedRecords' };
  const selectedCount = newSel.size + changedSel.size + deletedSel.size;
  const confirm = () =>
    void wizard.diffConfirm(
      {
        newRows: set.newPatients.filter((_, i) => newSel.has(i)),
        changed: set.changedPatients.filter((_, i) => changedSel.has(i)),
        deleted: set.deletedPatients.filter((_, i) => deletedSel.has(i)),
      },
      backfillComplete,
    );
  const changedCard = (c: ChangedRecord, i: number) => (
    <label key={i} className="block rounded-md border border-border p-2 text-sm" data-testid="diff-changed">
      <span className="flex items-center gap-2">
        <input type="checkbox" checked={changedSel.has(i)} onChange={() => toggle(changedSel, setChangedSel, i)} />
        <span className="font-medium">{cell(c.sourceRecord, columnOf(m, 'fullName'))}</span>
        <span className="text-muted-foreground">{changedSel.has(i) ? t('incrementalImport.updateRecord') : t('incrementalImport.keepExisting')}</span>
      </span>
      {c.diffs.map((d) => (
        <span key={d.field} className="ms-6 block break-words">
          {d.field}: <span className="font-medium">{d.importedValue}</span> <s className="text-muted-foreground">{d.existingValue}</s>
        </span>
      ))}
    </label>
  );
  return (
    <div className="space-y-4" data-testid="import-diff">
      <h3 className="font-semibold">{t('incrementalImport.diffTitle')}</h3>
      <p className="text-sm text-muted-foreground">{t('incrementalImport.summary')}</p>
      <div className="grid grid-cols-3 gap-2">
        {(['new', 'changed', 'deleted'] as const).map((k) => (
          <div key={k} className="rounded-lg border border-border p-3 text-center" data-testid={`diff-count-${k}`}>
            <div className="text-2xl font-semibold">{num(counts[k])}</div>
            <div className="text-sm text-muted-foreground">{t(labels[k])}</div>
          </div>
        ))}
      </div>
      <div role="tablist" className="flex gap-1 border-b border-border">
        {(['new', 'changed', 'deleted'] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)} className={`-mb-px border-b-2 px-3 py-1 text-sm ${tab === k ? 'border-primary text-primary' : 'border-transparent'}`} data-testid={`diff-tab-${k}`}>
            {t(labels[k])} ({num(counts[k])})
          </button>
        ))}
      </div>
      <div className="max-h-80 space-y-2 overflow-y-auto">
        {tab === 'new' ? (
          counts.new === 0 ? (
            <p>{t('incrementalImport.noChanges')}</p>
          ) : (
            <>
              <label className="flex items-center gap-2 text-sm font-medium">
                <input type="checkbox" checked={newSel.size === counts.new} onChange={(e) => setNewSel(e.target.checked ? new Set(set.newPatients.map((_, i) => i)) : new Set())} />
                {t('incrementalImport.importAll', { selected: num(newSel.size), total: num(counts.new) })}
              </label>
              {set.newPatients.map((r, i) => (
                <label key={i} className="flex items-center gap-2 text-sm" data-testid="diff-new">
                  <input type="checkbox" checked={newSel.has(i)} onChange={() => toggle(newSel, setNewSel, i)} />
                  <span>{cell(r, columnOf(m, 'fullName'))}</span>
                  <span className="text-muted-foreground">{cell(r, columnOf(m, 'fatherName'))}</span>
                  <span className="text-muted-foreground" dir="ltr">{cell(r, columnOf(m, 'phone'))}</span>
                </label>
              ))}
            </>
          )
        ) : tab === 'changed' ? (
          counts.changed === 0 ? (
            <p>{t('incrementalImport.noChanges')}</p>
          ) : (
            <>
              <label className="flex items-center gap-2 text-sm font-medium">
                <input type="checkbox" checked={changedSel.size === counts.changed} onChange={(e) => setChangedSel(e.target.checked ? new Set(set.changedPatients.map((_, i) => i)) : new Set())} />
                {t('incrementalImport.updateAll')}
              </label>
              {set.changedPatients.map(changedCard)}
            </>
          )
        ) : counts.deleted === 0 ? (
          <p>{t('incrementalImport.noChanges')}</p>
        ) : (
          <>
            <label className="flex items-center gap-2 text-sm font-medium">
              <input type="checkbox" checked={deletedSel.size === counts.deleted} onChange={(e) => setDeletedSel(e.target.checked ? new Set(set.deletedPatients.map((_, i) => i)) : new Set())} data-testid="diff-delete-all" />
              {t('incrementalImport.softDelete')}
            </label>
            {set.deletedPatients.map((d, i) => (
              <label key={i} className="flex items-center gap-2 text-sm" data-testid="diff-deleted">
                <input type="checkbox" checked={deletedSel.has(i)} onChange={() => toggle(deletedSel, setDeletedSel, i)} />
                <span>{d.sourceKey.fullName}</span>
                <span className="text-muted-foreground">{d.sourceKey.fatherName}</span>
                <span className="text-muted-foreground">{t('incrementalImport.deletedFromSource')}</span>
              </label>
            ))}
          </>
        )}
      </div>
      {!backfillComplete ? <BackfillNote /> : null}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <span className="text-sm" data-testid="diff-selected">
          {t('incrementalImport.importSummary', { newCount: num(newSel.size), changedCount: num(changedSel.size), deletedCount: num(deletedSel.size) })}
        </span>
        <div className="flex gap-2">
          <Button variant="outline" onClick={() => wizard.setStep('mapping')}>
            {t('import.back')}
          </Button>
          <Button disabled={selectedCount === 0 || wizard.busy || !backfillComplete} onClick={confirm} data-testid="diff-confirm">
            {t('incrementalImport.confirmImport')}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function SaveProfileStep({ wizard, onSkip }: { wizard: WizardModel; onSkip: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(wizard.proposedProfileName);
  return (
    <div className="space-y-4" data-testid="import-save-profile">
      <p>{t('incrementalImport.saveProfile')}</p>
      <label className="block space-y-1">
        <span className="text-sm">{t('incrementalImport.profileName')}</span>
        <input className="w-full rounded-md border border-border bg-background p-2" value={name} placeholder={wizard.file?.name} onChange={(e) => setName(e.target.value)} data-testid="profile-name" />
      </label>
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onSkip}>
          {t('import.skip')}
        </Button>
        <Button disabled={wizard.busy} onClick={() => void wizard.saveProfile(name)} data-testid="profile-save">
          {t('incrementalImport.saveProfileAction')}
        </Button>
      </div>
    </div>
  );
}
