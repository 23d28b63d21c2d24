/** The reminders' reads, on the open clinic database. */

import { findLive, type ClinicDatabase, type PatientDoc } from '../../db';
import { bookedAppointmentsStartingBetween } from '../../lib/appointments/reads';
import type { ReminderSource } from '../../lib/reminders/reminderSource';

export function reminderSourceFromDb(db: ClinicDatabase): ReminderSource {
  return {
    async findBookedAppointments(from, to) {
      const booked = await bookedAppointmentsStartingBetween(db, from, to);
      return booked.map((a) => ({ id: a.id, patientId: a.patientId ?? null, startTime: a.startTime }));
    },
    async findPatientsByIds(ids) {
      if (ids.length === 0) return [];
      const docs = await findLive(db.patients, { selector: { id: { $in: [...ids] } } }).exec();
      return docs.map((d) => d.toJSON() as PatientDoc).map((p) => ({ id: p.id, fullName: p.fullName }));
    },
  };
}
