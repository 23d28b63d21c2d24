/**
 * The settings tab "errorLog" (administrators): a live list of the newest 100 error-log records,
 * each with its level, context, time and message, and its stack on request (one open at a time).
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../../lib/dbContext';
import { Button } from '../../../components/common/Button';
import { findLive } from '../../../db';
import type { ErrorLogDoc } from '../../../db/types';
import { cachedDateFormat } from '../../../lib/locale/date';
import { errorMessage, logInfo } from '../../../lib/log';

export const ERROR_LOG_LIMIT = 100;

const LEVEL_STYLE: Record<string, { icon: string; badge: string }> = {
  error: { icon: '⛔', badge: 'bg-red-100 text-red-900' },
  warn: { icon: '⚠', badge: 'bg-amber-100 text-amber-900' },
  info: { icon: 'ℹ', badge: 'bg-blue-100 text-blue-900' },
};

export function ErrorLogTab() {
  const { t, i18n } = useTranslation();
  const { db } = useDatabase();
  const [entries, setEntries] = useState<ErrorLogDoc[]>([]);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    if (!db) return;
    const sub = findLive(db.errorLogs, { sort: [{ timestamp: 'desc' }], limit: ERROR_LOG_LIMIT }).$.subscribe({
      next: (docs) => setEntries(docs.map((d) => d.toJSON() as ErrorLogDoc)),
      error: (err: unknown) => logInfo({ context: 'errorLog', action: 'query-failed', error: errorMessage(err) }),
    });
    return () => sub.unsubscribe();
  }, [db]);

  const time = cachedDateFormat(i18n.language === 'ar' ? 'ar' : 'en', { dateStyle: 'short', timeStyle: 'short', hourCycle: 'h23' });
  return (
    <section className="space-y-3" data-testid="error-log">
      <h2 className="text-lg font-semibold">{t('errorLog.title')}</h2>
      {entries.length === 0 ? (
        <p className="rounded-xl border border-border p-4 text-sm text-muted-foreground" data-testid="error-log-empty">
          {t('errorLog.empty')}
        </p>
      ) : (
        <ul className="space-y-2">
          {entries.map((e) => {
            const style = LEVEL_STYLE[e.level] ?? LEVEL_STYLE.info;
            return (
              <li key={e.id} className="rounded-xl border border-border p-3 text-sm" data-testid="error-log-entry">
                <div className="flex flex-wrap items-center gap-2">
                  <span aria-hidden="true">{style.icon}</span>
                  <span className={`rounded px-1.5 py-0.5 text-xs font-medium ${style.badge}`}>{e.level}</span>
                  {e.context && <span className="font-mono text-xs" dir="ltr">{e.context}</span>}
                  <span className="text-xs text-muted-foreground">{time.format(e.timestamp)}</span>
                </div>
                <p className="mt-1 break-words">{e.message}</p>
                {e.stack && (
                  <>
                    <Button variant="ghost" size="sm" className="mt-1" onClick={() => setOpen(open === e.id ? null : e.id)}>
                      {t(open === e.id ? 'errorLog.hideStack' : 'errorLog.showStack')}
                    </Button>
                    {open === e.id && (
                      <pre className="mt-1 max-h-60 overflow-auto rounded bg-muted p-2 text-xs" dir="ltr">
                        {e.stack}
                      </pre>
                    )}
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
