/** The current time, renewed every minute while mounted (screens that count what is still ahead). */

import { useEffect, useState } from 'react';

const TICK_MS = 30_000;

export function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, []);
  return now;
}
