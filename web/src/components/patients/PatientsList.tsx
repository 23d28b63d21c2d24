/**
 * The patients as the list screen shows them: a virtualised table on wide screens (sticky header,
 * rows of about 56 px, 10 rendered beyond the visible area) and one card per patient on narrow
 * ones. The next page loads within 200 px of the bottom, and once as soon as the rows do not fill
 * the table.
 */

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { PatientDoc } from '../../db';
import { useNumberLocale } from '../../i18n/hooks';
import { formatNumberWithLocaleUngrouped } from '../../lib/locale/number';
import { PhoneText } from '../common/PhoneText';
import { PatientName } from './PatientIdentity';

export const ROW_HEIGHT = 56;
export const LOAD_DISTANCE_PX = 200;
const OVERSCAN = 10;
const COLUMNS = ['35%', '20%', '25%', '20%'];

function useWideScreen(): boolean {
  const query = '(min-width: 768px)';
  const [wide, setWide] = useState(() => typeof window === 'undefined' || window.matchMedia?.(query).matches !== false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const change = () => setWide(list.matches);
    list.addEventListener('change', change);
    return () => list.removeEventListener('change', change);
  }, []);
  return wide;
}

function GenderBadge({ gender }: { gender?: string }) {
  const { t } = useTranslation();
  if (gender !== 'male' && gender !== 'female') return <span className="text-muted-foreground">—</span>;
  return <span className="rounded-full bg-muted px-2 py-0.5 text-xs">{t(`gender.${gender}`)}</span>;
}

export interface PatientsListProps {
  patients: PatientDoc[];
  /** Pages load on scroll only when this is given (no search query). */
  onLoadMore?: () => void;
  loadingMore: boolean;
  onOpen: (patient: PatientDoc) => void;
}

export function PatientsList({ patients, onLoadMore, loadingMore, onOpen }: PatientsListProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const wide = useWideScreen();
  const scroller = useRef<HTMLDivElement>(null);
  const filledOnce = useRef(false);
  const virtualizer = useVirtualizer({
    count: patients.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
  });

  const nearBottom = () => {
    const el = scroller.current;
    if (!el || !onLoadMore) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_DISTANCE_PX) onLoadMore();
  };

  // Once per table: rows that do not fill the container ask for the next page at once.
  useEffect(() => {
    const el = scroller.current;
    if (!el || !onLoadMore || filledOnce.current || patients.length === 0) return;
    if (el.scrollHeight <= el.clientHeight) {
      filledOnce.current = true;
      onLoadMore();
    }
  }, [patients.length, onLoadMore]);

  const thisYear = new Date().getFullYear();
  const open = (p: PatientDoc) => () => onOpen(p);
  const keyOpen = (p: PatientDoc) => (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onOpen(p);
    }
  };

  if (!wide) {
    return (
      <div ref={scroller} onScroll={nearBottom} className="flex h-[calc(100vh-16rem)] flex-col gap-2 overflow-y-auto" data-testid="patients-cards">
        {patients.map((p) => (
          <div key={p.id} role="button" tabIndex={0} onClick={open(p)} onKeyDown={keyOpen(p)} className="rounded-lg border border-border p-3" data-testid="patient-row">
            <PatientName name={p.fullName} className="font-semibold" />
            {p.fatherName ? <div className="text-sm text-muted-foreground">{p.fatherName}</div> : null}
            <div className="mt-1 flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
              {typeof p.yearOfBirth === 'number' ? <span>{t('patient.ageYears', { count: thisYear - p.yearOfBirth })}</span> : null}
              {p.phone ? (
                <>
                  <span aria-hidden="true">|</span>
                  <PhoneText phone={p.phone} />
                </>
              ) : null}
              <GenderBadge gender={p.gender} />
            </div>
          </div>
        ))}
        {loadingMore ? <p className="py-2 text-center text-sm text-muted-foreground">{t('common.loading')}</p> : null}
      </div>
    );
  }

  const items = virtualizer.getVirtualItems();
  return (
    <div ref={scroller} onScroll={nearBottom} className="h-[calc(100vh-16rem)] overflow-y-auto rounded-lg border border-border" data-testid="patients-table">
      <table className="w-full table-fixed text-sm">
        <colgroup>
          {COLUMNS.map((w, i) => (
            <col key={i} style={{ width: w }} />
          ))}
        </colgroup>
        <thead className="sticky top-0 z-10 bg-background shadow-sm">
          <tr className="text-start">
            <th className="p-3 text-start">{t('patient.name')}</th>
            <th className="p-3 text-start">{t('patient.yearOfBirth')}</th>
            <th className="p-3 text-start">{t('patient.phone')}</th>
            <th className="p-3 text-start">{t('patient.gender')}</th>
          </tr>
        </thead>
        <tbody>
          {items.length > 0 ? (
            <tr aria-hidden="true" style={{ height: items[0].start }}>
              <td colSpan={4} />
            </tr>
          ) : null}
          {items.map((item) => {
            const p = patients[item.index];
            return (
              <tr
                key={p.id}
                data-index={item.index}
                ref={virtualizer.measureElement}
                onClick={open(p)}
                onKeyDown={keyOpen(p)}
                tabIndex={0}
                className="cursor-pointer border-t border-border hover:bg-muted"
                data-testid="patient-row"
              >
                <td className="p-3">
                  <PatientName name={p.fullName} className="font-medium" />
                  {p.fatherName ? <div className="text-xs text-muted-foreground">{p.fatherName}</div> : null}
                </td>
                <td className="p-3">{typeof p.yearOfBirth === 'number' ? formatNumberWithLocaleUngrouped(p.yearOfBirth, locale) : '—'}</td>
                <td className="p-3">{p.phone ? <PhoneText phone={p.phone} /> : '—'}</td>
                <td className="p-3">
                  <GenderBadge gender={p.gender} />
                </td>
              </tr>
            );
          })}
          {items.length > 0 ? (
            <tr aria-hidden="true" style={{ height: virtualizer.getTotalSize() - items[items.length - 1].end }}>
              <td colSpan={4} />
            </tr>
          ) : null}
        </tbody>
      </table>
      {loadingMore ? <p className="py-2 text-center text-sm text-muted-foreground">{t('common.loading')}</p> : null}
    </div>
  );
}
