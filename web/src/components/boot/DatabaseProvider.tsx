/**
 * The database provider at the root of the page: it shows the boot, first-launch, unlock, recovery
 * and migration screens and renders its children only once the clinic database is open. Until the
 * start-up sequence arrives it renders its children at once with no database open.
 */

import { createContext, useContext, type ReactNode } from 'react';
import type { ReminderSource } from '../../lib/reminders/reminderSource';

export interface DatabaseContextValue {
  /** Whether the clinic database is open. */
  isOpen: boolean;
  clinicId: string | null;
  /** The appointment and patient reads of the reminders, null while no database is open. */
  reminderSource: ReminderSource | null;
}

const CLOSED: DatabaseContextValue = { isOpen: false, clinicId: null, reminderSource: null };

export const DatabaseContext = createContext<DatabaseContextValue>(CLOSED);

export function DatabaseProvider({ children }: { children?: ReactNode }) {
  return <DatabaseContext.Provider value={CLOSED}>{children}</DatabaseContext.Provider>;
}

export function useDatabase(): DatabaseContextValue {
  return useContext(DatabaseContext);
}
