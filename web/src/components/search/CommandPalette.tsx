/**
 * The global search dialog, opened and closed from anywhere with Ctrl+K (⌘K on Apple keyboards):
 * patients, recent visits and recent appointments in one list box driven from the keyboard, and
 * creating a patient from what was typed (then recording the first visit).
 */

import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { Dialog } from 'radix-ui';
import { useGlobalSearch, type GlobalSearchResult } from '../../lib/search/useGlobalSearch';
import { useVisitAfterCreate } from '../../lib/patients/hooks';
import { useDatabase } from '../../lib/dbContext';
import { SearchIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { CreatePatientDialog } from '../patients/CreatePatientDialog';
import { PatientIdentity } from '../patients/PatientIdentity';
import { VisitDialog } from '../visits/VisitDialog';

export const LISTBOX_ID = 'command-palette-listbox';
export const CREATE_VALUE = '__create_patient__';

/** Element ids from option values and group headings: anything but A–Z, a–z, 0–9 and "-" becomes "-". */
export function optionId(value: string): string {
  return `opt-${value.replace(/[^A-Za-z0-9-]/g, '-')}`;
}

export function groupLabelId(heading: string): string {
  return `cp-group-${heading.replace(/[^A-Za-z0-9-]/g, '-')}`;
}

/** The palette's shortcut: "k" (or the physical K key) with Ctrl or Meta. */
export function isPaletteShortcut(e: Pick<globalThis.KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'metaKey'>): boolean {
  return (e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K' || e.code === 'KeyK');
}

interface Option {
  value: string;
  result: GlobalSearchResult | null;
}

const GROUPS = [
  { type: 'patient', heading: 'search.group.patients' },
  { type: 'visit', heading: 'search.group.visits' },
  { type: 'appointment', heading: 'search.group.appointments' },
] as const;

export function CommandPalette() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { clinicId } = useDatabase();
  const { results, patientLoading, search, query } = useGlobalSearch();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState<string | null>(null);
  const [createName, setCreateName] = useState<string | null>(null);
  const afterCreate = useVisitAfterCreate();
  const returnFocus = useRef<Element | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isPaletteShortcut(e)) return;
      e.preventDefault();
      setOpen((was) => {
        if (!was) returnFocus.current = document.activeElement;
        return !was;
      });
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const trimmed = query.trim();
  const showCreate = trimmed !== '' && !(patientLoading && results.length === 0);
  const options = useMemo<Option[]>(() => {
    const list: Option[] = [];
    for (const g of GROUPS) for (const r of results.filter((x) => x.type === g.type)) list.push({ value: `${r.type}:${r.id}`, result: r });
    if (showCreate) list.push({ value: CREATE_VALUE, result: null });
    return list;
  }, [results, showCreate]);

  // The active option falls back to the first whenever it is no longer listed.
  useEffect(() => {
    if (!options.some((o) => o.value === active)) setActive(options[0]?.value ?? null);
  }, [options, active]);

  useEffect(() => {
    if (!active) return;
    document.getElementById(optionId(active))?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);

  const close = () => setOpen(false);

  const select = (option: Option) => {
    if (option.result) {
      close();
      search('');
      navigate(option.result.href);
    } else {
      setCreateName(trimmed);
      close();
    }
  };

  const move = (e: KeyboardEvent<HTMLInputElement>) => {
    if (options.length === 0) return;
    const index = options.findIndex((o) => o.value === active);
    let next: number | null = null;
    if (e.key === 'ArrowDown') next = index < 0 ? 0 : (index + 1) % options.length;
    else if (e.key === 'ArrowUp') next = index < 0 ? options.length - 1 : (index - 1 + options.length) % options.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = options.length - 1;
    else if (e.key === 'Enter') {
      e.preventDefault();
      const chosen = options.find((o) => o.value === active);
      if (chosen) select(chosen);
      return;
    }
    if (next !== null) {
      e.preventDefault();
      setActive(options[next].value);
    }
  };

  const renderOption = (option: Option) => {
    const r = option.result;
    return (
      <div
        key={option.value}
        id={optionId(option.value)}
        role="option"
        aria-selected={active === option.value}
        data-value={option.value}
        onMouseMove={() => setActive(option.value)}
        onClick={() => select(option)}
        className={`cursor-pointer rounded-md px-3 py-2 ${active === option.value ? 'bg-muted' : ''}`}
      >
        {r === null ? (
          <span>{t(results.length > 0 ? 'patient.createNewWithQuery' : 'patient.createWithQuery', { query: trimmed })}</span>
        ) : r.type === 'patient' ? (
          <PatientIdentity
            patient={{ fullName: r.title, fatherName: r.fatherName, motherName: r.motherName, phone: r.phone }}
            showLastVisit
            lastVisitDate={r.lastVisitDate ?? null}
          />
        ) : (
          <div className="flex items-center gap-2">
            <span aria-hidden="true">{r.type === 'visit' ? '🩺' : '📅'}</span>
            <div className="flex flex-col">
              <MixedText text={r.title} className="font-medium" />
              {r.subtitle ? <MixedText text={r.subtitle} className="text-xs text-muted-foreground" /> : null}
            </div>
          </div>
        )}
      </div>
    );
  };

  const group = (heading: string, items: Option[]) =>
    items.length === 0 ? null : (
      <div key={heading} role="group" aria-labelledby={groupLabelId(heading)}>
        <div id={groupLabelId(heading)} className="px-3 pt-2 pb-1 text-xs font-semibold text-muted-foreground">
          {t(heading)}
        </div>
        {items.map(renderOption)}
      </div>
    );

  const empty = options.length === 0;
  return (
    <>
      <Dialog.Root open={open} onOpenChange={setOpen}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" data-testid="command-palette-backdrop" />
          <Dialog.Content
            data-testid="command-palette"
            className="fixed top-[20vh] left-1/2 z-50 w-[calc(100%-2rem)] max-w-xl -translate-x-1/2 rounded-xl bg-background shadow-xl"
            onCloseAutoFocus={(e) => {
              e.preventDefault();
              const back = returnFocus.current;
              if (back instanceof HTMLElement && document.contains(back)) back.focus();
            }}
          >
            <Dialog.Title className="sr-only">{t('search.title')}</Dialog.Title>
            <Dialog.Description className="sr-only">{t('search.description')}</Dialog.Description>
            <div className="flex items-center gap-2 border-b border-border px-3">
              <SearchIcon className="size-4 text-muted-foreground" />
              <input
                autoFocus
                role="combobox"
                aria-expanded={!empty}
                aria-controls={LISTBOX_ID}
                aria-autocomplete="list"
                aria-activedescendant={active ? optionId(active) : undefined}
                data-testid="command-palette-input"
                className="h-12 flex-1 bg-transparent outline-none"
                placeholder={t('search.placeholder')}
                value={query}
                onChange={(e) => search(e.target.value)}
                onKeyDown={move}
              />
              {patientLoading && trimmed !== '' ? (
                <span className="size-4 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />
              ) : null}
              <kbd dir="ltr" className="rounded border border-border bg-muted px-1.5 text-xs">
                ESC
              </kbd>
            </div>
            <div ref={listRef} id={LISTBOX_ID} role="listbox" aria-label={t('search.title')} className="max-h-[300px] overflow-y-auto p-2">
              {GROUPS.map((g) => group(g.heading, options.filter((o) => o.result?.type === g.type)))}
              {group('search.group.actions', options.filter((o) => o.result === null))}
              {empty ? (
                patientLoading && trimmed !== '' ? (
                  <p className="p-3 text-sm text-muted-foreground">{t('search.searching')}</p>
                ) : trimmed === '' ? (
                  <p className="p-3 text-sm text-muted-foreground">{t('search.hint')}</p>
                ) : null
              ) : null}
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      <CreatePatientDialog
        open={createName !== null}
        onOpenChange={(next) => {
          if (!next) {
            setCreateName(null);
            search('');
          }
        }}
        clinicId={clinicId}
        initialValues={{ fullName: createName ?? '' }}
        onCreated={afterCreate.onPatientCreated}
        onOpenExisting={(twin) => navigate(`/patients/${twin.id}`)}
      />
      {afterCreate.createdPatient ? (
        <VisitDialog
          open={afterCreate.visitModalOpen}
          onOpenChange={(next) => !next && afterCreate.closeVisitModal()}
          patientId={afterCreate.createdPatient.id}
          clinicId={clinicId}
          patient={afterCreate.createdPatient}
          afterNewPatient
        />
      ) : null}
    </>
  );
}
