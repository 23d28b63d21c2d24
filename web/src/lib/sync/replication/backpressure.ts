/**
 * Backpressure between one replication's pulls and the facility's writes of what they pulled.
 *
 * The facility asks for the next page as soon as the last one arrived and writes pulled pages in a
 * queue of its own, merging whatever piled up meanwhile into one write. When writes are slower than
 * pulls (the first sync of a large clinic into the encrypted database) the pile grows without end:
 * memory climbs, the writes become huge and progress stands still while they run. So the pull
 * handler waits, before it asks the hub for another page, while more than `limits.bound` pulled
 * documents of its collection are not yet written.
 *
 * "Written" is read from the checkpoint the facility persists: it stores a write's checkpoint only
 * after that write's documents (those of every page merged into it) are in the collection or were
 * found equal to it, and writes run in pull order. A persisted checkpoint equal to the one a page
 * returned therefore settles that page and every page before it.
 *
 * A wait never holds live sync for long: it ends when the writes catch up, at once when the sync is
 * torn down, and after `limits.timeoutMs` in any case; a wait that timed out forgets the pages it
 * waited for (a write that failed leaves its checkpoint unpersisted for ever).
 */

import { Subject } from 'rxjs';

/**
 * 500 documents are 50 pages: a write of that size costs one storage transaction for many documents
 * (the writes stay efficient), yet holds only a few hundred kilobytes of pulled documents. 20 s is
 * many times what such a write takes on a loaded machine; a write still not done by then is stuck,
 * and the pulls go on rather than stop.
 */
export const limits = { bound: 500, timeoutMs: 20_000, pollMs: 10 };

/** Raised by every teardown: a wait ends at once. */
export const teardowns = new Subject<void>();

/** What the facility shows of its writes. */
export interface WriteProgress {
  /** The downstream checkpoint it last persisted (undefined before the first). */
  persisted(): unknown;
  /** True once the replication is cancelled. */
  stopped(): boolean;
}

export type WaitOutcome = 'caught-up' | 'cancelled' | 'timed-out';

/** Compares checkpoints field by field: a stored checkpoint may come back with its keys reordered. */
function checkpointKey(checkpoint: unknown): string | null {
  if (!checkpoint || typeof checkpoint !== 'object') return null;
  const entries = Object.entries(checkpoint as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify(entries);
}

/** True when both are the same checkpoint, or both are none. */
export function sameCheckpoint(a: unknown, b: unknown): boolean {
  return checkpointKey(a) === checkpointKey(b);
}

export class PullBackpressure {
  private pages: { key: string; count: number }[] = [];
  private unwritten = 0;

  constructor(private readonly progress: WriteProgress) {}

  /** Notes a page of `count` documents handed to the facility with `checkpoint`. */
  handed(checkpoint: unknown, count: number): void {
    const key = checkpointKey(checkpoint);
    if (count <= 0 || key === null) return;
    this.pages.push({ key, count });
    this.unwritten += count;
  }

  /** The checkpoint the facility last persisted. */
  persisted(): unknown {
    return this.progress.persisted();
  }

  /** Pulled documents of this replication that are not yet written. */
  pending(): number {
    this.settle();
    return this.unwritten;
  }

  /** True while the next pull has to wait for the writes. */
  mustWait(): boolean {
    return this.pending() > limits.bound;
  }

  /** Resolves when the writes are back within the bound, the sync is torn down or the timeout passed. */
  wait(cancelled: () => boolean): Promise<WaitOutcome> {
    return this.until(() => !this.mustWait(), cancelled, true);
  }

  /**
   * Resolves when every document handed so far is written, the sync is torn down or the timeout
   * passed; unlike wait, a timeout forgets nothing (the pulls' own accounting stays as it is).
   */
  whenWritten(cancelled: () => boolean): Promise<WaitOutcome> {
    return this.until(() => this.pending() === 0, cancelled, false);
  }

  private until(done: () => boolean, cancelled: () => boolean, forgetOnTimeout: boolean): Promise<WaitOutcome> {
    return new Promise((resolve) => {
      let poll: ReturnType<typeof setInterval> | undefined;
      let timer: ReturnType<typeof setTimeout> | undefined;
      let finished = false;
      const finish = (outcome: WaitOutcome) => {
        if (finished) return;
        finished = true;
        clearInterval(poll);
        clearTimeout(timer);
        sub.unsubscribe();
        if (outcome === 'timed-out' && forgetOnTimeout) this.reset();
        resolve(outcome);
      };
      const check = () => {
        if (cancelled() || this.progress.stopped()) finish('cancelled');
        else if (done()) finish('caught-up');
      };
      // The teardown raises the generation before it emits, so `cancelled` already holds here.
      const sub = teardowns.subscribe(() => finish('cancelled'));
      poll = setInterval(check, limits.pollMs);
      timer = setTimeout(() => finish('timed-out'), limits.timeoutMs);
      check();
    });
  }

  private settle(): void {
    if (this.pages.length === 0) return;
    const key = checkpointKey(this.progress.persisted());
    if (key === null) return;
    let last = -1;
    for (let i = this.pages.length - 1; i >= 0; i--) {
      if (this.pages[i]!.key === key) {
        last = i;
        break;
      }
    }
    if (last < 0) return;
    for (const page of this.pages.splice(0, last + 1)) this.unwritten -= page.count;
  }

  /** Forgets every page handed (the pulls start again from the persisted checkpoint). */
  reset(): void {
    this.pages = [];
    this.unwritten = 0;
  }
}
