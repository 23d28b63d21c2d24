/**
 * The settings tab "staff": the staff list, the dialog that adds or edits a member (an edit with the
 * PIN left empty keeps the member's PIN), and the confirmation before a member is deleted.
 */

import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog } from 'radix-ui';
import { toast } from 'sonner';
import { FieldError, INPUT_CLASS } from '../../../components/boot/BootCard';
import { useDatabase } from '../../../lib/dbContext';
import { Button } from '../../../components/common/Button';
import { MixedText } from '../../../components/common/MixedText';
import { ConfirmDeleteStaffDialog } from '../../../components/staff/ConfirmDeleteDialog';
import { findLive, type StaffDoc, type StaffRole } from '../../../db';
import { saveFailureKey } from '../../../lib/forms/saveFailure';
import { toAsciiDigits } from '../../../lib/normalize';
import { hashPin, isValidPin } from '../../../lib/staff/pin';
import { STAFF_ROLE_ORDER } from '../../../lib/staff/permissions';
import { deleteStaff, LAST_ADMIN_ERROR, saveStaff } from '../../../lib/staff/staffOps';
import { useCurrentStaff } from '../../../lib/staff/useCurrentStaff';

const ROLE_BADGE: Record<StaffRole, string> = {
  admin: 'bg-primary text-primary-foreground',
  doctor: 'bg-muted text-foreground',
  receptionist: 'border border-border',
};

function failureToastKey(err: unknown): string {
  if (err instanceof Error && err.message === LAST_ADMIN_ERROR) return LAST_ADMIN_ERROR;
  return saveFailureKey(err, 'errors.generic');
}

interface DialogState {
  editing: StaffDoc | null;
}

function StaffDialog({ state, onClose }: { state: DialogState; onClose: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { isBootstrap } = useCurrentStaff();
  const [name, setName] = useState(state.editing?.name ?? '');
  const [phone, setPhone] = useState(state.editing?.phone ?? '');
  const [role, setRole] = useState<StaffRole>(state.editing?.role ?? 'receptionist');
  const [pin, setPin] = useState('');
  const [nameError, setNameError] = useState(false);
  const [pinError, setPinError] = useState(false);
  const [saving, setSaving] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!db || saving) return;
    const badName = name.trim().length < 2;
    // Editing: an empty field keeps the current PIN; anything typed must be a valid PIN.
    const keepPin = state.editing !== null && pin.trim() === '';
    const badPin = !keepPin && !isValidPin(pin);
    setNameError(badName);
    setPinError(badPin);
    if (badName || badPin) return;
    setSaving(true);
    try {
      const pinHash = keepPin ? undefined : await hashPin(pin);
      const editing = state.editing;
      await saveStaff(
        db,
        { name: name.trim(), phone: toAsciiDigits(phone).trim(), role, pinHash, isActive: editing?.isActive ?? true },
        {
          editingId: editing?.id ?? null,
          isBootstrap,
          start: editing ? { name: editing.name.trim(), phone: toAsciiDigits(editing.phone ?? '').trim(), role: editing.role, isActive: editing.isActive ?? true } : undefined,
        },
      );
      onClose();
    } catch (err) {
      console.error('[Morvid]', { context: 'staff save failed', error: err instanceof Error ? err.message : String(err) });
      toast.error(t(failureToastKey(err)));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-full max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg" data-testid="staff-dialog">
          <Dialog.Title className="text-lg font-semibold">{t(state.editing ? 'staff.edit' : 'staff.create')}</Dialog.Title>
          <Dialog.Description className="sr-only">{t(state.editing ? 'staff.edit' : 'staff.create')}</Dialog.Description>
          <form className="mt-4 space-y-3" onSubmit={(e) => void submit(e)} noValidate>
            <label className="block text-sm font-medium">
              {t('staff.name')}
              <input className={INPUT_CLASS} value={name} data-testid="staff-name" onChange={(e) => setName(e.target.value)} />
            </label>
            <FieldError text={nameError ? t('validation.required') : null} />
            <label className="block text-sm font-medium">
              {t('staff.phone')}
              <input className={INPUT_CLASS} dir="ltr" type="tel" inputMode="tel" value={phone} onChange={(e) => setPhone(e.target.value)} />
            </label>
            <label className="block text-sm font-medium">
              {t('staff.role.label')}
              <select className={INPUT_CLASS} value={role} data-testid="staff-role" onChange={(e) => setRole(e.target.value as StaffRole)}>
                {STAFF_ROLE_ORDER.map((r) => (
                  <option key={r} value={r}>
                    {t(`staff.role.${r}`)}
                  </option>
                ))}
              </select>
            </label>
            <label className="block text-sm font-medium">
              {t('staff.pin')}
              <input
                className={INPUT_CLASS}
                type="password"
                inputMode="numeric"
                dir="ltr"
                maxLength={6}
                placeholder={t(state.editing ? 'staff.pinKeepPlaceholder' : 'staff.pinPlaceholder')}
                autoComplete="new-password"
                value={pin}
                data-testid="staff-pin"
                onChange={(e) => setPin(e.target.value)}
              />
            </label>
            <FieldError text={pinError ? t('staff.pinError') : null} testId="staff-pin-error" />
            <div className="flex justify-end gap-2 pt-2">
              <Button variant="outline" onClick={onClose}>
                {t('actions.cancel')}
              </Button>
              <Button type="submit" disabled={saving} data-testid="staff-save">
                {t('actions.save')}
              </Button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function StaffTab() {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [members, setMembers] = useState<StaffDoc[] | null>(null);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [deleting, setDeleting] = useState<StaffDoc | null>(null);

  useEffect(() => {
    if (!db) return;
    const sub = findLive(db.staff).$.subscribe((docs) => setMembers(docs.map((d) => d.toJSON() as StaffDoc)));
    return () => sub.unsubscribe();
  }, [db]);

  const remove = (id: string) => {
    if (!db) return;
    deleteStaff(db, id).catch((err: unknown) => {
      console.error('[Morvid]', { context: 'staff delete failed', error: err instanceof Error ? err.message : String(err) });
      toast.error(t(failureToastKey(err)));
    });
  };

  return (
    <div data-testid="staff-tab">
      <div className="mb-4 flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t('settings.staffTab')}</h2>
        <Button onClick={() => setDialog({ editing: null })} data-testid="staff-create">
          {t('staff.create')}
        </Button>
      </div>
      {members === null ? (
        <p className="text-muted-foreground">{t('common.loading')}</p>
      ) : members.length === 0 ? (
        <p className="text-muted-foreground">{t('staff.emptyState')}</p>
      ) : (
        <ul className="space-y-2">
          {members.map((m) => (
            <li key={m.id} className="flex items-center gap-3 rounded-lg border border-border p-3" data-testid="staff-card">
              <div className="flex-1">
                <p className="font-medium">
                  <MixedText text={m.name} />
                </p>
                {m.phone ? (
                  <p className="text-sm text-muted-foreground" dir="ltr">
                    {m.phone}
                  </p>
                ) : null}
              </div>
              <span className={`rounded px-2 py-0.5 text-xs ${ROLE_BADGE[m.role] ?? ''}`}>{t(`staff.role.${m.role}`)}</span>
              {m.isActive === false ? <span className="rounded border border-border px-2 py-0.5 text-xs">{t('staff.inactive')}</span> : null}
              <Button variant="ghost" size="sm" onClick={() => setDialog({ editing: m })} data-testid="staff-edit">
                {t('common.edit')}
              </Button>
              <Button variant="ghost" size="sm" onClick={() => setDeleting(m)} data-testid="staff-delete">
                {t('common.delete')}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {dialog ? <StaffDialog state={dialog} onClose={() => setDialog(null)} /> : null}
      {deleting ? (
        <ConfirmDeleteStaffDialog
          name={deleting.name}
          onConfirm={() => remove(deleting.id)}
          onClose={() => setDeleting(null)}
        />
      ) : null}
    </div>
  );
}
