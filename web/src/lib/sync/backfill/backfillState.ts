/**
 * The back-fill's saved place per replicated collection, kept in the bootstrap database so that a
 * restart resumes the history walk where it stopped: the cursor is the oldest document written so
 * far, and "complete" marks a collection whose history is in. The same store also holds the audit
 * retention's own cursor under its key; the reader returns every row as it is stored.
 */

import {
  clearBackfillState,
  markBackfillComplete as markStoredComplete,
  readBackfillState as readStoredState,
  setBackfillCursor,
} from '../../keys/bootstrapStore';
import { logInfo } from '../../log';

/** The oldest document written so far: the next page is asked strictly before it. */
export interface BackfillCursor {
  updatedAt: number;
  id: string;
}

export interface BackfillState {
  cursors: Record<string, BackfillCursor>;
  complete: Record<string, true>;
}

function isCursor(value: unknown): value is BackfillCursor {
  if (!value || typeof value !== 'object') return false;
  const c = value as Record<string, unknown>;
  return typeof c.updatedAt === 'number' && Number.isFinite(c.updatedAt) && typeof c.id === 'string';
}

/** Every collection's cursor and complete mark; a malformed stored cursor reads as none. */
export async function readBackfillState(): Promise<BackfillState> {
  const stored = await readStoredState();
  const cursors: Record<string, BackfillCursor> = {};
  for (const [key, cursor] of Object.entries(stored.cursors)) if (isCursor(cursor)) cursors[key] = { updatedAt: cursor.updatedAt, id: cursor.id };
  return { cursors, complete: { ...stored.complete } };
}

export function saveBackfillCursor(collection: string, cursor: BackfillCursor): Promise<void> {
  return setBackfillCursor(collection, { updatedAt: cursor.updatedAt, id: cursor.id });
}

export async function markBackfillComplete(collection: string): Promise<void> {
  await markStoredComplete(collection);
  logInfo({ context: 'backfill-state', action: 'mark-complete', collection });
}

export { clearBackfillState };
