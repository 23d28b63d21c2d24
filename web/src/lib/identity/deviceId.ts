/** This installation's device id: a random UUID in local storage, made on first use and never changed. */

import { logInfo } from '../log';

export const DEVICE_ID_KEY = 'morvid_device_id';

let fallbackId: string | null = null;

export function getDeviceId(): string {
  try {
    const stored = localStorage.getItem(DEVICE_ID_KEY);
    if (stored) return stored;
    const id = crypto.randomUUID();
    localStorage.setItem(DEVICE_ID_KEY, id);
    logInfo({ context: 'device-identity', action: 'generated', deviceId: id });
    return id;
  } catch {
    fallbackId ??= crypto.randomUUID();
    logInfo({ context: 'device-identity', action: 'localstorage-unavailable-fallback-id', deviceId: fallbackId });
    return fallbackId;
  }
}
