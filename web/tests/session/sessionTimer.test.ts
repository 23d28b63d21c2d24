// The idle watcher under fake timers: blur after 10 minutes, lock after 60, re-arming only on the
// user's own events and only while nothing covers the window.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionTimer, type LockTier } from '../../src/lib/session/sessionTimer';

const MIN = 60_000;

// Events made by script are never trusted in a test; this marker stands for "raised by the user".
type Marked = Event & { fromUser?: boolean };

function userEvent(type: string): Event {
  const e = new Event(type) as Marked;
  e.fromUser = true;
  return e;
}

let target: EventTarget;
let tiers: LockTier[];
let locks: number;
let timer: SessionTimer;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  target = new EventTarget();
  tiers = [];
  locks = 0;
  timer = new SessionTimer({
    target: target as unknown as Document,
    isUserEvent: (e) => (e as Marked).fromUser === true,
    onTierChange: (t) => tiers.push(t),
    onLock: () => {
      locks += 1;
    },
  });
  timer.enable();
});

afterEach(() => {
  timer.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('SessionTimer', () => {
  it('blurs at 10 minutes and locks at 60 minutes after the last arming', () => {
    vi.advanceTimersByTime(10 * MIN - 1);
    expect(timer.lockTier).toBe('none');
    vi.advanceTimersByTime(1);
    expect(timer.lockTier).toBe('blur');
    // Once blurred, moving the mouse neither ends the blur nor postpones the lock.
    target.dispatchEvent(userEvent('mousemove'));
    vi.advanceTimersByTime(50 * MIN - 1);
    expect(timer.lockTier).toBe('blur');
    expect(locks).toBe(0);
    vi.advanceTimersByTime(1);
    expect(timer.lockTier).toBe('pin');
    expect(locks).toBe(1);
    expect(tiers).toEqual(['blur', 'pin']);
  });

  it('one mouse move after 9 minutes restarts both timers', () => {
    vi.advanceTimersByTime(9 * MIN);
    target.dispatchEvent(userEvent('mousemove'));
    vi.advanceTimersByTime(9 * MIN);
    expect(timer.lockTier).toBe('none');
    vi.advanceTimersByTime(1 * MIN);
    expect(timer.lockTier).toBe('blur');
    vi.advanceTimersByTime(50 * MIN);
    expect(timer.lockTier).toBe('pin');
    expect(locks).toBe(1);
  });

  it('events made by script do not keep the session alive', () => {
    for (let i = 0; i < 9; i += 1) {
      vi.advanceTimersByTime(1 * MIN);
      target.dispatchEvent(new Event('keydown'));
      target.dispatchEvent(new Event('mousedown'));
    }
    vi.advanceTimersByTime(1 * MIN);
    expect(timer.lockTier).toBe('blur');
  });

  it('dismissing the blur re-arms; dismissing the lock returns to none and re-arms', () => {
    vi.advanceTimersByTime(10 * MIN);
    timer.dismissBlur();
    expect(timer.lockTier).toBe('none');
    vi.advanceTimersByTime(10 * MIN - 1);
    expect(timer.lockTier).toBe('none');
    vi.advanceTimersByTime(50 * MIN + 1);
    expect(timer.lockTier).toBe('pin');
    timer.dismissBlur();
    expect(timer.lockTier).toBe('pin');
    timer.dismissPin();
    expect(timer.lockTier).toBe('none');
    vi.advanceTimersByTime(10 * MIN);
    expect(timer.lockTier).toBe('blur');
  });

  it('nothing blurs or locks while disabled', () => {
    timer.disable();
    vi.advanceTimersByTime(120 * MIN);
    target.dispatchEvent(userEvent('mousemove'));
    vi.advanceTimersByTime(120 * MIN);
    expect(timer.lockTier).toBe('none');
    expect(locks).toBe(0);
  });

  it('writes at most one re-arm log line every 10 seconds', () => {
    const info = vi.mocked(console.info);
    info.mockClear();
    for (let i = 0; i < 50; i += 1) {
      vi.advanceTimersByTime(100);
      target.dispatchEvent(userEvent('mousemove'));
    }
    const lines = info.mock.calls.filter((c) => (c[1] as { action?: string })?.action === 'timers-rearmed');
    expect(lines.length).toBeLessThanOrEqual(1);
  });
});
