/**
 * The patient's visits, newest first, grouped under their year; an optional filter (a chronic
 * condition or an allergy from the cover) keeps the visits whose texts mention it, compared after
 * Arabic folding.
 */

import { useTranslation } from 'react-i18next';
import type { VisitDoc } from '../../db';
import { useNumberLocale } from '../../i18n/hooks';
import { formatNumberWithLocale, formatNumberWithLocaleUngrouped } from '../../lib/locale/number';
import { normalizeArabic } from '../../lib/normalize';
import { Button } from '../common/Button';
import { VisitCard } from './VisitCard';

/** Whether a visit mentions the filter text in its diagnosis, treatment, notes or a medication name. */
export function visitMatchesFilter(visit: VisitDoc, filter: string): boolean {
  const needle = normalizeArabic(filter);
  if (needle === '') return true;
  const texts = [visit.diagnosis, visit.treatment, visit.doctorNotes, ...(visit.medications ?? []).map((m) => m.name)];
  return texts.some((text) => typeof text === 'string' && normalizeArabic(text).includes(needle));
}

/** Visits grouped by local calendar year, in the order of each year's first visit. */
export function groupByYear(visits: readonly VisitDoc[]): { year: number; visits: VisitDoc[] }[] {
  const groups: { year: number; visits: VisitDoc[] }[] = [];
  for (const visit of visits) {
    const year = new Date(visit.visitDate).getFullYear();
    const group = groups.find((g) => g.year === year);
    if (group) group.visits.push(visit);
    else groups.push({ year, visits: [visit] });
  }
  return groups;
}

export interface VisitTimelineProps {
  visits: VisitDoc[];
  filter: string | null;
  onClearFilter: () => void;
  onCreate: () => void;
  onEdit: (visit: VisitDoc) => void;
  onDelete: (visit: VisitDoc) => void;
  onPrint: (visit: VisitDoc) => void;
}

export function VisitTimeline({ visits, filter, onClearFilter, onCreate, onEdit, onDelete, onPrint }: VisitTimelineProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const kept = filter ? visits.filter((v) => visitMatchesFilter(v, filter)) : visits;
  return (
    <section className="flex flex-col gap-4" data-testid="visit-timeline">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">
          {t('visit.timelineTitle')}
          {visits.length > 0 ? <span className="ms-2 text-muted-foreground">{formatNumberWithLocale(visits.length, locale)}</span> : null}
        </h2>
        <Button size="sm" onClick={onCreate} data-testid="timeline-create-visit">
          {t('visit.create')}
        </Button>
      </div>
      {filter ? (
        <div className="flex items-center justify-between rounded-md bg-muted px-3 py-2 text-sm" data-testid="visit-filter-bar">
          <span>
            {filter}: {t('visit.filterMatchCount', { count: kept.length, countText: formatNumberWithLocale(kept.length, locale) })}
          </span>
          <Button size="sm" variant="ghost" onClick={onClearFilter}>
            {t('visit.clearFilter')}
          </Button>
        </div>
      ) : null}
      {visits.length === 0 ? (
        <div className="flex flex-col items-center gap-3 py-10 text-muted-foreground">
          <p>{t('visit.noVisits')}</p>
          <Button onClick={onCreate}>{t('visit.addFirst')}</Button>
        </div>
      ) : kept.length === 0 ? (
        <p className="py-6 text-center text-muted-foreground">{t('visit.noFilterMatches')}</p>
      ) : (
        groupByYear(kept).map((group) => (
          <div key={group.year} className="flex flex-col gap-3" data-testid="visit-year-group">
            <h3 className="text-sm font-semibold text-muted-foreground" data-testid="visit-year">
              {formatNumberWithLocaleUngrouped(group.year, locale)}
            </h3>
            {group.visits.map((visit) => (
              <VisitCard key={visit.id} visit={visit} onEdit={onEdit} onDelete={onDelete} onPrint={onPrint} />
            ))}
          </div>
        ))
      )}
    </section>
  );
}
