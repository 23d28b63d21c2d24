/**
 * A banner that a user may dismiss for the browser session: the dismissal is "1" under its session
 * key and is forgotten as soon as the banner's condition clears, so the next occurrence shows again.
 */

import { useCallback, useEffect, useState } from 'react';

function read(key: string): boolean {
  try {
    return sessionStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

export function useSessionDismissal(key: string, condition: boolean): [dismissed: boolean, dismiss: () => void] {
  const [dismissed, setDismissed] = useState(() => read(key));
  useEffect(() => {
    if (condition) return;
    try {
      sessionStorage.removeItem(key);
    } catch {
      // Nothing stored where storage is unavailable.
    }
    setDismissed(false);
  }, [key, condition]);
  const dismiss = useCallback(() => {
    try {
      sessionStorage.setItem(key, '1');
    } catch {
      // Dismissed for this view only.
    }
    setDismissed(true);
  }, [key]);
  return [dismissed, dismiss];
}
