// The back-fill cursor store over a fresh IndexedDB: writes merge into a collection's row, the
// reader returns every row (the audit retention's own key included) and skips malformed cursors.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it } from 'vitest';
import { setBackfillCursor } from '../../keys/bootstrapStore';
import { clearBackfillState, markBackfillComplete, readBackfillState, saveBackfillCursor } from './backfillState';

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});

describe('back-fill state', () => {
  it('starts empty, merges cursor and complete mark per collection, and clears', async () => {
    expect(await readBackfillState()).toEqual({ cursors: {}, complete: {} });
    await saveBackfillCursor('visits', { updatedAt: 1_700_000_000_500, id: 'v-9' });
    await saveBackfillCursor('patients', { updatedAt: 10, id: 'p-1' });
    await markBackfillComplete('patients');
    await saveBackfillCursor('visits', { updatedAt: 1_700_000_000_400, id: 'v-8' });
    expect(await readBackfillState()).toEqual({
      cursors: { visits: { updatedAt: 1_700_000_000_400, id: 'v-8' }, patients: { updatedAt: 10, id: 'p-1' } },
      complete: { patients: true },
    });
    await clearBackfillState();
    expect(await readBackfillState()).toEqual({ cursors: {}, complete: {} });
  });

  it('reads the audit retention row like any other and ignores a cursor of another shape', async () => {
    await setBackfillCursor('auditLogRetentionBackfill', { updatedAt: 5, id: 'a' });
    await setBackfillCursor('staff', { at: 3 });
    const state = await readBackfillState();
    expect(state.cursors).toEqual({ auditLogRetentionBackfill: { updatedAt: 5, id: 'a' } });
  });
});
