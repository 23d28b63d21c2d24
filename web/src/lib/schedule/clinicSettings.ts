/**
 * The clinic-wide scheduling settings: the row in force (newest updatedAt, then smallest id; the
 * defaults while the clinic has none) and its save, which patches that row or creates the first
 * one from the defaults. Other fields of the row (keys, sentinel, migration data) are left alone.
 */

import { useMemo } from 'react';
import {
  DEFAULT_CLINIC_SETTINGS,
  findLive,
  selectClinicSettingsInForce,
  type ClinicDatabase,
  type ClinicSettingsDoc,
  type ClinicSettingsInForce,
  type ClinicSettingsValues,
} from '../../db';
import { useLiveList } from '../appointments/liveQuery';

export type ClinicSettings = ClinicSettingsInForce & { clinicId: string; _deleted: boolean };

export function settingsInForce(rows: readonly ClinicSettingsDoc[], clinicId: string): ClinicSettings {
  const chosen = selectClinicSettingsInForce(rows);
  return { clinicId, _deleted: false, ...chosen } as ClinicSettings;
}

export function useClinicSettings(clinicId: string | null): { settings: ClinicSettings; loading: boolean } {
  const { docs, loading } = useLiveList<ClinicSettingsDoc>((db) => findLive(db.clinicSettings), 'clinicSettings', 'Failed to load settings');
  const settings = useMemo(() => settingsInForce(docs, clinicId ?? ''), [docs, clinicId]);
  return { settings, loading };
}

/** The settings in force, read once (the booking and the dashboard use the live hook instead). */
export async function readClinicSettings(db: ClinicDatabase, clinicId: string): Promise<ClinicSettings> {
  const rows = (await findLive(db.clinicSettings).exec()).map((d) => d.toJSON() as ClinicSettingsDoc);
  return settingsInForce(rows, clinicId);
}

export async function saveClinicSettings(db: ClinicDatabase, clinicId: string, fields: Partial<ClinicSettingsValues>): Promise<ClinicSettingsDoc> {
  const docs = await findLive(db.clinicSettings).exec();
  const chosen = selectClinicSettingsInForce(docs.map((d) => d.toJSON() as ClinicSettingsDoc));
  const now = Date.now();
  const target = chosen.id ? docs.find((d) => d.id === chosen.id) : undefined;
  if (target) {
    const patched = await target.incrementalPatch({ ...fields, updatedAt: now });
    return patched.toJSON() as ClinicSettingsDoc;
  }
  const inserted = await db.clinicSettings.insert({
    ...DEFAULT_CLINIC_SETTINGS,
    workingDays: [...DEFAULT_CLINIC_SETTINGS.workingDays],
    ...fields,
    id: crypto.randomUUID(),
    clinicId,
    _deleted: false,
    createdAt: now,
    updatedAt: now,
  } as ClinicSettingsDoc);
  return inserted.toJSON() as ClinicSettingsDoc;
}
