// @vitest-environment jsdom
// Nothing closes as a success that did not save: a visit deleted on another computer while its
// dialog was open says so and the dialog stays; a new patient with no clinic id is refused with a
// message and a log line, not an unseen throw.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { toast } from 'sonner';
import { describe, expect, it, vi } from 'vitest';
import { CreatePatientDialog } from '../../src/components/patients/CreatePatientDialog';
import { VisitDialog } from '../../src/components/visits/VisitDialog';
import { softDeleteDocument, type VisitDoc } from '../../src/db';
import { i18n } from '../../src/i18n';
import { sampleDocs } from '../db/helpers';
import { deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');

describe('saves that cannot land', () => {
  it('a visit deleted elsewhere while its dialog is open: says so, stays open, writes nothing', async () => {
    const db = await openClinicDb();
    const visit = { ...(sampleDocs().visits as unknown as VisitDoc), id: 'v1', patientId: 'p1', paymentAmount: 1000 };
    await db.visits.insert(visit as never);
    const errors = vi.spyOn(toast, 'error');
    const onOpenChange = vi.fn();
    renderWithDb(db, <VisitDialog open onOpenChange={onOpenChange} patientId="p1" clinicId="mv-ABCD-EFGH-JKMN" visit={visit} />);
    fireEvent.change(await screen.findByTestId('visit-payment'), { target: { value: '2000' } });
    await softDeleteDocument((await db.visits.findOne('v1').exec())!);
    fireEvent.click(screen.getByTestId('visit-submit'));
    await waitFor(() => expect(errors).toHaveBeenCalledWith(i18n.t('errors.recordGone')), deadline);
    expect(onOpenChange).not.toHaveBeenCalledWith(false);
    expect(screen.getByTestId('visit-dialog')).toBeTruthy();
    expect(await db.visits.count().exec()).toBe(0);
  });

  it('a new patient with no clinic id: an error message and a log line', async () => {
    const db = await openClinicDb();
    const errors = vi.spyOn(toast, 'error');
    const logged = vi.spyOn(console, 'warn');
    renderWithDb(db, <CreatePatientDialog open onOpenChange={() => undefined} clinicId={null} />);
    fireEvent.change(await screen.findByTestId('patient-fullName'), { target: { value: 'منى' } });
    fireEvent.change(screen.getByTestId('patient-yearOfBirth'), { target: { value: '1990' } });
    fireEvent.click(screen.getByTestId('patient-submit'));
    await waitFor(() => expect(errors).toHaveBeenCalledWith(i18n.t('patient.createError')), deadline);
    expect(logged.mock.calls.some((args) => JSON.stringify(args).includes('createPatient failed'))).toBe(true);
    expect(await db.patients.count().exec()).toBe(0);
  });
});
