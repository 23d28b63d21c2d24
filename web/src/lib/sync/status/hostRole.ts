/**
 * The hub role of this device as one observable: "hosting" while its own hub runs and its web UI
 * replicates through it, "connected" or "connecting" as a joiner, else "offline". A subscriber gets
 * the current value at once and every change afterwards. Audit retention and device reaping run
 * only while it reads "hosting".
 */

import { BehaviorSubject } from 'rxjs';

export type HostRole = 'offline' | 'connecting' | 'connected' | 'hosting';

export const hostRole = new BehaviorSubject<HostRole>('offline');

/** Publishes a new role; the same role again notifies nobody. */
export function setHostRole(role: HostRole): void {
  if (hostRole.getValue() !== role) hostRole.next(role);
}
