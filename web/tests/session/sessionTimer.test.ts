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

  it('writes no re-arm line for activity alone; the next change of the watcher carries its counts', () => {
    const info = vi.mocked(console.info);
    const rearmLines = () => info.mock.calls.filter((c) => (c[1] as { action?: string })?.action === 'timers-rearmed');
    vi.advanceTimersByTime(20_000);
    info.mockClear();
    // Ten minutes of a user working: a move every 2 s, no line at all.
    for (let i = 0; i < 300; i += 1) {
      vi.advanceTimersByTime(2_000);
      target.dispatchEvent(userEvent('mousemove'));
    }
    target.dispatchEvent(new Event('keydown'));
    vi.advanceTimersByTime(60_000);
    expect(rearmLines()).toHaveLength(0);

    // The blur and its dismissal: one line, with the activity counted since the last one.
    vi.advanceTimersByTime(10 * MIN);
    timer.dismissBlur();
    vi.advanceTimersByTime(10_000);
    const lines = rearmLines();
    expect(lines).toHaveLength(1);
    const reasons = (lines[0][1] as { reasons: Record<string, number> }).reasons;
    expect(reasons['activity:mousemove']).toBe(300);
    expect(reasons['rejected-synthetic:keydown']).toBe(1);
    expect(reasons['dismiss-blur']).toBe(1);
  });
});
