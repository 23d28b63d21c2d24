/**
 * Whether the hub still runs the instance a replication was wired to. Its bases were agreed with
 * that instance: a page or a refusal of a new instance (a restart the monitors have not noticed
 * yet), merged against them, could undo edits that the new instance's first devices never saw.
 * So until the monitors wire the replication again, with the bases carried (bases.ts), nothing is
 * taken from a new instance. An unanswered /status proves nothing and lets the answer through.
 */

import { logInfo } from '../../log';
import type { LanSyncTarget } from './engineState';
import { hubGet } from './hubCommands';

export async function hubRunsInstance(target: LanSyncTarget, wiredNonce: string | null | undefined, collection: string): Promise<boolean> {
  if (!wiredNonce) return true;
  let nonce: unknown;
  try {
    nonce = (await hubGet<{ bootNonce?: unknown }>(target.hubBaseUrl, '/status', target.clinicId))?.bootNonce;
  } catch {
    return true;
  }
  if (typeof nonce !== 'string' || nonce === wiredNonce) return true;
  logInfo({ context: 'lan-sync', action: 'answer-of-another-hub-instance-held', collection });
  return false;
}
