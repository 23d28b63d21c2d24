/**
 * The monitors' clock: how often the hub is pinged and polled, how long a reconnect waits for
 * discovery, how often the retry loops try again, and the front-end election's gate and stagger.
 * Intervals that many devices run at once are drawn at random within their range, once per arming.
 * Browser tests of the whole failover shorten them (setMonitorTimings); nothing else changes them.
 */

export interface MonitorTimings {
  healthPingBaseMs: number;
  healthPingSpreadMs: number;
  pollTickMs: number;
  onlineDelaySpreadMs: number;
  discoveryCapMs: number;
  retryBaseMs: number;
  retrySpreadMs: number;
  electionGateMs: number;
  electionStaggerMs: number;
}

export const SPECIFIED_MONITOR_TIMINGS: Readonly<MonitorTimings> = Object.freeze({
  healthPingBaseMs: 10_000,
  healthPingSpreadMs: 5_000,
  pollTickMs: 10_000,
  onlineDelaySpreadMs: 3_000,
  discoveryCapMs: 5_000,
  retryBaseMs: 15_000,
  retrySpreadMs: 15_000,
  electionGateMs: 60_000,
  electionStaggerMs: 5_000,
});

let timings: MonitorTimings = { ...SPECIFIED_MONITOR_TIMINGS };

export function monitorTimings(): Readonly<MonitorTimings> {
  return timings;
}

/** Test setting: replaces the named values (the others keep theirs); no argument restores all. */
export function setMonitorTimings(values?: Partial<MonitorTimings>): void {
  timings = values ? { ...timings, ...values } : { ...SPECIFIED_MONITOR_TIMINGS };
}

/** A whole number of ms in [base, base + spread). */
export function drawInterval(base: number, spread: number): number {
  return base + Math.floor(Math.random() * spread);
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

