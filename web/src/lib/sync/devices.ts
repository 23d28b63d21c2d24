/** The devices collection's row of one installation, written with the current time. */

import type { ClinicDatabase } from '../../db';
import { isDesktopShell } from '../desktop';
import { logInfo } from '../log';

export interface DeviceRowInput {
  deviceId: string;
  name: string;
  isPrimary: boolean;
  clinicId: string;
  lastSeen?: number;
  hostCapable?: boolean;
}

export async function upsertDevice(db: ClinicDatabase, input: DeviceRowInput): Promise<void> {
  const now = Date.now();
  const existing = await db.devices.findOne(input.deviceId).exec();
  const deletedAt = (existing?.toJSON() as { deletedAt?: number | null } | undefined)?.deletedAt ?? null;
  await db.devices.upsert({
    deviceId: input.deviceId,
    name: input.name,
    isPrimary: input.isPrimary,
    clinicId: input.clinicId,
    lastSeen: input.lastSeen ?? now,
    hostCapable: input.hostCapable ?? isDesktopShell(),
    updatedAt: now,
    _deleted: false,
    deletedAt,
  } as never);
  logInfo({ context: 'devices', action: 'upsert', deviceId: input.deviceId });
}
