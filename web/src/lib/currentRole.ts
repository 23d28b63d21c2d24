/**
 * Who is using the UI, as far as the frame needs it: whether the current user counts as an
 * administrator (role "admin", or bootstrap mode while the clinic has no administrator yet).
 * Until staff sessions exist every device is in bootstrap mode; the staff module provides the
 * real value through CurrentRoleProvider.
 */

import { createContext, createElement, Fragment, useContext, type ReactNode } from 'react';

export type StaffRole = 'admin' | 'doctor' | 'receptionist';

export interface CurrentRole {
  role: StaffRole | null;
  isAdmin: boolean;
  isBootstrap: boolean;
}

export const BOOTSTRAP_ROLE: CurrentRole = { role: null, isAdmin: true, isBootstrap: true };

const CurrentRoleContext = createContext<CurrentRole>(BOOTSTRAP_ROLE);

export function CurrentRoleProvider({ value, children }: { value: CurrentRole; children?: ReactNode }) {
  return createElement(CurrentRoleContext.Provider, { value }, children);
}

export function useCurrentRole(): CurrentRole {
  return useContext(CurrentRoleContext);
}

/** Shows its content to administrators only (bootstrap mode counts as administrator). */
export function AdminOnly({ children }: { children?: ReactNode }) {
  const { isAdmin } = useCurrentRole();
  return isAdmin ? createElement(Fragment, null, children) : null;
}
