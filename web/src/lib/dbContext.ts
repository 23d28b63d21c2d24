/** What every page reads from the database provider. Outside the provider: nothing open. */

import { createContext, useContext } from 'react';
import type { ClinicDatabase } from '../db';
import type { VerifyOptions } from './keys/resolve';
import type { ReminderSource } from './reminders/reminderSource';

export interface BackfillProgress {
  done: number;
  total: number;
}

export interface DatabaseContextValue {
  db: ClinicDatabase | null;
  isReady: boolean;
  error: string | null;
  backfillComplete: boolean;
  backfillProgress: BackfillProgress | null;
  dedupHmacKey: CryptoKey | null;
  /** The prompts ask for this device's own password (joined or recovery-reset device). */
  joinedDevice: boolean;
  /** This device joined an existing clinic (it never runs in the open set-up mode). */
  joinedClinic: boolean;
  verifySessionPassword: (typed: string, options?: VerifyOptions) => Promise<boolean>;
  /** Whether the clinic database is open. */
  isOpen: boolean;
  clinicId: string | null;
  /** The appointment and patient reads of the reminders, null while no database is open. */
  reminderSource: ReminderSource | null;
}

export const CLOSED_DATABASE: DatabaseContextValue = {
  db: null,
  isReady: false,
  error: null,
  backfillComplete: false,
  backfillProgress: null,
  dedupHmacKey: null,
  joinedDevice: false,
  joinedClinic: false,
  verifySessionPassword: async () => false,
  isOpen: false,
  clinicId: null,
  reminderSource: null,
};

export const DatabaseContext = createContext<DatabaseContextValue>(CLOSED_DATABASE);

export function useDatabase(): DatabaseContextValue {
  return useContext(DatabaseContext);
}
