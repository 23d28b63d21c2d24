/**
 * Who is using the UI, as far as the frame needs it: whether the current user counts as an
 * administrator (role "admin", or set-up mode while the clinic has no administrator yet). The value
 * comes from the signed-in staff member; CurrentRoleProvider overrides it (tests and previews).
 */

import { createContext, createElement, Fragment, useContext, type ReactNode } from 'react';
import type { StaffRole } from '../db';
import { useDatabase } from './dbContext';
import { useCurrentStaff } from './staff/useCurrentStaff';

export type { StaffRole };

export interface CurrentRole {
  role: StaffRole | null;
  isAdmin: boolean;
  isBootstrap: boolean;
}

export const BOOTSTRAP_ROLE: CurrentRole = { role: null, isAdmin: true, isBootstrap: true };

const CurrentRoleContext = createContext<CurrentRole | null>(null);

export function CurrentRoleProvider({ value, children }: { value: CurrentRole; children?: ReactNode }) {
  return createElement(CurrentRoleContext.Provider, { value }, children);
}

export function useCurrentRole(): CurrentRole {
  const override = useContext(CurrentRoleContext);
  const { db } = useDatabase();
  const staff = useCurrentStaff();
  if (override) return override;
  // Only reachable outside the database provider, which shows nothing before a database is open.
  if (!db) return BOOTSTRAP_ROLE;
  return { role: staff.role, isAdmin: staff.isAdmin, isBootstrap: staff.isBootstrap };
}

/** Shows its content to administrators only (set-up mode counts as administrator). */
export function AdminOnly({ children }: { children?: ReactNode }) {
  const { isAdmin } = useCurrentRole();
  return isAdmin ? createElement(Fragment, null, children) : null;
}
