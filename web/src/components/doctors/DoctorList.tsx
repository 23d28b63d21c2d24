/**
 * The settings tab "doctors": the active doctors in creation order with their badge,
 * specialization and phone, and per doctor the schedule, types, edit and delete actions; the
 * header button adds a doctor. Deleting is immediate (the doctor's records stay in place).
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import type { DoctorDoc } from '../../db';
import { deleteDoctor, useDoctors } from '../../lib/doctors/doctorOps';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { ScheduleEditor } from '../schedule/ScheduleEditor';
import { AppointmentTypesEditor } from './AppointmentTypesEditor';
import { DoctorForm } from './DoctorForm';

type Dialog = { kind: 'form'; doctor: DoctorDoc | null } | { kind: 'schedule'; doctor: DoctorDoc } | { kind: 'types'; doctor: DoctorDoc } | null;

export function DoctorList() {
  const { t } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { doctors, loading } = useDoctors(clinicId);
  const [dialog, setDialog] = useState<Dialog>(null);
  const close = () => setDialog(null);

  const remove = (doctor: DoctorDoc) => {
    if (!db) return;
    deleteDoctor(db, doctor.id).catch((err: unknown) => reportWriteFailure('doctor delete failed', err));
  };

  return (
    <section data-testid="doctors-tab" className="flex flex-col gap-4">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t('settings.doctorsTab')}</h2>
        <Button data-testid="doctor-create" onClick={() => setDialog({ kind: 'form', doctor: null })}>
          {t('doctor.create')}
        </Button>
      </div>
      {loading ? (
        <p className="text-sm text-muted-foreground">{t('common.loading')}</p>
      ) : doctors.length === 0 ? (
        <p className="text-sm text-muted-foreground" data-testid="doctors-empty">
          {t('doctor.emptyState')}
        </p>
      ) : (
        <ul className="flex flex-col gap-2">
          {doctors.map((doctor) => (
            <li key={doctor.id} className="flex flex-wrap items-center justify-between gap-3 rounded-lg border border-border p-3" data-testid="doctor-row">
              <div className="flex flex-col">
                <span className="flex items-center gap-2 font-medium">
                  <MixedText text={doctor.fullName} data-testid="doctor-name" />
                  <span className="rounded-full border px-2 text-xs">{t(doctor.isActive ? 'doctor.active' : 'doctor.inactive')}</span>
                </span>
                {doctor.specialization ? <span className="text-sm text-muted-foreground">{doctor.specialization}</span> : null}
                {doctor.phone ? <MixedText className="text-sm text-muted-foreground" direction="ltr" text={doctor.phone} /> : null}
              </div>
              <div className="flex flex-wrap gap-1">
                <Button variant="outline" size="sm" data-testid="doctor-schedule" onClick={() => setDialog({ kind: 'schedule', doctor })}>
                  {t('doctor.manageSchedule')}
                </Button>
                <Button variant="outline" size="sm" data-testid="doctor-types" onClick={() => setDialog({ kind: 'types', doctor })}>
                  {t('doctor.manageTypes')}
                </Button>
                <Button variant="ghost" size="sm" data-testid="doctor-edit" onClick={() => setDialog({ kind: 'form', doctor })}>
                  {t('actions.edit')}
                </Button>
                <Button variant="ghost" size="sm" data-testid="doctor-delete" aria-label={t('doctor.deleteDoctor')} onClick={() => remove(doctor)}>
                  {t('actions.delete')}
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {dialog?.kind === 'form' ? <DoctorForm doctor={dialog.doctor} doctors={doctors} onClose={close} /> : null}
      {dialog?.kind === 'schedule' ? <ScheduleEditor doctor={dialog.doctor} onClose={close} /> : null}
      {dialog?.kind === 'types' ? <AppointmentTypesEditor doctor={dialog.doctor} onClose={close} /> : null}
    </section>
  );
}
