/** The boot step's one read of the set-up state, shared by every caller of the page. */

import { hydrateClinicId } from '../identity/clinicId';
import { isSetupDone, migrateLegacyBootstrap, readBootstrapRecord, type BootstrapRecord } from '../keys/bootstrapStore';

export interface BootstrapLoad {
  setupDone: boolean;
  data: BootstrapRecord | null;
}

let shared: Promise<BootstrapLoad> | null = null;

export function loadBootstrapOnce(): Promise<BootstrapLoad> {
  shared ??= (async () => {
    await migrateLegacyBootstrap();
    await hydrateClinicId();
    const setupDone = await isSetupDone();
    return { setupDone, data: await readBootstrapRecord() };
  })();
  return shared;
}

/** A reset of the page's once-values (tests). */
export function resetBootstrapLoadForTests(): void {
  shared = null;
}
