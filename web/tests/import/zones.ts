// The time zones the import's date tests run under (UTC, New York west of it, Damascus east of
// it), and a check that a zone really took: a worker pool that could not move its process between
// zones would otherwise run every case in the machine's own zone and prove nothing.
import { afterEach, expect, it } from 'vitest';

export const ZONES = ['UTC', 'America/New_York', 'Asia/Damascus'] as const;
export type Zone = (typeof ZONES)[number];

/** Minutes west of UTC on 1 July 2024 at noon, as each zone keeps them. */
const JULY_OFFSET: Record<Zone, number> = { UTC: 0, 'America/New_York': 240, 'Asia/Damascus': -180 };

const savedTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = savedTz;
});

/** Moves the process into a zone and checks that its dates follow. */
export function enterZone(zone: Zone): void {
  process.env.TZ = zone;
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone, 'the zone the test runs in').toBe(zone);
  expect(new Date(2024, 6, 1, 12).getTimezoneOffset(), `the offset of ${zone}`).toBe(JULY_OFFSET[zone]);
}

/** One test per zone, named with it. */
export function inEachZone(name: string, body: (zone: Zone) => void | Promise<void>): void {
  for (const zone of ZONES) {
    it(`${name} [${zone}]`, async () => {
      enterZone(zone);
      await body(zone);
    });
  }
}

/** The local calendar day and time of a moment, as the screens show it. */
export function localDay(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
