/**
 * Keeps a replication's persisted pull checkpoint from passing documents that were never stored.
 *
 * The facility writes pulled pages in a queue of its own, merging the pages that piled up into one
 * write, and persists after each write the checkpoint of its last page. A write that fails leaves
 * its own checkpoint unpersisted, but the next write (later pages) would persist a checkpoint that
 * covers the failed pages as well: their documents would then never be pulled again, after a
 * restart neither. So once a pulled write of a replication has failed, each later pulled write of it
 * is refused before anything is stored (no checkpoint is persisted past the last good write), the
 * pull handler answers empty pages so that the run ends, and a re-sync after a short pause starts
 * the pulls again from the persisted checkpoint, where the failed pages are pulled again.
 *
 * The guard sits on the collection's storage instance (the one the facility writes pulled pages
 * through) and looks only at writes under a replication's pulled-write context; every other write
 * passes unchanged.
 */

import type { RxCollection, RxStorageBulkWriteResponse } from 'rxdb';

/** The facility's write context of pulled documents begins with this. */
const PULLED_CONTEXT_PREFIX = 'replication-downstream-';
/** Before the pulls start again after a failed write. */
export const HELD_BACK = 'pulled documents held back: an earlier write of pulled pages failed';

type BulkWrite = (rows: unknown[], context: string) => Promise<RxStorageBulkWriteResponse<unknown>>;

export class PulledWriteGuard {
  private failure: string | null = null;

  /**
   * `context` gives the replication's pulled-write context once it is running; `failedNow` is told
   * of the first failure (the engine asks for the re-sync).
   */
  constructor(
    readonly context: () => Promise<string> | undefined,
    private readonly failedNow: () => void = () => undefined,
  ) {}

  /** Why pulled writes are held back, or null while they go through. */
  failed(): string | null {
    return this.failure;
  }

  noteFailure(reason: string): void {
    if (this.failure !== null) return;
    this.failure = reason;
    this.failedNow();
  }

  /** The pulls start again from the persisted checkpoint: later writes go through again. */
  clear(): void {
    this.failure = null;
  }
}

const guards = new WeakMap<object, Set<PulledWriteGuard>>();

async function guardFor(set: ReadonlySet<PulledWriteGuard>, context: string): Promise<PulledWriteGuard | undefined> {
  for (const guard of set) if ((await guard.context()) === context) return guard;
  return undefined;
}

/** Puts the guard on the collection's pulled writes; the returned function takes it off. */
export function guardPulledWrites(collection: RxCollection, guard: PulledWriteGuard): () => void {
  const instance = collection.storageInstance as unknown as { bulkWrite: BulkWrite };
  let set = guards.get(instance);
  if (!set) {
    const own = new Set<PulledWriteGuard>();
    set = own;
    guards.set(instance, own);
    const inner: BulkWrite = instance.bulkWrite.bind(instance);
    instance.bulkWrite = async (rows, context) => {
      const guard = context.startsWith(PULLED_CONTEXT_PREFIX) ? await guardFor(own, context) : undefined;
      if (!guard) return inner(rows, context);
      if (guard.failed() !== null) throw new Error(HELD_BACK);
      let response: RxStorageBulkWriteResponse<unknown>;
      try {
        response = await inner(rows, context);
      } catch (err) {
        guard.noteFailure(err instanceof Error ? err.message : String(err));
        throw err;
      }
      // A 409 is a local write that came first: the facility leaves that document to the push.
      const refused = response.error.find((e) => e.status !== 409);
      if (refused) guard.noteFailure(`storage refused a pulled document (${refused.status})`);
      return response;
    };
  }
  set.add(guard);
  const held = set;
  return () => {
    held.delete(guard);
  };
}
