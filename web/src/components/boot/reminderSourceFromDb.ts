/** The reminders' reads, on the open clinic database. */

import { findLive, type AppointmentDoc, type ClinicDatabase, type PatientDoc } from '../../db';
import type { ReminderSource } from '../../lib/reminders/reminderSource';

export function reminderSourceFromDb(db: ClinicDatabase): ReminderSource {
  return {
    async findBookedAppointments(from, to) {
      const docs = await findLive(db.appointments, { selector: { status: 'booked', startTime: { $gte: from, $lte: to } } }).exec();
      return docs
        .map((d) => d.toJSON() as AppointmentDoc)
        .map((a) => ({ id: a.id, patientId: a.patientId ?? null, startTime: a.startTime }))
        .sort((a, b) => a.startTime - b.startTime);
    },
    async findPatientsByIds(ids) {
      if (ids.length === 0) return [];
      const docs = await findLive(db.patients, { selector: { id: { $in: [...ids] } } }).exec();
      return docs.map((d) => d.toJSON() as PatientDoc).map((p) => ({ id: p.id, fullName: p.fullName }));
    },
  };
}
