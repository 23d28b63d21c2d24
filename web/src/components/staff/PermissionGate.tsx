/** Shows its children when the current staff member's role or permission allows it (always in set-up mode). */

import type { ReactNode } from 'react';
import type { StaffRole } from '../../db';
import type { Permission } from '../../lib/staff/permissions';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';

export interface PermissionGateProps {
  role?: StaffRole | StaffRole[];
  permission?: Permission;
  children?: ReactNode;
  fallback?: ReactNode;
}

export function PermissionGate({ role, permission, children, fallback = null }: PermissionGateProps) {
  const current = useCurrentStaff();
  if (current.isBootstrap) return <>{children}</>;
  if (!current.user || !current.role) return <>{fallback}</>;
  if (permission) return <>{current.can(permission) ? children : fallback}</>;
  if (role) {
    const roles = Array.isArray(role) ? role : [role];
    return <>{roles.includes(current.role) ? children : fallback}</>;
  }
  return <>{children}</>;
}
