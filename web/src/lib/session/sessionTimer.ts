/**
 * The idle watcher: 10 minutes without user activity blur the window, 60 minutes after the last
 * arming lock it (the database password held in memory is forgotten and a "lock" row written).
 * Only events raised by the user count; events made by script are refused. While blurred or locked,
 * activity does not re-arm. The re-arm diagnostics are counted by reason and written with the next
 * change of the watcher itself (enabled, disabled, blur or lock dismissed), at most once every 10 s:
 * activity alone, the bulk of the counts, writes no line.
 */

import { logInfo } from '../log';

export type LockTier = 'none' | 'blur' | 'pin';

export const BLUR_TIMEOUT_MS = 600_000;
export const PIN_TIMEOUT_MS = 3_600_000;
export const ACTIVITY_EVENTS = ['mousedown', 'mousemove', 'keydown', 'touchstart', 'wheel'] as const;
const REARM_LOG_INTERVAL_MS = 10_000;

/** Re-arms by the user's activity, and refused synthetic events: counted, never a line of their own. */
export function isRoutineReason(reason: string): boolean {
  return reason.startsWith('activity:') || reason.startsWith('rejected-synthetic:');
}

export interface SessionTimerOptions {
  blurTimeoutMs?: number;
  pinTimeoutMs?: number;
  /** Called when the PIN timer fires, before the tier turns to "pin". */
  onLock: () => void;
  onTierChange: (tier: LockTier) => void;
  target?: Pick<Document, 'addEventListener' | 'removeEventListener'>;
  isUserEvent?: (event: Event) => boolean;
}

export class SessionTimer {
  private tier: LockTier = 'none';
  private armed = false;
  private enabled = false;
  private armSeq = 0;
  private lastArmedAt = Date.now();
  private blurTimer: ReturnType<typeof setTimeout> | null = null;
  private pinTimer: ReturnType<typeof setTimeout> | null = null;
  private reasons = new Map<string, number>();
  private lastFlushAt = 0;
  private flushTimer: ReturnType<typeof setTimeout> | null = null;
  private msSincePreviousReset = 0;
  private readonly blurMs: number;
  private readonly pinMs: number;
  private readonly target: Pick<Document, 'addEventListener' | 'removeEventListener'>;
  private readonly isUserEvent: (event: Event) => boolean;
  private readonly onActivity = (event: Event) => this.activity(event);

  constructor(private readonly options: SessionTimerOptions) {
    this.blurMs = options.blurTimeoutMs ?? BLUR_TIMEOUT_MS;
    this.pinMs = options.pinTimeoutMs ?? PIN_TIMEOUT_MS;
    this.target = options.target ?? document;
    this.isUserEvent = options.isUserEvent ?? ((e) => e.isTrusted);
  }

  get lockTier(): LockTier {
    return this.tier;
  }

  private setTier(tier: LockTier) {
    if (tier === this.tier) return;
    this.tier = tier;
    this.options.onTierChange(tier);
  }

  private clearTimers() {
    if (this.blurTimer) clearTimeout(this.blurTimer);
    if (this.pinTimer) clearTimeout(this.pinTimer);
    this.blurTimer = this.pinTimer = null;
  }

  arm(reason: string): void {
    const now = Date.now();
    this.msSincePreviousReset = now - this.lastArmedAt;
    this.lastArmedAt = now;
    this.clearTimers();
    if (!this.enabled) {
      this.armed = false;
      this.note(reason);
      this.note('disarmed-reset-while-disabled');
      return;
    }
    this.armSeq += 1;
    this.armed = true;
    const seq = this.armSeq;
    this.blurTimer = setTimeout(() => {
      if (this.tier === 'none') this.setTier('blur');
    }, this.blurMs);
    this.pinTimer = setTimeout(() => {
      logInfo({ context: 'session-timeout', action: 'pin-timer-fired', armSeq: seq, msSinceArmed: Date.now() - now });
      this.options.onLock();
      this.setTier('pin');
    }, this.pinMs);
    this.note(reason);
  }

  private activity(event: Event) {
    if (!this.isUserEvent(event)) {
      this.note(`rejected-synthetic:${event.type}`);
      return;
    }
    if (this.tier === 'none') this.arm(`activity:${event.type}`);
  }

  enable(): void {
    if (this.enabled) return;
    this.enabled = true;
    this.arm('effect-rearm');
    for (const type of ACTIVITY_EVENTS) this.target.addEventListener(type, this.onActivity, { passive: true });
  }

  /** Stops watching: listeners and timers go, the tier returns to "none". */
  disable(): void {
    if (this.enabled) {
      this.note('effect-cleanup');
      for (const type of ACTIVITY_EVENTS) this.target.removeEventListener(type, this.onActivity);
    } else {
      this.note('effect-skipped-disabled');
    }
    this.enabled = false;
    this.armed = false;
    this.clearTimers();
    this.setTier('none');
  }

  dispose(): void {
    this.disable();
    if (this.flushTimer) clearTimeout(this.flushTimer);
    this.flushTimer = null;
  }

  /** Locks at once, as the PIN timer would (the lock is recorded and the password forgotten). */
  lockNow(): void {
    if (!this.enabled || this.tier === 'pin') return;
    this.clearTimers();
    this.note('lock-now');
    this.options.onLock();
    this.setTier('pin');
  }

  dismissBlur(): void {
    if (this.tier !== 'blur') return;
    this.setTier('none');
    this.arm('dismiss-blur');
  }

  dismissPin(): void {
    this.setTier('none');
    this.arm('dismiss-pin');
  }

  private note(reason: string) {
    this.reasons.set(reason, (this.reasons.get(reason) ?? 0) + 1);
    if (isRoutineReason(reason)) return;
    const now = Date.now();
    if (now - this.lastFlushAt >= REARM_LOG_INTERVAL_MS) this.flush();
    else if (!this.flushTimer) {
      this.flushTimer = setTimeout(() => {
        this.flushTimer = null;
        this.flush();
      }, REARM_LOG_INTERVAL_MS);
    }
  }

  private flush() {
    if (this.reasons.size === 0) return;
    this.lastFlushAt = Date.now();
    logInfo({
      context: 'session-timeout',
      action: 'timers-rearmed',
      reasons: Object.fromEntries(this.reasons),
      armSeq: this.armSeq,
      armed: this.armed,
      blurMs: this.blurMs,
      pinMs: this.pinMs,
      enabled: this.enabled,
      msSincePreviousReset: this.msSincePreviousReset,
    });
    this.reasons.clear();
  }
}
