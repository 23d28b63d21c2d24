/**
 * The signed-in staff member and what they may do. While nobody is signed in and the clinic has no
 * administrator, the device is in set-up (bootstrap) mode and every check passes, except on a device
 * that joined an existing clinic, whose administrators exist elsewhere.
 */

import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { clearAuditContext, countLive, setAuditContext, type StaffDoc, type StaffRole } from '../../db';
import { useDatabase } from '../dbContext';
import { logInfo } from '../log';
import { currentStaffId, loginStaff, logoutStaff } from './currentStaffId';
import { hasPermission, type Permission } from './permissions';

export interface CurrentStaff {
  user: StaffDoc | null;
  role: StaffRole | null;
  isAdmin: boolean;
  isDoctor: boolean;
  isReceptionist: boolean;
  isBootstrap: boolean;
  can(permission: Permission): boolean;
  loading: boolean;
  login(id: string): void;
  logout(): void;
}

function subscribeStaffId(onChange: () => void): () => void {
  const sub = currentStaffId.subscribe(onChange);
  return () => sub.unsubscribe();
}

export function useCurrentStaffId(): string | null {
  return useSyncExternalStore(subscribeStaffId, () => currentStaffId.getValue(), () => null);
}

/** Whether bootstrap mode holds: nobody signed in, no administrator, and not a joined device. */
export function isBootstrapMode(user: StaffDoc | null, adminCount: number | null, joinedClinic: boolean): boolean {
  return !joinedClinic && user === null && adminCount === 0;
}

export function useCurrentStaff(): CurrentStaff {
  const { db, joinedClinic } = useDatabase();
  const staffId = useCurrentStaffId();
  const [adminCount, setAdminCount] = useState<number | null>(null);
  const [user, setUser] = useState<StaffDoc | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    if (!db) {
      setAdminCount(null);
      return;
    }
    const sub = countLive(db.staff, { selector: { role: 'admin' } }).$.subscribe({
      next: (n: number) => {
        if (n === 0) logInfo({ context: 'auth', mode: 'bootstrap', adminCount: 0 });
        setAdminCount(n);
      },
      error: () => setAdminCount(null),
    });
    return () => sub.unsubscribe();
  }, [db]);

  useEffect(() => {
    if (!db || !staffId) {
      setUser(null);
      setLoading(false);
      return;
    }
    setLoading(true);
    const sub = db.staff.findOne(staffId).$.subscribe({
      next: (doc) => {
        const data = doc ? (doc.toJSON() as StaffDoc) : null;
        if (data && !data._deleted) {
          setAuditContext({ userId: staffId, clinicId: data.clinicId });
          setUser(data);
        } else {
          clearAuditContext();
          setUser(null);
        }
        setLoading(false);
      },
      error: () => {
        clearAuditContext();
        setUser(null);
        setLoading(false);
      },
    });
    return () => sub.unsubscribe();
  }, [db, staffId]);

  const isBootstrap = isBootstrapMode(user, adminCount, joinedClinic);
  const role: StaffRole | null = isBootstrap ? 'admin' : (user?.role ?? null);
  const can = useCallback(
    (permission: Permission) => (isBootstrap ? true : role ? hasPermission(role, permission) : false),
    [isBootstrap, role],
  );
  const logout = useCallback(() => {
    logoutStaff();
    clearAuditContext();
    setUser(null);
  }, []);

  return {
    user,
    role,
    isAdmin: isBootstrap || role === 'admin',
    isDoctor: role === 'doctor',
    isReceptionist: role === 'receptionist',
    isBootstrap,
    can,
    loading,
    login: loginStaff,
    logout,
  };
}
