/**
 * The hosting intent: a per-clinic flag in local storage ("morvid:hosting-intent:" + clinic id,
 * value "1") remembering that this device meant to host that clinic's hub, so that the launch
 * resume brings it back as host after a restart. Storage failures are ignored: a failed write
 * leaves the previous intent in place, an unreadable one counts as not hosting.
 */

const PREFIX = 'morvid:hosting-intent:';

export const HostingIntent = {
  key(clinicId: string): string {
    return PREFIX + clinicId;
  },
  set(clinicId: string): void {
    try {
      localStorage.setItem(PREFIX + clinicId, '1');
    } catch {
      // The previous intent stays.
    }
  },
  clear(clinicId: string): void {
    try {
      localStorage.removeItem(PREFIX + clinicId);
    } catch {
      // The previous intent stays.
    }
  },
};

export function wasHosting(clinicId: string): boolean {
  try {
    return localStorage.getItem(PREFIX + clinicId) === '1';
  } catch {
    return false;
  }
}
