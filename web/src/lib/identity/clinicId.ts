/**
 * The current clinic id: "clinic-001" (databases older than clinic identifiers) until the boot step
 * hydrates it from the BootstrapRecord; new ids come from the desktop's generate_clinic_id_command.
 */

import { BehaviorSubject } from 'rxjs';
import { invoke, isDesktopShell } from '../desktop';
import { mergeBootstrapRecord, readBootstrapRecord } from '../keys/bootstrapStore';
import { logInfo } from '../log';

export const LEGACY_CLINIC_ID = 'clinic-001';
export const CLINIC_ID_PATTERN = /^mv-[0-9ABCDEFGHJKMNPQRSTVWXYZ]{4}-[0-9ABCDEFGHJKMNPQRSTVWXYZ]{4}-[0-9ABCDEFGHJKMNPQRSTVWXYZ]{4}$/;

export type ClinicIdErrorCode = 'CLINIC_CREATION_REQUIRES_DESKTOP' | 'CLINIC_ID_MALFORMED';

export class ClinicIdRuntimeError extends Error {
  readonly code: ClinicIdErrorCode;
  constructor(code: ClinicIdErrorCode, message: string) {
    super(message);
    this.name = 'ClinicIdRuntimeError';
    this.code = code;
  }
}

const currentClinicId = new BehaviorSubject<string>(LEGACY_CLINIC_ID);

export function getClinicId(): string {
  return currentClinicId.getValue();
}

export function subscribeClinicId(onChange: (id: string) => void): () => void {
  const sub = currentClinicId.subscribe(onChange);
  return () => sub.unsubscribe();
}

export async function hydrateClinicId(): Promise<void> {
  const record = await readBootstrapRecord();
  if (record?.clinicId) {
    currentClinicId.next(record.clinicId);
    logInfo({ context: 'clinic-identity', action: 'clinicId-hydrated', id: record.clinicId });
  } else {
    currentClinicId.next(LEGACY_CLINIC_ID);
    logInfo({ context: 'clinic-identity', action: 'clinicId-grandfathered' });
  }
}

export async function requestNewClinicId(): Promise<string> {
  if (!isDesktopShell()) {
    throw new ClinicIdRuntimeError('CLINIC_CREATION_REQUIRES_DESKTOP', 'Creating a new clinic requires the Morvid desktop app.');
  }
  const id = await invoke<unknown>('generate_clinic_id_command');
  if (typeof id !== 'string' || !CLINIC_ID_PATTERN.test(id)) {
    logInfo({ context: 'clinic-identity', action: 'clinicId-malformed' });
    throw new ClinicIdRuntimeError('CLINIC_ID_MALFORMED', 'The generated clinic identifier had an unexpected shape.');
  }
  logInfo({ context: 'clinic-identity', action: 'clinicId-generated', id });
  return id;
}

async function setClinicId(id: string, action: string): Promise<void> {
  currentClinicId.next(id);
  await mergeBootstrapRecord({ clinicId: id });
  logInfo({ context: 'clinic-identity', action, id });
}

export function claimClinicId(id: string): Promise<void> {
  return setClinicId(id, 'clinicId-claimed');
}

export function adoptJoinedClinicId(id: string): Promise<void> {
  return setClinicId(id, 'clinicId-joined');
}
