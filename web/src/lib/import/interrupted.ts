/**
 * An import cut off in the middle of its commit (the program killed, the computer switched off)
 * keeps exactly the chunks it wrote. While a commit runs, a marker in local storage names it; a
 * marker still there at the next start means the commit never finished. The report says how many
 * patients of it were written and how many rows it had: opening the same file again imports the
 * rest, since the commit leaves out every row whose identity a live patient already holds.
 */

import type { RxCollection } from 'rxdb';
import { countLive, type PatientDoc } from '../../db';
import { logInfo } from '../log';

export const IMPORT_IN_PROGRESS_KEY = 'morvid_import_in_progress';

export interface ImportInProgress {
  /** The import session of the new patients ('' while the duplicate decisions run). */
  sessionId: string;
  totalRows: number;
  startedAt: number;
}

export interface InterruptedImport extends ImportInProgress {
  /** Patients of the cut-off session now in the database. */
  written: number;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function markImportInProgress(marker: ImportInProgress): void {
  try {
    storage()?.setItem(IMPORT_IN_PROGRESS_KEY, JSON.stringify(marker));
  } catch {
    // Without storage a cut-off import is not reported; nothing else depends on the marker.
  }
}

export function clearImportInProgress(): void {
  try {
    storage()?.removeItem(IMPORT_IN_PROGRESS_KEY);
  } catch {
    // See above.
  }
}

function readMarker(): ImportInProgress | null {
  try {
    const text = storage()?.getItem(IMPORT_IN_PROGRESS_KEY);
    if (!text) return null;
    const parsed = JSON.parse(text) as Partial<ImportInProgress>;
    if (typeof parsed.sessionId !== 'string' || typeof parsed.totalRows !== 'number' || typeof parsed.startedAt !== 'number') return null;
    return { sessionId: parsed.sessionId, totalRows: parsed.totalRows, startedAt: parsed.startedAt };
  } catch {
    return null;
  }
}

/** The import a previous run left unfinished, with what it wrote; null when none. */
export async function findInterruptedImport(patients: RxCollection<PatientDoc>): Promise<InterruptedImport | null> {
  const marker = readMarker();
  if (!marker) return null;
  const written = marker.sessionId ? await countLive(patients, { selector: { importSessionId: marker.sessionId } }).exec() : 0;
  logInfo({ context: 'import', action: 'interrupted-import-found', sessionId: marker.sessionId, written, totalRows: marker.totalRows });
  return { ...marker, written };
}
