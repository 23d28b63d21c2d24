// @vitest-environment jsdom
// The booking dialog driven together with the dialogs it opens: saving a new patient from inside
// it (button or Enter) creates and picks that patient and never submits the booking around it;
// the patient's "required" message goes once a patient is picked; Enter in the inline type form
// adds the type (whose length the end time then follows) instead of booking.
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { BookingDialog } from '../../src/components/appointments/BookingDialog';
import type { ClinicDatabase, DoctorDoc, PatientDoc } from '../../src/db';
import { i18n } from '../../src/i18n';
import { samplePatient } from '../db/helpers';
import { addDoctor, deadline, openClinicDb, renderWithDb, screenTestHooks, stored } from './harness';

// A time ahead of any clock the suite runs on: a booking in the past would be asked about first.
const T = new Date(new Date().getFullYear() + 1, 11, 16, 10, 0).getTime();

screenTestHooks('en');

/** Enter in a field as a browser handles it: unless the key's default is prevented, its form is submitted. */
function pressEnter(field: HTMLElement) {
  const proceed = fireEvent.keyDown(field, { key: 'Enter', code: 'Enter' });
  const form = (field as HTMLInputElement).form;
  if (proceed && form) fireEvent.submit(form);
}

/** The page's way of showing the dialog: it is unmounted when it closes. */
function Page({ doctors, patientId }: { doctors: DoctorDoc[]; patientId?: string }) {
  const [open, setOpen] = useState(true);
  return open ? (
    <BookingDialog editing={null} prefill={patientId ? { patientId, start: T, end: T + 30 * 60_000 } : { start: T, end: T + 30 * 60_000 }} doctors={doctors} onClose={() => setOpen(false)} />
  ) : (
    <p data-testid="booking-closed" />
  );
}

async function setUp(): Promise<{ db: ClinicDatabase; doctors: DoctorDoc[] }> {
  const db = await openClinicDb();
  await addDoctor(db);
  await db.patients.insert(samplePatient('p-old', { fullName: 'أحمد قديم' }) as never);
  const doctors = (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc);
  return { db, doctors };
}

async function createQuickPatient(name: string, how: 'button' | 'enter') {
  fireEvent.click(screen.getByTestId('booking-create-patient-empty'));
  const field = await screen.findByTestId('quick-fullName');
  fireEvent.change(field, { target: { value: name } });
  if (how === 'button') fireEvent.click(screen.getByTestId('quick-save'));
  else pressEnter(field);
  await waitFor(() => expect(screen.queryByTestId('quick-patient-dialog')).toBeNull(), deadline);
}

describe('booking dialog with the quick-patient dialog inside it', () => {
  it.each(['button', 'enter'] as const)('saving a new patient (%s) picks that patient and books nothing', async (how) => {
    const { db, doctors } = await setUp();
    renderWithDb(db, <Page doctors={doctors} patientId="p-old" />);
    await waitFor(() => expect(screen.getByTestId('booking-patient-card').textContent).toContain('أحمد قديم'), deadline);

    await createQuickPatient('ليلى حسن', how);

    await waitFor(() => expect(screen.getByTestId('booking-patient-card').textContent).toContain('ليلى حسن'), deadline);
    expect(screen.queryByTestId('booking-closed')).toBeNull();
    const created = (await db.patients.find().exec()).map((p) => p.toJSON() as PatientDoc).filter((p) => p.fullName === 'ليلى حسن');
    expect(created).toHaveLength(1);
    expect(await db.appointments.count().exec()).toBe(0);

    // The booking then goes to the new patient.
    fireEvent.click(screen.getByTestId('booking-submit'));
    await waitFor(() => expect(screen.queryByTestId('booking-closed')).not.toBeNull(), deadline);
    const [booked] = (await db.appointments.find().exec()).map((a) => a.toJSON());
    expect(booked.patientId).toBe(created[0].id);
  });

  it('clears "required" under Patient once a new patient is picked', async () => {
    const { db, doctors } = await setUp();
    renderWithDb(db, <Page doctors={doctors} />);
    fireEvent.click(await screen.findByTestId('booking-submit'));
    const required = i18n.t('validation.required');
    await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain(required), deadline);

    await createQuickPatient('سامي يوسف', 'button');

    await waitFor(() => expect(screen.getByTestId('booking-patient-card').textContent).toContain('سامي يوسف'), deadline);
    expect(screen.queryAllByRole('alert').map((a) => a.textContent)).not.toContain(required);
    expect(await db.appointments.count().exec()).toBe(0);
  });

  it('Enter in the inline type name adds the type, and the end time follows its length', async () => {
    const { db, doctors } = await setUp();
    renderWithDb(db, <Page doctors={doctors} patientId="p-old" />);
    fireEvent.click(await screen.findByTestId('booking-create-type'));
    fireEvent.change(screen.getByTestId('inline-type-name'), { target: { value: 'جلسة طويلة' } });
    fireEvent.change(screen.getByLabelText(i18n.t('doctor.duration')), { target: { value: '45' } });
    pressEnter(screen.getByTestId('inline-type-name'));

    await waitFor(() => expect(screen.queryByTestId('inline-type-form')).toBeNull(), deadline);
    const [type] = (await db.appointmentTypes.find().exec()).map((d) => d.toJSON());
    expect(type).toMatchObject({ name: 'جلسة طويلة', durationMinutes: 45, doctorId: 'd1' });
    await waitFor(() => expect((screen.getByTestId('booking-type') as HTMLSelectElement).value).toBe(type.id), deadline);
    // The end follows the chosen type in the render after the choice.
    await waitFor(() => expect((screen.getByTestId('booking-end') as HTMLInputElement).value).toBe('10:45'), deadline);
    expect(screen.queryByTestId('booking-closed')).toBeNull();
    expect(await db.appointments.count().exec()).toBe(0);
    expect(await stored(db.patients, 'p-old')).not.toBeNull();
  });
});
