/**
 * Long loops of the page's import work (a commit of 100,000 rows) in slices: the loop gives the
 * event loop back whenever it has run for a slice's time, so that no task holds the page past it.
 */

/** How long one slice of work may hold the page's thread. */
export const SLICE_MS = 40;

/** A task boundary: the page handles its input and paints before the work goes on. */
export const yieldToEventLoop = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Calls fn for each item in order, yielding between slices. */
export async function forEachSliced<T>(items: readonly T[], fn: (item: T, index: number) => void, sliceMs: number = SLICE_MS): Promise<void> {
  let start = performance.now();
  for (let i = 0; i < items.length; i++) {
    fn(items[i], i);
    // The clock is read every 64 items: reading it is not free either.
    if ((i & 63) === 63 && performance.now() - start > sliceMs) {
      await yieldToEventLoop();
      start = performance.now();
    }
  }
}

/** `items.map(fn)` in slices. */
export async function mapSliced<T, U>(items: readonly T[], fn: (item: T, index: number) => U, sliceMs: number = SLICE_MS): Promise<U[]> {
  const out: U[] = new Array(items.length);
  await forEachSliced(items, (item, i) => (out[i] = fn(item, i)), sliceMs);
  return out;
}
