/**
 * The review queue of conflicting edits: one card per field that this device and the hub both
 * changed, naming the record (whose it is) and the field by their labels, with the two values side
 * by side and a button to keep either. A choice whose field has
 * changed again since opens a confirmation that shows the current value. Renders nothing while no
 * conflict waits.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { isWriteBlockedError, WRITE_BLOCKED_TOAST_KEY } from '../../db';
import { errorMessage, logInfo } from '../../lib/log';
import type { ConflictEntry } from '../../lib/sync/conflicts/conflictQueue';
import type { ConflictChoice } from '../../lib/sync/conflicts/resolveChoice';
import { useConflicts } from '../../lib/sync/conflicts/useConflicts';
import { Button } from '../common/Button';
import { CheckCircleIcon, WarningIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { ConflictDriftDialog } from './ConflictDriftDialog';
import { fieldLabel, recordKindLabel, useSubjectName } from './conflictSubject';
import { conflictValueText } from './conflictValue';

interface DriftPrompt {
  conflictId: string;
  choice: ConflictChoice;
  currentValue: unknown;
}

function ValueBox({ label, value, testId }: { label: string; value: unknown; testId: string }) {
  return (
    <div className="min-w-0 flex-1 rounded-md border border-border bg-muted/40 p-3">
      <div className="text-xs text-muted-foreground">{label}</div>
      <MixedText className="mt-1 block text-sm break-words" text={conflictValueText(value)} data-testid={testId} />
    </div>
  );
}

/** The card's first line: the kind of record, whose it is, and the field, by their labels. */
function ConflictSubject({ entry }: { entry: ConflictEntry }) {
  const { t } = useTranslation();
  const name = useSubjectName(entry.collection, entry.documentId);
  const nameLabel = entry.collection === 'visits' || entry.collection === 'appointments' ? 'conflictQueue.patientName' : 'conflictQueue.recordName';
  return (
    <div className="text-sm">
      {t('conflictQueue.recordType')}: <span data-testid="conflict-record">{recordKindLabel(t, entry.collection)}</span>
      {name ? (
        <>
          {' · '}
          {t(nameLabel)}: <MixedText text={name} data-testid="conflict-subject" />
        </>
      ) : null}
      {' · '}
      {t('conflictQueue.fieldName')}: <span data-testid="conflict-field">{fieldLabel(t, entry.field)}</span>
    </div>
  );
}

export function ConflictReviewQueue() {
  const { t } = useTranslation();
  const { conflicts, pendingCount, resolveConflictWithChoice } = useConflicts();
  const [busy, setBusy] = useState<string | null>(null);
  const [drift, setDrift] = useState<DriftPrompt | null>(null);

  const choose = async (conflictId: string, choice: ConflictChoice, force = false) => {
    setBusy(conflictId);
    try {
      const result = await resolveConflictWithChoice(conflictId, choice, force ? { force: true } : undefined);
      if (result.outcome === 'drift') {
        console.info('[Morvid] Conflict writeback needs drift confirmation', { conflictId, choice });
        setDrift({ conflictId, choice, currentValue: result.currentValue });
        return;
      }
      setDrift(null);
      if (result.outcome === 'no-op-missing') {
        toast.info(t('conflict.documentGone'));
        return;
      }
      toast.success(t('conflictQueue.resolved'));
      console.info('[Morvid] Conflict resolved from queue', { conflictId, choice, outcome: result.outcome });
    } catch (err) {
      logInfo({ context: 'ConflictReviewQueue', action: 'resolve-failed', conflictId, error: errorMessage(err) });
      toast.error(t(isWriteBlockedError(err) ? WRITE_BLOCKED_TOAST_KEY : 'conflict.writebackFailed'));
    } finally {
      setBusy(null);
    }
  };

  if (pendingCount === 0) return null;
  return (
    <section className="space-y-4" data-testid="conflict-review-queue">
      <div>
        <div className="flex items-center gap-2">
          <WarningIcon className="h-5 w-5 text-amber-500" />
          <h2 className="text-lg font-semibold">{t('conflictQueue.title')}</h2>
          <span
            className="inline-flex h-6 min-w-6 items-center justify-center rounded-full bg-amber-500 px-2 text-xs font-semibold text-white"
            data-testid="conflict-count"
          >
            {pendingCount}
          </span>
        </div>
        <p className="mt-1 text-sm text-muted-foreground">{t('conflictQueue.description')}</p>
      </div>
      {conflicts.map((entry: ConflictEntry) => (
        <div key={entry.id} className="rounded-lg border border-border p-4" data-testid="conflict-card" data-conflict-id={entry.id}>
          <ConflictSubject entry={entry} />
          <div className="mt-3 flex gap-3">
            <ValueBox label={t('conflictQueue.deviceValue')} value={entry.localValue} testId="conflict-device-value" />
            <ValueBox label={t('conflictQueue.hubValue')} value={entry.remoteValue} testId="conflict-hub-value" />
          </div>
          <div className="mt-3 flex gap-3">
            {(['local', 'remote'] as const).map((choice) => (
              <Button
                key={choice}
                variant="outline"
                className="flex-1"
                disabled={busy === entry.id}
                onClick={() => void choose(entry.id, choice)}
                data-testid={choice === 'local' ? 'conflict-pick-device' : 'conflict-pick-hub'}
              >
                <CheckCircleIcon className="h-4 w-4" />
                {t(choice === 'local' ? 'conflictQueue.pickDevice' : 'conflictQueue.pickHub')}
              </Button>
            ))}
          </div>
        </div>
      ))}
      {drift ? (
        <ConflictDriftDialog
          currentValue={drift.currentValue}
          busy={busy === drift.conflictId}
          onApply={() => void choose(drift.conflictId, drift.choice, true)}
          onCancel={() => setDrift(null)}
        />
      ) : null}
    </section>
  );
}
