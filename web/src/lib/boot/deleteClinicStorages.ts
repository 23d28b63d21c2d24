/**
 * Deleting the clinic database outright (the diagnostic screen's last way out): every IndexedDB
 * database the storage created for "morvid_clinic", found by their shared name prefix where the
 * web view lists its databases, else one storage per collection at its current version.
 */

import { CLINIC_DATABASE_NAME, clinicStorageNames, deleteIndexedDbDatabase } from '../../db';
import { errorMessage, logInfo } from '../log';

// The storage names each of its IndexedDB databases "rxdb-dexie-<database>--<version>--<storage>".
const CLINIC_STORAGE_PREFIX = `rxdb-dexie-${CLINIC_DATABASE_NAME}--`;

async function listedClinicStorages(): Promise<string[] | null> {
  try {
    if (typeof indexedDB === 'undefined' || typeof indexedDB.databases !== 'function') return null;
    const listed = await indexedDB.databases();
    return listed.map((d) => d.name ?? '').filter((name) => name.startsWith(CLINIC_STORAGE_PREFIX));
  } catch (err) {
    logInfo({ context: 'destructive-cleanup', action: 'listing-failed', error: errorMessage(err) });
    return null;
  }
}

export async function deleteClinicStorages(): Promise<string[]> {
  let names = await listedClinicStorages();
  if (names === null) {
    logInfo({ context: 'destructive-cleanup', action: 'fallback-static-list' });
    names = clinicStorageNames(CLINIC_DATABASE_NAME);
  }
  await Promise.all(names.map((name) => deleteIndexedDbDatabase(name)));
  return names;
}
