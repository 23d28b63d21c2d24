/** What the appointment reminders read from the clinic database (wired to the live collections at open). */

export interface ReminderAppointment {
  id: string;
  patientId?: string | null;
  startTime: number;
}

export interface ReminderPatient {
  id: string;
  fullName: string;
}

export interface ReminderSource {
  /** Live appointments with status "booked" and from <= startTime <= to, in start-time order. */
  findBookedAppointments(from: number, to: number): Promise<ReminderAppointment[]>;
  /** Live patients with these ids, in one query. */
  findPatientsByIds(ids: readonly string[]): Promise<ReminderPatient[]>;
}
