/**
 * A thin amber bar and a caption that count down from the moment the countdown was first shown (or
 * from a given instant), and call onExpire exactly once when it reaches zero. The start instant
 * survives redraws.
 */

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatNumberWithLocale, numberLocale } from '../../lib/locale/number';
import { useNumberingSystem } from '../../lib/preferences/numberingSystem';

export const COUNTDOWN_TICK_MS = 250;

/** Whole seconds left (a fraction counts as a second), never below zero. */
export function remainingSeconds(timeoutMs: number, elapsedMs: number): number {
  return Math.max(0, Math.ceil((timeoutMs - elapsedMs) / 1000));
}

export interface ExpiryCountdownProps {
  onExpire: () => void;
  timeoutMs?: number;
  staticCaption?: string;
  /** The instant the time runs from (default: when first shown). */
  startedAt?: number;
}

export function ExpiryCountdown({ onExpire, timeoutMs = 60_000, staticCaption, startedAt: from }: ExpiryCountdownProps) {
  const { t, i18n } = useTranslation();
  const numbering = useNumberingSystem();
  const total = Math.ceil(timeoutMs / 1000);
  const startedAt = useRef<number | null>(from ?? null);
  const fired = useRef(false);
  const expire = useRef(onExpire);
  expire.current = onExpire;
  const [remaining, setRemaining] = useState(() => (from === undefined ? total : remainingSeconds(timeoutMs, Date.now() - from)));

  useEffect(() => {
    startedAt.current ??= Date.now();
    if (fired.current) return;
    const tick = () => {
      const left = remainingSeconds(timeoutMs, Date.now() - (startedAt.current ?? Date.now()));
      setRemaining(left);
      if (left === 0 && !fired.current) {
        fired.current = true;
        clearInterval(timer);
        expire.current();
      }
    };
    const timer = setInterval(tick, COUNTDOWN_TICK_MS);
    return () => clearInterval(timer);
  }, [timeoutMs]);

  const seconds = formatNumberWithLocale(remaining, numberLocale(i18n.language ?? 'ar', numbering));
  const caption = staticCaption ?? t('pairing.approve.countdownCaption', { seconds });
  const filled = total > 0 ? (remaining / total) * 100 : 0;
  return (
    <div data-testid="expiry-countdown">
      <div
        className="h-1.5 w-full overflow-hidden rounded-full bg-muted"
        role="progressbar"
        aria-valuenow={remaining}
        aria-valuemin={0}
        aria-valuemax={total}
        aria-label={caption}
      >
        <div className="h-full" style={{ width: `${filled}%`, backgroundColor: 'hsl(38 92% 50%)' }} />
      </div>
      <p className="mt-1 text-end text-xs text-muted-foreground" data-testid="expiry-countdown-caption">
        {caption}
      </p>
    </div>
  );
}
