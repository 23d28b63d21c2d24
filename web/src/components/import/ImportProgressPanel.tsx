/**
 * The import's progress while the worker runs: one line per stage (reading, checking, inserting)
 * with its counter and bar, an estimate of the time left for the active stage, the errors found so
 * far and the cancel button.
 */

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useImportNumbers } from './useImportNumbers';
import { useNumberLocale } from '../../i18n/hooks';
import { formatNumberWithLocale } from '../../lib/locale/number';
import type { ImportWorkerState, StageProgress } from '../../lib/import/importWorkerClient';
import { Button } from '../common/Button';
import { CheckIcon } from '../common/icons';

const STAGES = ['parsing', 'validating', 'inserting'] as const;
type StageName = (typeof STAGES)[number];
const ESTIMATE_EVERY_MS = 2000;
const MIN_ITEMS_FOR_ESTIMATE = 3;

export function stagePercent(stage: StageProgress): number {
  return stage.total > 0 ? Math.min(100, Math.round((stage.current / stage.total) * 100)) : 0;
}

export type RemainingEstimate = { kind: 'calculating' } | { kind: 'minutes'; value: number } | { kind: 'seconds'; value: number } | null;

/** Time left from the items done since the stage became active; null when nothing is left. */
export function estimateRemaining(elapsedMs: number, itemsDone: number, itemsLeft: number): RemainingEstimate {
  if (itemsLeft <= 0) return null;
  if (itemsDone < MIN_ITEMS_FOR_ESTIMATE) return { kind: 'calculating' };
  const seconds = Math.ceil(((elapsedMs / itemsDone) * itemsLeft) / 1000);
  return seconds >= 60 ? { kind: 'minutes', value: Math.ceil(seconds / 60) } : { kind: 'seconds', value: seconds };
}

function activeStage(state: ImportWorkerState): StageName | null {
  return STAGES.find((s) => state.stages[s].active) ?? null;
}

export function ImportProgressPanel({ state, onCancel }: { state: ImportWorkerState; onCancel: () => void }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const locale = useNumberLocale();
  const [estimate, setEstimate] = useState<RemainingEstimate>(null);
  const startRef = useRef<{ stage: StageName; at: number; from: number } | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;

  const active = activeStage(state);
  useEffect(() => {
    if (active === null) {
      startRef.current = null;
      setEstimate(null);
      return;
    }
    startRef.current = { stage: active, at: Date.now(), from: stateRef.current.stages[active].current };
    const timer = setInterval(() => {
      const start = startRef.current;
      if (!start) return;
      const stage = stateRef.current.stages[start.stage];
      setEstimate(estimateRemaining(Date.now() - start.at, stage.current - start.from, stage.total - stage.current));
    }, ESTIMATE_EVERY_MS);
    return () => clearInterval(timer);
  }, [active]);

  const n = (value: number) => formatNumberWithLocale(value, locale);
  const suffix = (kind: 'minutes' | 'seconds') => t(kind === 'minutes' ? 'import.progress.minutesSuffix' : 'import.progress.secondsSuffix');

  return (
    <div className="space-y-3 rounded-md border border-border p-4" data-testid="import-progress">
      {STAGES.map((name) => {
        const stage = state.stages[name];
        const complete = stage.total > 0 && stage.current >= stage.total;
        return (
          <div key={name} className={!stage.active && !complete ? 'opacity-50' : ''}>
            <div className="flex items-center justify-between text-sm">
              <span className="flex items-center gap-1">
                {complete && <CheckIcon className="h-4 w-4 text-green-600" aria-hidden />}
                {t(`import.progress.${name}`)}
              </span>
              {stage.total > 0 && <span>{t('import.progress.counter', { current: n(stage.current), total: n(stage.total) })}</span>}
            </div>
            <div className="mt-1 h-2 overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={stagePercent(stage)} aria-valuemin={0} aria-valuemax={100}>
              <div className="h-full bg-primary" style={{ width: `${stagePercent(stage)}%` }} />
            </div>
          </div>
        );
      })}
      {estimate && (
        <p className="text-sm text-muted-foreground">
          {estimate.kind === 'calculating'
            ? t('import.progress.calculating')
            : t('import.progress.timeRemaining', { time: `${n(estimate.value)}${suffix(estimate.kind)}` })}
        </p>
      )}
      {state.errorCount > 0 && (
        <div className="text-sm text-destructive">
          <p>{t('import.progress.errorsFound', { errors: counted('errors', state.errorCount) })}</p>
          {state.latestErrorMessage && <p>{t(state.latestErrorMessage)}</p>}
        </div>
      )}
      <Button variant="outline" size="sm" onClick={onCancel} disabled={state.isCancelling}>
        {t(state.isCancelling ? 'import.progress.cancelling' : 'import.progress.cancel')}
      </Button>
    </div>
  );
}
