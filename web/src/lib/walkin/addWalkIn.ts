/**
 * A walk-in added from the queue: the patient (found or newly created) joins the queue of its day
 * with the next number of that day, for the doctor chosen (the first active doctor when none is
 * given) with that doctor's first active type (else the first active type; empty when there is none).
 */

import type { AppointmentDoc, AppointmentTypeDoc, ClinicDatabase, DoctorDoc } from '../../db';
import { createAppointment } from '../appointments/appointmentOps';
import { errorMessage } from '../log';
import { nextQueuePosition } from './walkin';

export interface AddWalkInInput {
  clinicId: string;
  patientId: string;
  /** Active doctors and types in creation order. */
  doctors: readonly DoctorDoc[];
  types: readonly AppointmentTypeDoc[];
  /** The moment of arrival (its day is the queue it joins); now by default. */
  now?: number;
  doctorId?: string;
}

export async function addWalkIn(db: ClinicDatabase, { clinicId, patientId, doctors, types, now = Date.now(), doctorId }: AddWalkInInput): Promise<AppointmentDoc | null> {
  try {
    const queuePosition = await nextQueuePosition(db, now);
    const doctor = doctorId ?? doctors[0]?.id ?? '';
    const created = await createAppointment(db, {
      clinicId,
      patientId,
      doctorId: doctor,
      appointmentTypeId: (types.find((ty) => ty.doctorId === doctor) ?? types[0])?.id ?? '',
      startTime: now,
      endTime: null,
      duration: null,
      schedulingMode: 'queue',
      status: 'checked_in',
      walkinStatus: 'waiting',
      isWalkIn: true,
      queuePosition,
      recurrenceRule: null,
      recurrenceParentId: null,
      paymentStatus: 'pending',
      paymentAmount: null,
      notes: '',
    });
    console.info('[Morvid]', { action: 'walkin_created', patientId, queuePosition });
    return created;
  } catch (err) {
    console.info('[Morvid]', { action: 'walkin_create_failed', patientId, error: errorMessage(err) });
    return null;
  }
}
