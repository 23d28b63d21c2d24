import { useEffect } from 'react';
import { useLocation } from 'react-router';

/**
 * Writes what was typed into the page's URL once typing pauses for `delayMs`. The write is skipped
 * once the browser has left the page: a navigation to a lazily loaded page renders in a transition,
 * so this page stays mounted while the next one loads, and a late write (a navigation relative to
 * this page) would take the user back here.
 */
export function useDebouncedParamWrite(
  typed: string,
  current: string,
  write: (value: string | null) => void,
  delayMs: number,
): void {
  const { pathname } = useLocation();
  useEffect(() => {
    const timer = setTimeout(() => {
      if (window.location.pathname !== pathname) return;
      const value = typed.trim();
      if (value !== current) write(value || null);
    }, delayMs);
    return () => clearTimeout(timer);
  }, [typed]);
}
