/**
 * Adds a walk-in to the queue of the day shown: the patient is found through the same picker as a
 * booking (or created there), and the doctor is asked for when more than one doctor works that day
 * (or, when nobody's schedule covers the day, when the clinic has more than one doctor).
 */

import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { PatientPicker } from '../appointments/PatientPicker';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { Modal } from '../patients/Modal';
import type { AppointmentTypeDoc, DoctorDoc } from '../../db';
import { getClinicId } from '../../lib/identity/clinicId';
import { doctorsWorking, useScheduleRowsOfDay } from '../../lib/schedule/workingDay';
import { addWalkIn } from '../../lib/walkin/addWalkIn';
import { localDayStart } from '../../lib/walkin/walkin';

export interface WalkInDialogProps {
  /** Local midnight of the queue's day. */
  day: number;
  doctors: readonly DoctorDoc[];
  types: readonly AppointmentTypeDoc[];
  onClose: () => void;
}

/** The moment a walk-in added now to `day`'s queue arrives: now for today, that day at this clock time otherwise. */
export function walkInArrival(day: number, now = Date.now()): number {
  const today = localDayStart(now);
  if (day === today) return now;
  const clock = new Date(now);
  const d = new Date(day);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate(), clock.getHours(), clock.getMinutes()).getTime();
}

export function WalkInDialog({ day, doctors, types, onClose }: WalkInDialogProps) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { rows } = useScheduleRowsOfDay(new Date(day).getDay());
  const working = useMemo(() => doctorsWorking(doctors, rows, new Date(day).getDay()), [doctors, rows, day]);
  const candidates = working.length > 0 ? working : doctors;
  const [patientId, setPatientId] = useState('');
  const [doctorId, setDoctorId] = useState('');
  const [missing, setMissing] = useState<{ patient?: boolean; doctor?: boolean }>({});
  const [saving, setSaving] = useState(false);
  const chosenDoctor = candidates.length === 1 ? candidates[0].id : doctorId;

  const add = async () => {
    if (!db || saving) return;
    const lacking = { patient: !patientId, doctor: !chosenDoctor && doctors.length > 0 };
    setMissing(lacking);
    if (lacking.patient || lacking.doctor) return;
    setSaving(true);
    const created = await addWalkIn(db, { clinicId: getClinicId(), patientId, doctors, types, doctorId: chosenDoctor || undefined, now: walkInArrival(day) });
    setSaving(false);
    if (!created) {
      toast.error(t('errors.generic'));
      return;
    }
    onClose();
  };

  return (
    <Modal open onOpenChange={(open) => !open && onClose()} title={t('appointments.walkin.newWalkin')} testId="walkin-dialog">
      <div className="flex flex-col gap-4">
        <FormSection label={t('booking.patient')} required error={missing.patient ? t('validation.required') : null}>
          <PatientPicker
            patientId={patientId}
            // "Save patient only" in the walk-in flow: the patient is kept, no walk-in is added.
            onSavedOnly={(patient) => {
              console.info('[Morvid]', { action: 'walkin_patient_saved_only', patientId: patient.id });
              onClose();
            }}
            onPick={(id) => {
              setPatientId(id);
              if (id) setMissing((m) => ({ ...m, patient: false }));
            }}
          />
        </FormSection>
        {candidates.length > 1 ? (
          <FormSection label={t('booking.doctor')} htmlFor="walkin-doctor" required error={missing.doctor ? t('validation.required') : null}>
            <select
              id="walkin-doctor"
              className={INPUT_CLASS}
              data-testid="walkin-doctor"
              value={doctorId}
              onChange={(e) => {
                setDoctorId(e.target.value);
                setMissing((m) => ({ ...m, doctor: false }));
              }}
            >
              <option value="">{t('booking.chooseDoctor')}</option>
              {candidates.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.fullName}
                </option>
              ))}
            </select>
          </FormSection>
        ) : null}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {t('actions.cancel')}
          </Button>
          <Button disabled={saving} data-testid="walkin-add" onClick={() => void add()}>
            {t('walkin.addToQueue')}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
