/** The clinic's default appointment types, seeded after an open. Built with the appointment types. */

import type { ClinicDatabase } from '../../db';

export async function backfillAppointmentTypes(_db: ClinicDatabase, _clinicId: string): Promise<void> {
  // No default types yet.
}
