/**
 * `restoredIdRegistry`: which records a merge restore wrote, per collection, as "inserted" or
 * "updated", so the restore report can tell afterwards which of them survived the clinic's sync.
 * In memory only; emptied when the report is reset.
 */

export type RestoredAs = 'inserted' | 'updated';

export const restoredIdRegistry = new Map<string, Map<string, RestoredAs>>();

export function registerRestored(collection: string, ids: Iterable<string>, as: RestoredAs): void {
  let map = restoredIdRegistry.get(collection);
  if (!map) restoredIdRegistry.set(collection, (map = new Map()));
  for (const id of ids) map.set(id, as);
}

export function clearRestoredIdRegistry(): void {
  restoredIdRegistry.clear();
}
