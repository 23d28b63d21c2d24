/**
 * What an edit form writes: only the fields the person changed, judged against the values the
 * form opened with, never against the record as it is stored now. Two computers with the same
 * record open each write their own change; a field one of them did not touch keeps whatever the
 * other (or replication) put there meanwhile.
 */

/** Two form values are the same when they serialise alike (texts, numbers, lists, small objects). */
export function sameFormValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

/** The keys (all of `current`'s, or those given) whose value differs from the form's starting value. */
export function editedKeys<T extends object>(start: T, current: T, keys: readonly (keyof T)[] = Object.keys(current) as (keyof T)[]): (keyof T)[] {
  return keys.filter((k) => !sameFormValue(start[k], current[k]));
}

/** The entries of `values` named by `keys`. */
export function pickFields<T extends object, K extends keyof T>(values: T, keys: readonly K[]): Pick<T, K> {
  const out = {} as Pick<T, K>;
  for (const k of keys) if (k in values) out[k] = values[k];
  return out;
}

/** The entries of `values` whose key is among the edited ones of start → current. */
export function editedValues<T extends object>(start: T, current: T, values: T = current): Partial<T> {
  return pickFields(values, editedKeys(start, current));
}
