/**
 * Last-known hubs: per clinic, the LAN address at which this device last found the clinic's sync
 * hub, so that a restart, a lost connection or a change of hub tries that address before browsing
 * the network. Local storage "morvid:lan-host-v2" holds one JSON map of hub device id to entry;
 * "morvid:lan-host" holds the older single base URL, still written by the join flow.
 *
 * Every operation reads the stored text afresh, is synchronous and never throws: a storage failure
 * or a malformed map is logged where it matters and otherwise reads as "nothing remembered".
 */

import { errorMessage, logInfo } from '../log';

export const LAN_HOST_KEY = 'morvid:lan-host-v2';
export const LEGACY_LAN_HOST_KEY = 'morvid:lan-host';
export const LEGACY_DEVICE_ID = '__legacy__';
export const MANUAL_DEVICE_ID = '__manual__';
/** The hub's port when an address names none. */
export const DEFAULT_HUB_PORT = 4242;

export interface LanHostEntry {
  deviceId: string;
  clinicId: string;
  ip: string;
  port: number;
  lastSeen: number;
}

export type LanHostMap = Record<string, LanHostEntry>;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-host-store', action, ...fields });
}

function isEntry(value: unknown): value is LanHostEntry {
  if (!value || typeof value !== 'object') return false;
  const e = value as Record<string, unknown>;
  return typeof e.clinicId === 'string' && typeof e.ip === 'string' && typeof e.port === 'number';
}

/** The stored map; empty when the key is missing, unreadable or not a JSON object. */
export function readLanHostEntries(): LanHostMap {
  try {
    const raw = localStorage.getItem(LAN_HOST_KEY);
    if (!raw) return {};
    const parsed = JSON.parse(raw) as unknown;
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    // A stored key like "__proto__" must stay an ordinary member.
    const map: LanHostMap = Object.create(null) as LanHostMap;
    for (const [deviceId, entry] of Object.entries(parsed as Record<string, unknown>)) {
      if (isEntry(entry)) map[deviceId] = entry;
    }
    return map;
  } catch {
    return {};
  }
}

/** Replaces the entry of entry.deviceId (keeping its place in the map) and writes the map back. */
export function saveLanHost(entry: LanHostEntry): void {
  try {
    const map = readLanHostEntries();
    map[entry.deviceId] = entry;
    localStorage.setItem(LAN_HOST_KEY, JSON.stringify(map));
  } catch (err) {
    log('save-entry-failed', { error: errorMessage(err) });
  }
}

/** The clinic's entry with the newest lastSeen; on a tie the one stored first. Null when none. */
export function lookupLanHost(clinicId: string): LanHostEntry | null {
  let best: LanHostEntry | null = null;
  for (const entry of Object.values(readLanHostEntries())) {
    if (entry.clinicId !== clinicId) continue;
    if (!best || entry.lastSeen > best.lastSeen) best = entry;
  }
  return best;
}

// The port written in a URL's authority, read from the text itself: the URL parser drops a port
// that equals its scheme's default.
const EXPLICIT_PORT = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(?:\[[^\]]*\]|[^:/?#]*):(\d+)/i;

/**
 * The port of a legacy URL. A URL without one means the hub's own default: the join flow that
 * wrote such addresses always meant port 4242.
 */
function legacyPort(raw: string): number {
  const explicit = EXPLICIT_PORT.exec(raw.trim());
  return explicit ? parseInt(explicit[1], 10) : DEFAULT_HUB_PORT;
}

/** Saves the legacy base URL, when there is one, as the clinic's "__legacy__" entry; the key stays. */
export function migrateLegacyLanHost(clinicId: string): void {
  let raw: string | null;
  try {
    raw = localStorage.getItem(LEGACY_LAN_HOST_KEY);
  } catch {
    return;
  }
  if (!raw) return;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    log('migrate-v1-malformed-url', { url: raw });
    return;
  }
  saveLanHost({ deviceId: LEGACY_DEVICE_ID, clinicId, ip: url.hostname, port: legacyPort(raw), lastSeen: Date.now() });
}

/** Removes every entry of the clinic; writes only when one was removed. */
export function clearLanHostsForClinic(clinicId: string): void {
  try {
    const map = readLanHostEntries();
    let removed = false;
    for (const [deviceId, entry] of Object.entries(map)) {
      if (entry.clinicId !== clinicId) continue;
      delete map[deviceId];
      removed = true;
    }
    if (removed) localStorage.setItem(LAN_HOST_KEY, JSON.stringify(map));
  } catch (err) {
    log('clear-entry-failed', { clinicId, error: errorMessage(err) });
  }
}

export function saveLegacyLanHostUrl(url: string): void {
  try {
    localStorage.setItem(LEGACY_LAN_HOST_KEY, url);
  } catch (err) {
    log('save-failed', { error: errorMessage(err) });
  }
}

/** The legacy base URL; null when missing, blank or unreadable. */
export function readLegacyLanHostUrl(): string | null {
  try {
    const raw = localStorage.getItem(LEGACY_LAN_HOST_KEY);
    return raw && raw.trim() !== '' ? raw : null;
  } catch {
    return null;
  }
}

export function clearLegacyLanHostUrl(): void {
  try {
    localStorage.removeItem(LEGACY_LAN_HOST_KEY);
  } catch {
    // Nothing to clear where storage is unavailable.
  }
}

/** "http://" + ip + ":" + port: the base URL every caller builds from an entry. */
export function lanHostBaseUrl(entry: Pick<LanHostEntry, 'ip' | 'port'>): string {
  return `http://${entry.ip}:${entry.port}`;
}

/** Only a dotted IPv4 address and a port 1 to 65535 from discovery or a hub's hint become a hub address. */
export function isHubEndpoint(ip: unknown, port: unknown): boolean {
  if (typeof ip !== 'string' || typeof port !== 'number') return false;
  const octets = ip.split('.');
  const dotted = octets.length === 4 && octets.every((o) => /^\d{1,3}$/.test(o) && Number(o) <= 255);
  return dotted && Number.isInteger(port) && port >= 1 && port <= 65535;
}

/** What discovery reports of one hub; fields are checked before use. */
export interface BrowsedHub {
  clinic_id?: unknown;
  device_id?: unknown;
  ip?: unknown;
  port?: unknown;
  heartbeat?: unknown;
  stale?: unknown;
}

export type HubCandidate = { device_id: string; ip: string; port: number; heartbeat: number };

/**
 * This clinic's live hubs of other devices among browsed records, freshest heartbeat first (equal
 * ones in browse order); records whose address is not a hub address (isHubEndpoint) are left out.
 */
export function browsedHubCandidates(records: unknown, clinicId: string, self: string): HubCandidate[] {
  const list = Array.isArray(records) ? (records as (BrowsedHub | null)[]) : [];
  return list
    .filter((r): r is BrowsedHub & { device_id: string } => Boolean(r) && r!.clinic_id === clinicId && r!.stale !== true && typeof r!.device_id === 'string' && r!.device_id !== self)
    .filter((r) => isHubEndpoint(r.ip, r.port))
    .map((r, order) => ({ r, order, beat: typeof r.heartbeat === 'number' ? r.heartbeat : 0 }))
    .sort((a, b) => b.beat - a.beat || a.order - b.order)
    .map(({ r, beat }) => ({ device_id: r.device_id, ip: r.ip as string, port: r.port as number, heartbeat: beat }));
}

/** Leaving a clinic forgets its hubs: the legacy hub URL and every last-known hub entry of the clinic. */
export function forgetClinicHubs(clinicId: string): void {
  clearLegacyLanHostUrl();
  clearLanHostsForClinic(clinicId);
}
