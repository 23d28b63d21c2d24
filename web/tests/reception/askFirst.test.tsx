// @vitest-environment jsdom
// The questions asked before something hard to undo: a new patient whose phone, name, father's
// name and year match a stored one shows the stored file first ("open the file" / "choose this
// patient", "save anyway", back), from the patient dialog and the quick-patient dialog; a
// half-filled patient or visit form asks before Escape closes it; the visit dialog after a new
// patient can be skipped and its empty follow-up field reads empty.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { QuickPatientDialog } from '../../src/components/appointments/QuickPatientDialog';
import { CreatePatientDialog } from '../../src/components/patients/CreatePatientDialog';
import { VisitDialog } from '../../src/components/visits/VisitDialog';
import type { ClinicDatabase, PatientDoc } from '../../src/db';
import { i18n } from '../../src/i18n';
import { deriveDedupHmacKey } from '../../src/lib/dedup';
import { createPatient } from '../../src/lib/patients/patientOps';
import { PASSWORD } from '../db/helpers';
import { CLINIC, deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');

let key: CryptoKey;
beforeAll(async () => {
  key = await deriveDedupHmacKey(PASSWORD);
});

const STORED = { fullName: 'أحمد الخطيب', fatherName: 'محمود', phone: '0944123456', yearOfBirth: 1986 };

async function clinicWithTwin(): Promise<{ db: ClinicDatabase; twin: PatientDoc }> {
  const db = await openClinicDb();
  const twin = await createPatient(db, CLINIC, STORED, key);
  return { db, twin };
}

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

describe('a new patient who is already registered', () => {
  async function fillPatientDialog() {
    // The same person typed differently: spaces in the phone, a hamza left out.
    type('patient-fullName', 'احمد الخطيب');
    type('patient-fatherName', 'محمود');
    type('patient-yearOfBirth', '1986');
    type('patient-phone', '0944 123 456');
    fireEvent.click(screen.getByTestId('patient-submit'));
    await screen.findByTestId('duplicate-warning', {}, deadline);
  }

  it('the patient dialog shows the stored file and opens it on request', async () => {
    const { db, twin } = await clinicWithTwin();
    const opened = vi.fn();
    const onOpenChange = vi.fn();
    renderWithDb(db, <CreatePatientDialog open onOpenChange={onOpenChange} clinicId={CLINIC} onOpenExisting={opened} />, { dedupHmacKey: key });
    await fillPatientDialog();
    expect(screen.getByTestId('duplicate-twin').textContent).toContain('محمود');
    fireEvent.click(screen.getByTestId('duplicate-open'));
    await waitFor(() => expect(opened).toHaveBeenCalledWith(expect.objectContaining({ id: twin.id })), deadline);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(await db.patients.count().exec()).toBe(1);
  });

  it('"save anyway" creates the second file; "back" keeps the typing and saves nothing', async () => {
    const { db } = await clinicWithTwin();
    const created = vi.fn();
    renderWithDb(db, <CreatePatientDialog open onOpenChange={() => undefined} clinicId={CLINIC} onCreated={created} />, { dedupHmacKey: key });
    await fillPatientDialog();
    fireEvent.click(screen.getByTestId('duplicate-back'));
    await waitFor(() => expect(screen.queryByTestId('duplicate-warning')).toBeNull(), deadline);
    expect((screen.getByTestId('patient-phone') as HTMLInputElement).value).toBe('0944 123 456');
    expect(await db.patients.count().exec()).toBe(1);

    fireEvent.click(screen.getByTestId('patient-submit'));
    fireEvent.click(await screen.findByTestId('duplicate-save-anyway', {}, deadline));
    await waitFor(() => expect(created).toHaveBeenCalledTimes(1), deadline);
    expect(await db.patients.count().exec()).toBe(2);
  });

  it('another father or year is another person: saved without a word', async () => {
    const { db } = await clinicWithTwin();
    const created = vi.fn();
    renderWithDb(db, <CreatePatientDialog open onOpenChange={() => undefined} clinicId={CLINIC} onCreated={created} />, { dedupHmacKey: key });
    type('patient-fullName', STORED.fullName);
    type('patient-fatherName', 'محمد');
    type('patient-yearOfBirth', '1986');
    type('patient-phone', STORED.phone);
    fireEvent.click(screen.getByTestId('patient-submit'));
    await waitFor(() => expect(created).toHaveBeenCalledTimes(1), deadline);
    expect(screen.queryByTestId('duplicate-warning')).toBeNull();
  });

  it('the quick-patient dialog offers the stored patient to choose instead', async () => {
    const { db, twin } = await clinicWithTwin();
    const created = vi.fn();
    renderWithDb(db, <QuickPatientDialog onClose={() => undefined} onCreated={created} />, { dedupHmacKey: key });
    type('quick-fullName', STORED.fullName);
    type('quick-fatherName', STORED.fatherName);
    type('quick-phone', '+963 944 123 456');
    type('quick-yearOfBirth', '1986');
    fireEvent.click(screen.getByTestId('quick-save'));
    const choose = await screen.findByTestId('duplicate-open', {}, deadline);
    expect(choose.textContent).toBe(i18n.t('duplicate.useIt'));
    fireEvent.click(choose);
    await waitFor(() => expect(created).toHaveBeenCalledWith(expect.objectContaining({ id: twin.id }), false), deadline);
    expect(await db.patients.count().exec()).toBe(1);
  });
});

describe('closing a form with changes', () => {
  const escape = (testId: string) => fireEvent.keyDown(screen.getByTestId(testId), { key: 'Escape' });

  it('the patient dialog asks before Escape loses the typing; untouched, it just closes', async () => {
    const db = await openClinicDb();
    const onOpenChange = vi.fn();
    const view = renderWithDb(db, <CreatePatientDialog open onOpenChange={onOpenChange} clinicId={CLINIC} />);
    escape('create-patient-dialog');
    expect(onOpenChange).toHaveBeenCalledWith(false);
    view.unmount();

    onOpenChange.mockClear();
    renderWithDb(db, <CreatePatientDialog open onOpenChange={onOpenChange} clinicId={CLINIC} />);
    type('patient-fullName', 'منى');
    escape('create-patient-dialog');
    await screen.findByTestId('unsaved-confirm', {}, deadline);
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('confirm-cancel'));
    await waitFor(() => expect(screen.queryByTestId('unsaved-confirm')).toBeNull(), deadline);
    expect((screen.getByTestId('patient-fullName') as HTMLInputElement).value).toBe('منى');

    escape('create-patient-dialog');
    fireEvent.click(await screen.findByTestId('confirm-accept', {}, deadline));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it('the visit dialog after a new patient: asks on Escape once typed, can be skipped, and its empty follow-up reads empty', async () => {
    const db = await openClinicDb();
    const onOpenChange = vi.fn();
    renderWithDb(db, <VisitDialog open onOpenChange={onOpenChange} patientId="p1" clinicId={CLINIC} afterNewPatient />);
    const followUp = await screen.findByTestId('visit-followUp');
    expect(followUp.getAttribute('data-empty')).toBe('true');
    expect(followUp.parentElement?.textContent).toContain(i18n.t('visit.noFollowUp'));

    type('visit-doctorNotes', 'صداع');
    escape('visit-dialog');
    await screen.findByTestId('unsaved-confirm', {}, deadline);
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('confirm-cancel'));

    const skip = screen.getByTestId('visit-cancel');
    expect(skip.textContent).toBe(i18n.t('visit.skip'));
    fireEvent.click(skip);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(await db.visits.count().exec()).toBe(0);
  });
});
