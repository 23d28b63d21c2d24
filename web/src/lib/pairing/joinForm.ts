/**
 * The join form's rules, apart from its screen: which discovered hub the flow takes, how a hub is
 * named, the checks of a submission in their order, and the form error of every pairing failure.
 */

import { MIN_PASSWORD_LENGTH, normalisePassphrase } from '../keys/keyMaterial';
import { normalizePairingPin } from './pairingLink';
import type { PairingFailureType } from './handshake';

/** One discovered hub, as browse_all_hubs_parallel lists it. */
export interface HubRecord {
  clinic_id: string;
  port: number;
  hostname: string;
  heartbeat?: number;
  stale: boolean;
  device_id?: string;
  ip?: string;
  is_primary?: boolean;
  host_capable?: boolean;
}

export type JoinMode = 'first-launch' | 'repair';

export type FieldName = 'unlock' | 'ip' | 'port' | 'clinicId' | 'pin' | 'general';

export interface FieldError {
  field: FieldName;
  key: string;
}

export const PAIRING_ERRORS: Record<PairingFailureType, FieldError> = {
  unreachable: { field: 'ip', key: 'pairing.error.unreachable' },
  pinMismatch: { field: 'pin', key: 'pairing.error.pinMismatch' },
  denied: { field: 'general', key: 'pairing.error.denied' },
  timeout: { field: 'general', key: 'pairing.error.timeout' },
  localKeyUnavailable: { field: 'general', key: 'pairing.error.localKeyUnavailable' },
  clinicIdentityMismatch: { field: 'general', key: 'pairing.error.clinicIdentityMismatch' },
};

/** What the join flow hands its owner once the handshake succeeded. */
export interface JoinResult {
  dbPassword: string;
  deviceUnlockSecret: string;
  clinicId: string;
  deviceName: string;
  hostIp: string;
  hostPort: string;
  hostDeviceId?: string;
}

/** The hub's host name, or nothing when it has none or it is only a dotted IPv4 address. */
export function hubDisplayName(hub: Pick<HubRecord, 'hostname'>): string {
  const name = hub.hostname ?? '';
  return name === '' || /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/.test(name) ? '' : name;
}

/** The first live hub in the listed order; repair keeps only other devices of its own clinic. */
export function pickHub(hubs: readonly HubRecord[], mode: JoinMode, ownClinicId: string, ownDeviceId: string): HubRecord | null {
  const live = hubs.filter((h) => h && h.stale === false);
  const usable = mode === 'repair' ? live.filter((h) => h.clinic_id === ownClinicId && h.device_id !== ownDeviceId) : live;
  return usable[0] ?? null;
}

/** The leading decimal digits of a port text, or the default port when they give none or 0. */
export function entryPort(portText: string, fallback = 4242): number {
  const digits = /^[0-9]+/.exec(portText)?.[0];
  const port = digits ? Number.parseInt(digits, 10) : 0;
  return port > 0 ? port : fallback;
}

/** A device password keeps at least 8 characters once hyphens and white space are removed. */
export function isAcceptableDevicePassword(text: string): boolean {
  return normalisePassphrase(text).length >= MIN_PASSWORD_LENGTH;
}

function isValidPortText(text: string): boolean {
  if (!/^[0-9]*$/.test(text)) return false;
  const port = text === '' ? 0 : Number.parseInt(text, 10);
  return port >= 1 && port <= 65535;
}

export interface SubmissionFields {
  mode: JoinMode;
  unlockPassword: string;
  address: string;
  port: string;
  clinicId: string;
  pin: string;
  deviceName: string;
}

export interface CheckedSubmission {
  address: string;
  port: string;
  clinicId: string;
  pin: string;
  deviceName: string;
  hostDeviceId?: string;
}

/**
 * The checks of one submission, in their order; with a hub its address, port and clinic id are
 * taken from the hub and its port is not checked.
 */
export function checkSubmission(fields: SubmissionFields, hub: HubRecord | null): CheckedSubmission | FieldError {
  if (fields.mode === 'first-launch' && !isAcceptableDevicePassword(fields.unlockPassword)) {
    return { field: 'unlock', key: 'db.passwordHint' };
  }
  const address = hub ? hub.ip || hub.hostname || '' : fields.address.trim();
  const port = hub ? String(hub.port) : fields.port.trim();
  const clinicId = hub ? hub.clinic_id || '' : fields.clinicId.trim();
  const pin = normalizePairingPin(fields.pin);
  if (!address) return { field: 'ip', key: 'pairing.error.unreachable' };
  if (!clinicId) return { field: 'clinicId', key: 'pairing.error.clinicIdRequired' };
  if (!hub && !isValidPortText(port)) return { field: 'port', key: 'pairing.error.invalidPort' };
  if (!pin) return { field: 'pin', key: 'pairing.error.pinMismatch' };
  return { address, port, clinicId, pin, deviceName: fields.deviceName || address, hostDeviceId: hub?.device_id };
}

export function isFieldError(value: CheckedSubmission | FieldError): value is FieldError {
  return 'field' in value;
}
