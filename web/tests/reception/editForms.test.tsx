// @vitest-environment jsdom
// Every edit form writes only what the person changed in it, judged against the values it opened
// with: the same record is changed "on another computer" (a write to the same database) after the
// form opened, the form then changes one other field and saves, and the other computer's change
// must still be there. One case per form: patient, visit, appointment, doctor, staff member,
// scheduling settings, appointment type, weekly schedule.
import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { describe, expect, it } from 'vitest';
import { BookingDialog } from '../../src/components/appointments/BookingDialog';
import { AppointmentTypesEditor } from '../../src/components/doctors/AppointmentTypesEditor';
import { DoctorForm } from '../../src/components/doctors/DoctorForm';
import { ClinicSettingsForm } from '../../src/components/schedule/ClinicSettingsForm';
import { ScheduleEditor } from '../../src/components/schedule/ScheduleEditor';
import { VisitDialog } from '../../src/components/visits/VisitDialog';
import type { AppointmentDoc, ClinicDatabase, DoctorDoc, VisitDoc } from '../../src/db';
import { PatientDetailPage } from '../../src/pages/PatientDetailPage';
import { StaffTab } from '../../src/pages/settings/tabs/StaffTab';
import { saveDoctorWeek } from '../../src/lib/schedule/scheduleOps';
import { defaultWeek } from '../../src/lib/schedule/week';
import { sampleDocs, samplePatient } from '../db/helpers';
import { addDoctor, deadline, openClinicDb, renderWithDb, screenTestHooks, stored } from './harness';

screenTestHooks('en');

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const noop = () => undefined;

async function patch(db: ClinicDatabase, collection: 'patients' | 'visits' | 'appointments' | 'doctors' | 'staff' | 'appointmentTypes', id: string, fields: Record<string, unknown>) {
  const doc = await (db[collection] as unknown as { findOne(id: string): { exec(): Promise<{ incrementalPatch(p: unknown): Promise<unknown> } | null> } }).findOne(id).exec();
  await doc!.incrementalPatch({ ...fields, updatedAt: Date.now() });
}

interface EditCase {
  name: string;
  /** Stores the record and renders the form on it; resolves once the form shows the stored values. */
  open(db: ClinicDatabase): Promise<void>;
  /** The other computer's change, made after the form opened. */
  elsewhere(db: ClinicDatabase): Promise<void>;
  /** This form's own change, then save. */
  edit(db: ClinicDatabase): Promise<void>;
  /** Both changes are stored. */
  check(db: ClinicDatabase): Promise<void>;
}

const visit = (): VisitDoc => ({ ...(sampleDocs().visits as unknown as VisitDoc), id: 'v1', patientId: 'p1', diagnosis: 'زكام', treatment: '', doctorNotes: '', paymentAmount: 1000 });
const appointment = (): AppointmentDoc =>
  ({ ...(sampleDocs().appointments as unknown as AppointmentDoc), id: 'a1', patientId: 'p1', startTime: new Date(2026, 11, 16, 10, 0).getTime(), endTime: new Date(2026, 11, 16, 10, 30).getTime(), notes: 'أول' });

const CASES: EditCase[] = [
  {
    name: 'patient (file page correction panel)',
    async open(db) {
      await db.patients.insert(samplePatient('p1', { phone: '0944000111', address: 'دمشق', yearOfBirth: 1980 }) as never);
      renderWithDb(
        db,
        <MemoryRouter initialEntries={['/patients/p1']}>
          <Routes>
            <Route path="/patients/:id" element={<PatientDetailPage />} />
          </Routes>
        </MemoryRouter>,
      );
      fireEvent.click(await screen.findByTestId('cover-correct', {}, deadline));
      fireEvent.click(await screen.findByTestId('section-edit-additional'));
    },
    elsewhere: (db) => patch(db, 'patients', 'p1', { phone: '0955222333', phoneLastFour: '2333' }),
    async edit() {
      type('patient-address', 'حلب');
      fireEvent.click(screen.getByTestId('patient-submit'));
      await waitFor(() => expect(screen.queryByTestId('correction-panel')).toBeNull(), deadline);
    },
    async check(db) {
      expect(await stored(db.patients, 'p1')).toMatchObject({ phone: '0955222333', phoneLastFour: '2333', address: 'حلب' });
    },
  },
  {
    name: 'visit',
    async open(db) {
      await db.visits.insert(visit() as never);
      renderWithDb(db, <VisitDialog open onOpenChange={noop} patientId="p1" clinicId="mv-ABCD-EFGH-JKMN" visit={visit()} />);
      await screen.findByTestId('visit-form');
    },
    elsewhere: (db) => patch(db, 'visits', 'v1', { diagnosis: 'التهاب قصبات' }),
    async edit(db) {
      type('visit-payment', '2500');
      fireEvent.click(screen.getByTestId('visit-submit'));
      await waitFor(async () => expect((await stored<VisitDoc>(db.visits, 'v1'))?.paymentAmount).toBe(2500), deadline);
    },
    async check(db) {
      expect(await stored(db.visits, 'v1')).toMatchObject({ diagnosis: 'التهاب قصبات', paymentAmount: 2500 });
    },
  },
  {
    name: 'appointment',
    async open(db) {
      await addDoctor(db);
      await db.patients.insert(samplePatient('p1') as never);
      await db.appointments.insert(appointment() as never);
      const doctors = (await db.doctors.find().exec()).map((d) => d.toJSON() as DoctorDoc);
      renderWithDb(db, <BookingDialog editing={appointment()} prefill={null} doctors={doctors} onClose={noop} />);
      await screen.findByTestId('booking-amount');
    },
    elsewhere: (db) => patch(db, 'appointments', 'a1', { notes: 'يحضر التحاليل' }),
    async edit(db) {
      type('booking-amount', '30000');
      fireEvent.click(screen.getByTestId('booking-submit'));
      await waitFor(async () => expect((await stored<AppointmentDoc>(db.appointments, 'a1'))?.paymentAmount).toBe(30000), deadline);
    },
    async check(db) {
      expect(await stored(db.appointments, 'a1')).toMatchObject({ notes: 'يحضر التحاليل', paymentAmount: 30000 });
    },
  },
  {
    name: 'doctor',
    async open(db) {
      await addDoctor(db);
      await patch(db, 'doctors', 'd1', { phone: '011 222 3333' });
      const doctor = (await stored<DoctorDoc>(db.doctors, 'd1'))!;
      renderWithDb(db, <DoctorForm doctor={doctor} doctors={[doctor]} onClose={noop} />);
      await screen.findByTestId('doctor-fullName');
    },
    elsewhere: (db) => patch(db, 'doctors', 'd1', { phone: '011 999 8888' }),
    async edit(db) {
      type('doctor-fullName', 'د. سامر الحلبي');
      fireEvent.click(screen.getByTestId('doctor-submit'));
      await waitFor(async () => expect((await stored<DoctorDoc>(db.doctors, 'd1'))?.fullName).toBe('د. سامر الحلبي'), deadline);
    },
    async check(db) {
      expect(await stored(db.doctors, 'd1')).toMatchObject({ fullName: 'د. سامر الحلبي', phone: '011 999 8888' });
    },
  },
  {
    name: 'staff member',
    async open(db) {
      await db.staff.insert({ ...sampleDocs().staff, id: 'st1', name: 'ريم', phone: '0933111222', role: 'admin' } as never);
      await db.staff.insert({ ...sampleDocs().staff, id: 'st2', name: 'هبة', phone: '0933444555', role: 'receptionist' } as never);
      renderWithDb(db, <StaffTab />);
      await waitFor(() => expect(screen.getAllByTestId('staff-card')).toHaveLength(2), deadline);
      const card = screen.getAllByTestId('staff-card').find((c) => c.textContent?.includes('هبة'))!;
      fireEvent.click(within(card).getByTestId('staff-edit'));
      await screen.findByTestId('staff-dialog');
    },
    elsewhere: (db) => patch(db, 'staff', 'st2', { phone: '0999000111' }),
    async edit() {
      type('staff-name', 'هبة سليمان');
      fireEvent.click(screen.getByTestId('staff-save'));
      await waitFor(() => expect(screen.queryByTestId('staff-dialog')).toBeNull(), deadline);
    },
    async check(db) {
      expect(await stored(db.staff, 'st2')).toMatchObject({ name: 'هبة سليمان', phone: '0999000111', role: 'receptionist' });
    },
  },
  {
    name: 'scheduling settings',
    async open(db) {
      await db.clinicSettings.insert({ ...sampleDocs().clinicSettings, defaultSlotDuration: 20 } as never);
      renderWithDb(db, <ClinicSettingsForm />);
      await waitFor(() => expect((screen.getByTestId('settings-slot') as HTMLInputElement).value).toBe('20'), deadline);
    },
    async elsewhere(db) {
      const doc = await db.clinicSettings.findOne('cs1').exec();
      await doc!.incrementalPatch({ defaultSlotDuration: 45, updatedAt: Date.now() });
    },
    async edit(db) {
      fireEvent.change(screen.getByTestId('settings-strictness'), { target: { value: 'strict' } });
      fireEvent.click(screen.getByTestId('settings-save'));
      await waitFor(async () => expect((await stored<{ conflictStrictness: string }>(db.clinicSettings, 'cs1'))?.conflictStrictness).toBe('strict'), deadline);
    },
    async check(db) {
      expect(await stored(db.clinicSettings, 'cs1')).toMatchObject({ conflictStrictness: 'strict', defaultSlotDuration: 45 });
    },
  },
  {
    name: 'appointment type',
    async open(db) {
      await addDoctor(db);
      await db.appointmentTypes.insert({ ...sampleDocs().appointmentTypes, id: 't1', doctorId: 'd1', name: 'كشف', durationMinutes: 30, defaultPaymentAmount: 0, color: '#3B82F6' } as never);
      const doctor = (await stored<DoctorDoc>(db.doctors, 'd1'))!;
      renderWithDb(db, <AppointmentTypesEditor doctor={doctor} onClose={noop} />);
      fireEvent.click(await screen.findByTestId('type-edit', {}, deadline));
      await screen.findByTestId('type-form');
    },
    elsewhere: (db) => patch(db, 'appointmentTypes', 't1', { defaultPaymentAmount: 15000 }),
    async edit(db) {
      type('type-name', 'كشف أول');
      fireEvent.click(screen.getByTestId('type-submit'));
      await waitFor(async () => expect((await stored<{ name: string }>(db.appointmentTypes, 't1'))?.name).toBe('كشف أول'), deadline);
    },
    async check(db) {
      expect(await stored(db.appointmentTypes, 't1')).toMatchObject({ name: 'كشف أول', defaultPaymentAmount: 15000, durationMinutes: 30 });
    },
  },
  {
    name: 'weekly schedule',
    async open(db) {
      await addDoctor(db);
      await saveDoctorWeek(db, 'd1', 'mv-ABCD-EFGH-JKMN', defaultWeek());
      const doctor = (await stored<DoctorDoc>(db.doctors, 'd1'))!;
      renderWithDb(db, <ScheduleEditor doctor={doctor} onClose={noop} />);
      await screen.findByTestId('schedule-day-0', {}, deadline);
    },
    async elsewhere(db) {
      const week = defaultWeek();
      week[1] = { ...week[1], sessions: [{ sessionName: 'صباحي', startTime: '08:00', endTime: '12:00' }] };
      await saveDoctorWeek(db, 'd1', 'mv-ABCD-EFGH-JKMN', week);
    },
    async edit() {
      const sunday = screen.getByTestId('schedule-day-0');
      fireEvent.change(within(sunday).getAllByTestId('session-end')[0], { target: { value: '14:00' } });
      fireEvent.click(screen.getByTestId('schedule-save'));
    },
    async check(db) {
      await waitFor(async () => {
        const now = (await db.doctorSchedules.find({ selector: { doctorId: 'd1', dayOfWeek: 0 } }).exec())[0].toJSON();
        expect(now.sessions?.[0]?.endTime).toBe('14:00');
      }, deadline);
      const rows = (await db.doctorSchedules.find({ selector: { doctorId: 'd1' } }).exec()).map((r) => r.toJSON());
      const byDay = new Map(rows.map((r) => [r.dayOfWeek, r]));
      expect(byDay.get(1)?.sessions).toEqual([{ sessionName: 'صباحي', startTime: '08:00', endTime: '12:00' }]);
      expect(rows).toHaveLength(7);
    },
  },
];

describe('an edit writes only the fields changed in the form', () => {
  it.each(CASES.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
    const db = await openClinicDb();
    await c.open(db);
    await c.elsewhere(db);
    await c.edit(db);
    await c.check(db);
  });
});

