/** Staff roles and the fixed table of what each role may do; an unknown role may do nothing. */

import type { StaffRole } from '../../db';

export type { StaffRole };

/** The roles in the order the staff dialog offers them (receptionist first, the default). */
export const STAFF_ROLE_ORDER: readonly StaffRole[] = ['receptionist', 'doctor', 'admin'];

export const PERMISSIONS = [
  'patients.view',
  'patients.create',
  'patients.edit',
  'patients.delete',
  'visits.view',
  'visits.create',
  'visits.editMedical',
  'visits.delete',
  'appointments.view',
  'appointments.create',
  'appointments.edit',
  'appointments.delete',
  'staff.view',
  'staff.manage',
  'settings.view',
  'settings.edit',
] as const;

export type Permission = (typeof PERMISSIONS)[number];

const EVERY_ROLE: Permission[] = [
  'patients.view',
  'patients.create',
  'patients.edit',
  'visits.view',
  'appointments.view',
  'appointments.create',
  'appointments.edit',
  'settings.view',
];

export const ROLE_PERMISSIONS: Readonly<Record<StaffRole, ReadonlySet<Permission>>> = Object.freeze({
  receptionist: new Set<Permission>([...EVERY_ROLE, 'appointments.delete']),
  doctor: new Set<Permission>([...EVERY_ROLE, 'visits.create', 'visits.editMedical', 'visits.delete']),
  admin: new Set<Permission>(PERMISSIONS),
});

export function hasPermission(role: string | null | undefined, permission: Permission): boolean {
  if (!role || !Object.prototype.hasOwnProperty.call(ROLE_PERMISSIONS, role)) return false;
  return ROLE_PERMISSIONS[role as StaffRole].has(permission);
}
