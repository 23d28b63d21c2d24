/** One visit on the patient file's timeline: diagnosis, date and type, actions, and the details while open. */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { VisitDoc } from '../../db';
import { Button } from '../common/Button';
import { FormattedDate } from '../common/FormattedDate';
import { MixedText } from '../common/MixedText';
import { PermissionGate } from '../staff/PermissionGate';
import { FormattedCurrency } from './FormattedCurrency';

export interface VisitCardProps {
  visit: VisitDoc;
  onEdit: (visit: VisitDoc) => void;
  onDelete: (visit: VisitDoc) => void;
  onPrint: (visit: VisitDoc) => void;
}

function Block({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-0.5">
      <span className="text-xs font-semibold text-muted-foreground">{label}</span>
      <div className="text-sm whitespace-pre-line">{children}</div>
    </div>
  );
}

export function VisitCard({ visit, onEdit, onDelete, onPrint }: VisitCardProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(true);
  const medications = visit.medications ?? [];
  return (
    <article className="rounded-lg border border-border p-4" data-testid="visit-card" data-visit-id={visit.id}>
      <div className="flex items-start gap-3">
        <Button variant="ghost" size="sm" aria-expanded={open} aria-label={t(open ? 'visit.collapse' : 'visit.expand')} onClick={() => setOpen((v) => !v)}>
          {open ? '▾' : '▸'}
        </Button>
        <div className="min-w-0 flex-1">
          {visit.diagnosis ? (
            <h4 className="line-clamp-2 font-semibold" data-testid="visit-title">
              <MixedText text={visit.diagnosis} />
            </h4>
          ) : (
            <h4 className="text-muted-foreground" data-testid="visit-title">
              {t('visit.noDiagnosis')}
            </h4>
          )}
          <div className="mt-1 flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
            <FormattedDate value={visit.visitDate} format="long" />
            <span className="rounded bg-muted px-2 py-0.5 text-xs">{t(`visit.type.${visit.visitType}`)}</span>
          </div>
        </div>
        <div className="flex gap-1 print-hidden">
          <Button variant="ghost" size="sm" data-testid="visit-print" onClick={() => onPrint(visit)}>
            {t('print.printPrescription')}
          </Button>
          <Button variant="ghost" size="sm" data-testid="visit-edit" onClick={() => onEdit(visit)}>
            {t('actions.edit')}
          </Button>
          <PermissionGate permission="visits.delete">
            <Button variant="ghost" size="sm" className="text-destructive" data-testid="visit-delete" onClick={() => onDelete(visit)}>
              {t('actions.delete')}
            </Button>
          </PermissionGate>
        </div>
      </div>
      {open ? (
        <div className="mt-3 flex flex-col gap-2 ps-10">
          {visit.treatment ? <Block label={t('visit.treatment')}>{visit.treatment}</Block> : null}
          {visit.doctorNotes ? <Block label={t('visit.doctorNotes')}>{visit.doctorNotes}</Block> : null}
          {medications.length > 0 ? (
            <Block label={t('visit.medications')}>
              {medications.map((m, i) => (
                <div key={i}>{[m.name, m.dosage, m.duration].filter(Boolean).join(' · ')}</div>
              ))}
            </Block>
          ) : null}
          {(visit.paymentAmount ?? 0) > 0 ? (
            <Block label={t('visit.payment')}>
              <FormattedCurrency amount={visit.paymentAmount as number} className="font-medium" />
            </Block>
          ) : null}
          {typeof visit.followUpDate === 'number' ? (
            <Block label={t('visit.followUp')}>
              <FormattedDate value={visit.followUpDate} format="long" calendar />
            </Block>
          ) : null}
        </div>
      ) : null}
    </article>
  );
}
