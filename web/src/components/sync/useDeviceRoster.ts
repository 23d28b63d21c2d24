/**
 * The clinic's device roster as plain rows, live: every devices row that is not deleted (of every
 * clinic; the clinic id only restarts the query), newest lastSeen first, then by name.
 */

import { useEffect, useState } from 'react';
import { findLive, type DeviceDoc } from '../../db';
import { useDatabase } from '../../lib/dbContext';

export interface DeviceRosterRow {
  deviceId: string;
  name: string;
  isPrimary: boolean;
  clinicId: string;
  lastSeen: number;
  updatedAt: number;
  hostCapable: boolean;
}

export interface DeviceRoster {
  devices: DeviceRosterRow[];
  loading: boolean;
  error: string | null;
}

export function rosterOrder(rows: DeviceRosterRow[]): DeviceRosterRow[] {
  return [...rows].sort((a, b) => b.lastSeen - a.lastSeen || a.name.localeCompare(b.name));
}

function toRow(doc: DeviceDoc): DeviceRosterRow {
  return {
    deviceId: doc.deviceId,
    name: doc.name,
    isPrimary: doc.isPrimary,
    clinicId: doc.clinicId,
    lastSeen: doc.lastSeen,
    updatedAt: doc.updatedAt,
    hostCapable: doc.hostCapable,
  };
}

export function useDeviceRoster(clinicId: string | null): DeviceRoster {
  const { db } = useDatabase();
  const [roster, setRoster] = useState<DeviceRoster>({ devices: [], loading: true, error: null });
  useEffect(() => {
    if (!db) return;
    setRoster((r) => ({ ...r, loading: true }));
    const sub = findLive(db.devices).$.subscribe({
      next: (docs) => setRoster({ devices: rosterOrder(docs.map((d) => toRow(d.toJSON() as DeviceDoc))), loading: false, error: null }),
      error: (err: unknown) =>
        setRoster((r) => ({ ...r, loading: false, error: (err instanceof Error && err.message) || 'Failed to load devices' })),
    });
    return () => sub.unsubscribe();
  }, [db, clinicId]);
  return roster;
}

/** The roster name of a device, or null when it has no row or an empty name. */
export function rosterName(devices: readonly DeviceRosterRow[], deviceId: string | null | undefined): string | null {
  if (!deviceId) return null;
  const name = devices.find((d) => d.deviceId === deviceId)?.name;
  return name ? name : null;
}
