/**
 * Import profiles: one per source file, remembering its table and column mappings and the
 * snapshot of the rows last imported. They live in the device-local collection importProfiles.
 */

import { useEffect, useState } from 'react';
import type { RxCollection } from 'rxdb';
import { findLive, softDeleteDocument, type ClinicDatabase, type ImportProfileDoc } from '../../../db';
import { useDatabase } from '../../dbContext';
import { getClinicId } from '../../identity/clinicId';
import { logInfo } from '../../log';
import type { ColumnMapping } from '../mapping';
import { ownEntries } from '../safeRecord';

export const PROFILES_LOAD_FAILED = 'Failed to load import profiles';
export const PROFILE_NOT_FOUND = 'Import profile not found: ';

export interface ProfileInput {
  id?: string;
  clinicId?: string;
  name?: string;
  description?: string | null;
  fileHash?: string;
  fileName?: string;
  tableMapping?: { patientTable: string; visitTable: string | null };
  patientColumnMapping?: string;
  visitColumnMapping?: string | null;
  lastImportAt?: number | null;
  lastImportRecordCount?: number | null;
  lastImportSnapshot?: string | null;
}
export type ProfileMatchMethod = 'profileId' | 'fileHash' | 'fileNameHeaders';

export function useImportProfiles(clinicId: string | null): { profiles: ImportProfileDoc[]; loading: boolean; error: string | null } {
  const { db } = useDatabase();
  const [profiles, setProfiles] = useState<ImportProfileDoc[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!db) return;
    setLoading(true);
    const selector = clinicId ? { clinicId } : {};
    const sub = findLive(db.importProfiles, { selector, sort: [{ createdAt: 'desc' }] }).$.subscribe({
      next: (docs) => {
        setProfiles(docs.map((d) => d.toJSON() as ImportProfileDoc));
        setError(null);
        setLoading(false);
      },
      error: (err: unknown) => {
        setError(err instanceof Error && err.message ? err.message : PROFILES_LOAD_FAILED);
        setLoading(false);
      },
    });
    return () => sub.unsubscribe();
  }, [db, clinicId]);
  return { profiles, loading, error };
}

export async function saveImportProfile(db: ClinicDatabase, userId: string, profile: ProfileInput): Promise<ImportProfileDoc> {
  const collection = db.importProfiles as RxCollection<ImportProfileDoc>;
  const now = Date.now();
  if (profile.id) {
    const doc = await collection.findOne(profile.id).exec();
    if (!doc) throw new Error(PROFILE_NOT_FOUND + profile.id);
    const patch: Partial<ImportProfileDoc> = {};
    for (const [name, value] of Object.entries(profile)) {
      if (name !== 'id' && name !== 'createdAt' && value !== undefined) (patch as Record<string, unknown>)[name] = value;
    }
    const saved = await doc.incrementalPatch({ ...patch, updatedAt: now });
    logInfo({ context: 'import profile updated', profileId: profile.id, userId });
    return saved.toJSON() as ImportProfileDoc;
  }
  const created: ImportProfileDoc = {
    id: crypto.randomUUID(),
    clinicId: profile.clinicId ?? getClinicId(),
    name: profile.name ?? '',
    description: profile.description ?? null,
    fileHash: profile.fileHash ?? '',
    fileName: profile.fileName ?? '',
    tableMapping: profile.tableMapping ?? { patientTable: '', visitTable: null },
    patientColumnMapping: profile.patientColumnMapping ?? '{}',
    visitColumnMapping: profile.visitColumnMapping ?? null,
    lastImportAt: profile.lastImportAt ?? null,
    lastImportRecordCount: profile.lastImportRecordCount ?? null,
    lastImportSnapshot: profile.lastImportSnapshot ?? null,
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  };
  await collection.insert(created);
  logInfo({ context: 'import profile created', profileId: created.id, userId });
  return created;
}

export async function deleteImportProfile(db: ClinicDatabase, userId: string, profileId: string, clinicId: string): Promise<void> {
  const doc = await db.importProfiles.findOne(profileId).exec();
  if (!doc) {
    logInfo({ context: 'import profile not found for delete', profileId, clinicId });
    return;
  }
  await softDeleteDocument(doc);
  logInfo({ context: 'import profile soft-deleted', profileId, userId, clinicId });
}

/** The column mapping a profile stores; an unreadable one is empty. */
export function profileColumnMapping(profile: ImportProfileDoc): ColumnMapping {
  try {
    const parsed: unknown = JSON.parse(profile.patientColumnMapping);
    const out: ColumnMapping = Object.create(null) as ColumnMapping;
    if (parsed && typeof parsed === 'object') {
      for (const [k, v] of ownEntries(parsed as Record<string, unknown>)) if (typeof v === 'string' || v === null) out[k] = v as ColumnMapping[string];
    }
    return out;
  } catch {
    return Object.create(null) as ColumnMapping;
  }
}

/**
 * The profile of a file: the one asked for by id, else the one whose hash equals the file's, else
 * (a changed export of the same source has another hash) the one with the same file name whose
 * mapped columns are all among the file's headers.
 */
export function detectProfile(
  profiles: readonly ImportProfileDoc[],
  file: { profileId?: string; fileHash: string; fileName: string; headers?: readonly string[] },
): { profile: ImportProfileDoc; matchMethod: ProfileMatchMethod } | null {
  if (file.profileId) {
    const byId = profiles.find((p) => p.id === file.profileId);
    if (byId) return { profile: byId, matchMethod: 'profileId' };
  }
  const byHash = profiles.find((p) => p.fileHash === file.fileHash);
  if (byHash) return { profile: byHash, matchMethod: 'fileHash' };
  if (!file.headers) return null;
  const headers = new Set(file.headers);
  const byName = profiles.find((p) => {
    if (p.fileName !== file.fileName) return false;
    const columns = Object.keys(profileColumnMapping(p));
    return columns.length > 0 && columns.every((c) => headers.has(c));
  });
  return byName ? { profile: byName, matchMethod: 'fileNameHeaders' } : null;
}

/** Lower-case hex SHA-256 of a file's bytes. */
export async function fileSha256(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let out = '';
  for (const b of digest) out += b.toString(16).padStart(2, '0');
  return out;
}

