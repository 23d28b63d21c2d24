/**
 * A walk-in added from the queue: the newly created patient joins today's queue with the next
 * number of the day, for the first active doctor with the first active type (empty when none).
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
  now?: number;
}

export async function addWalkIn(db: ClinicDatabase, { clinicId, patientId, doctors, types, now = Date.now() }: AddWalkInInput): Promise<AppointmentDoc | null> {
  try {
    const queuePosition = await nextQueuePosition(db, now);
    const created = await createAppointment(db, {
      clinicId,
      patientId,
      doctorId: doctors[0]?.id ?? '',
      appointmentTypeId: types[0]?.id ?? '',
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
