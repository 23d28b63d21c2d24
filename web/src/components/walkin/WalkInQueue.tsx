/**
 * The walk-in queue of the selected day: patients waiting (the head of the queue highlighted, each
 * with its estimated wait), those called or being seen, then the finished ones dimmed. Each active
 * entry offers the moves its status allows; a refused move shows nothing.
 */

import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { MixedText } from '../common/MixedText';
import { useNumberLocale } from '../../i18n/hooks';
import type { WalkinStatus } from '../../db';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { RECORD_GONE_KEY } from '../../lib/forms/saveFailure';
import { formatTime } from '../../lib/locale/date';
import {
  estimatedWaitMinutes,
  isActiveEntry,
  isWalkinTransitionAllowed,
  moveWalkin,
  WALKIN_BUTTONS,
  WALKIN_STATUS_LABEL_KEYS,
  type QueueEntry,
} from '../../lib/walkin/walkin';

const WALKIN_COLORS: Record<WalkinStatus, string> = {
  waiting: '#F59E0B',
  called: '#3B82F6',
  being_seen: '#8B5CF6',
  completed: '#10B981',
  left: '#9CA3AF',
};

export function WalkinStatusBadge({ status }: { status: WalkinStatus }) {
  const { t } = useTranslation();
  const color = WALKIN_COLORS[status];
  return (
    <span
      className="inline-flex items-center rounded-full border px-2 py-0.5 text-xs font-medium whitespace-nowrap"
      style={{ color, borderColor: color }}
      data-testid="walkin-status"
      data-status={status}
    >
      {t(WALKIN_STATUS_LABEL_KEYS[status])}
    </span>
  );
}

function ActiveEntry({ entry, entries, head }: { entry: QueueEntry; entries: readonly QueueEntry[]; head: boolean }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const locale = useNumberLocale();
  const wait = entry.walkinStatus === 'waiting' ? estimatedWaitMinutes(entry.queueNumber, entries) : 0;
  const move = (target: WalkinStatus) => {
    if (!db) return;
    moveWalkin(db, { doc: entry.doc, oldStatus: entry.walkinStatus, newStatus: target }).then(
      (outcome) => {
        // A refused move shows nothing; one overtaken by another computer, or on a walk-in that is gone, says so.
        if (outcome === 'stale') toast.info(t('walkin.changedElsewhere'));
        else if (outcome === 'gone') toast.error(t(RECORD_GONE_KEY));
      },
      (err: unknown) => reportWriteFailure('walk-in status change failed', err),
    );
  };
  return (
    <article
      className={`flex flex-wrap items-center gap-3 rounded-lg border p-3 ${head ? 'border-primary bg-primary/5' : 'border-border'}`}
      data-testid="walkin-entry"
      data-appointment-id={entry.id}
      data-status={entry.walkinStatus}
      data-head={head ? 'true' : undefined}
    >
      <span className="min-w-12 text-center text-3xl font-bold" data-testid="walkin-number">
        <FormattedNumber value={entry.queueNumber} />
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <MixedText className="font-medium" text={entry.patientName ?? t('appointment.walkIn')} data-testid="walkin-patient" />
        <div className="flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
          <span>
            {t('walkin.checkedIn')} <span dir="ltr">{formatTime(entry.checkInTime, { locale })}</span>
          </span>
          <WalkinStatusBadge status={entry.walkinStatus} />
          {wait > 0 ? (
            <span data-testid="walkin-wait">
              ~<FormattedNumber value={wait} /> {t('booking.minutes')}
            </span>
          ) : null}
        </div>
      </div>
      <div className="flex flex-wrap gap-1">
        {WALKIN_BUTTONS[entry.walkinStatus].map((b) => {
          const allowed = isWalkinTransitionAllowed(entry.walkinStatus, b.target);
          return (
            <Button
              key={b.labelKey}
              size="sm"
              variant={b.target === 'left' ? 'ghost' : 'outline'}
              disabled={!allowed}
              title={allowed ? undefined : t('walkin.transition.disabledTooltip')}
              data-testid={`walkin-to-${b.target}`}
              onClick={() => move(b.target)}
            >
              {t(b.labelKey)}
            </Button>
          );
        })}
      </div>
    </article>
  );
}

export function WalkInQueue({ entries, loading }: { entries: readonly QueueEntry[]; loading: boolean }) {
  const { t } = useTranslation();
  if (loading) {
    return (
      <div className="flex flex-col gap-2" aria-busy="true">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-16 animate-pulse rounded-lg bg-muted" />
        ))}
      </div>
    );
  }
  if (entries.length === 0) {
    return (
      <p className="rounded-lg border border-dashed border-border p-6 text-center text-sm text-muted-foreground" data-testid="walkin-empty">
        {t('walkin.emptyQueue')}
      </p>
    );
  }
  const active = entries.filter(isActiveEntry);
  const waiting = active.filter((e) => e.walkinStatus === 'waiting');
  const inProgress = active.filter((e) => e.walkinStatus !== 'waiting');
  const done = entries.filter((e) => !isActiveEntry(e));
  return (
    <div className="flex flex-col gap-4" data-testid="walkin-queue">
      {waiting.length > 0 ? (
        <section className="flex flex-col gap-2" data-testid="walkin-group-waiting">
          <h3 className="text-sm font-semibold text-muted-foreground">
            {t('walkin.group.waiting')} (<FormattedNumber value={waiting.length} />)
          </h3>
          {waiting.map((e, i) => (
            <ActiveEntry key={e.id} entry={e} entries={entries} head={i === 0} />
          ))}
        </section>
      ) : null}
      {inProgress.length > 0 ? (
        <section className="flex flex-col gap-2" data-testid="walkin-group-in-progress">
          <h3 className="text-sm font-semibold text-muted-foreground">
            {t('walkin.group.inProgress')} (<FormattedNumber value={inProgress.length} />)
          </h3>
          {inProgress.map((e) => (
            <ActiveEntry key={e.id} entry={e} entries={entries} head={false} />
          ))}
        </section>
      ) : null}
      {done.length > 0 ? (
        <section className="flex flex-col gap-2 opacity-60" data-testid="walkin-done">
          <h3 className="text-sm font-semibold text-muted-foreground">
            {t('walkin.doneCount')} (<FormattedNumber value={done.length} />)
          </h3>
          {done.map((e) => (
            <div key={e.id} className="flex items-center gap-3 rounded-md border border-border px-3 py-2" data-testid="walkin-done-entry" data-appointment-id={e.id}>
              <span className="min-w-8 text-center font-semibold">
                <FormattedNumber value={e.queueNumber} />
              </span>
              <MixedText className="flex-1" text={e.patientName ?? t('appointment.walkIn')} />
              <WalkinStatusBadge status={e.walkinStatus} />
            </div>
          ))}
        </section>
      ) : null}
    </div>
  );
}
