/**
 * The hub and discovery commands as every hosting path of the web UI calls them (hub card,
 * promotion, launch resume): one argument set for start_sync_hub, one reading of the status.
 */

import type { ClinicDatabase } from '../../../db';
import { invoke } from '../../desktop';
import { getDeviceId } from '../../identity/deviceId';
import { isBlankPassword } from '../../keys/keyMaterial';
import { sessionDbPassword } from '../../keys/resolve';

/** The port of every promotion and of a hub card start without a typed port. */
export const HUB_PORT = 4242;

export interface HubStatus {
  running: boolean;
  port: number;
  clientCount: number;
  uptimeSeconds: number;
  ip: string;
  bootNonce: string;
  causalityGuard: boolean;
  serverTimeMs: number;
  deviceId: string;
  primary: boolean;
  refusalTotal: number;
  requestEpoch: string;
  schemaVersionsDeclared: boolean;
}

/** A record of another hub of the clinic as discovery reports it. */
export interface HubRecord {
  clinic_id: string;
  port: number;
  hostname: string;
  heartbeat: number;
  stale: boolean;
  device_id: string;
  ip: string;
  is_primary: boolean;
  host_capable: boolean;
}

/** The clinic database password held in memory; null when there is none (blank counts as none). */
export function heldClinicPassword(): string | null {
  const password = sessionDbPassword.getValue();
  return isBlankPassword(password) ? null : password;
}

/** Collection name to schema version over every collection of the open database. */
export function declaredSchemaVersions(db: ClinicDatabase): Record<string, number> {
  const versions: Record<string, number> = {};
  for (const [name, collection] of Object.entries(db.collections as Record<string, { schema: { version: number } }>)) {
    versions[name] = collection.schema.version;
  }
  return versions;
}

export interface StartHubArgs {
  port?: number;
  clinicId?: string;
  db: ClinicDatabase | null;
}

/** The arguments of start_sync_hub: keys without a value are left out, not sent empty. */
export function startHubArguments({ port, clinicId, db }: StartHubArgs): Record<string, unknown> {
  const args: Record<string, unknown> = { port: port ?? HUB_PORT };
  if (clinicId !== undefined) args.clinicId = clinicId;
  const password = heldClinicPassword();
  if (password !== null) args.dbPassword = password;
  args.deviceId = getDeviceId();
  if (db) args.declaredSchemaVersions = declaredSchemaVersions(db);
  return args;
}

export function startSyncHub(args: StartHubArgs): Promise<HubStatus> {
  return invoke<HubStatus>('start_sync_hub', startHubArguments(args));
}

export function readHubStatus(): Promise<HubStatus | null> {
  return invoke<HubStatus | null>('get_hub_status');
}

/** The other hub of the clinic (truthy) or nothing; rejects when the check itself failed. */
export function checkHubCollision(clinicId: string): Promise<unknown> {
  return invoke<unknown>('check_hub_collision', { clinicId });
}
