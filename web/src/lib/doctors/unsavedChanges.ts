/**
 * The unsaved-changes registry: forms with edits not yet saved register under a key while they are
 * dirty ("doctor-form-new", "patient-create-dialog", …) and leave it when saved, discarded or closed.
 */

import { useEffect } from 'react';

const dirtyForms = new Set<string>();

export function setUnsavedChanges(key: string, dirty: boolean): void {
  if (dirty) dirtyForms.add(key);
  else dirtyForms.delete(key);
}

export function hasUnsavedChanges(key?: string): boolean {
  return key === undefined ? dirtyForms.size > 0 : dirtyForms.has(key);
}

/** Keeps `key` registered while `dirty` holds and the component is mounted. */
export function useUnsavedChanges(key: string, dirty: boolean): void {
  useEffect(() => {
    setUnsavedChanges(key, dirty);
    return () => setUnsavedChanges(key, false);
  }, [key, dirty]);
}
