/**
 * The engine's road to the hub: the native sync commands (signed requests, response checks and the
 * recovery from a restarted hub live on the native side). A command's failure text becomes the
 * message of an Error, so that the replication facility, which keeps only error objects, passes
 * it on intact. Outside the desktop shell only the unsigned status reads work (hubGet's fallback).
 */

import { invoke, isDesktopShell } from '../../desktop';
import { errorText } from '../status/hubErrors';
import type { HubCheckpoint } from './engineState';

const FALLBACK_GET_TIMEOUT_MS = 3_000;

async function command<T>(name: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(name, args);
  } catch (err) {
    throw err instanceof Error ? err : new Error(errorText(err));
  }
}

/** A plain GET with only the clinic header, for a web UI opened outside the desktop shell. */
async function fallbackGet(hubBaseUrl: string, path: string, clinicId: string): Promise<unknown> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), FALLBACK_GET_TIMEOUT_MS);
  try {
    const reply = await fetch(hubBaseUrl + path, { headers: { 'X-Morvid-ClinicId': clinicId }, signal: controller.signal });
    if (!reply.ok) throw new Error(`Hub GET failed: ${reply.status}`);
    return (await reply.json()) as unknown;
  } finally {
    clearTimeout(timer);
  }
}

/** The hub's JSON answer to a GET of one of its routes (/status, /health, /<collection>/count). */
export function hubGet<T = unknown>(hubBaseUrl: string, path: string, clinicId: string): Promise<T> {
  if (!isDesktopShell()) return fallbackGet(hubBaseUrl, path, clinicId) as Promise<T>;
  return command<T>('lan_sync_get', { hubBaseUrl, path, clinicId });
}

export interface PullReply {
  documents?: Record<string, unknown>[];
  checkpoint?: HubCheckpoint | null;
  schema_versions?: Record<string, number>;
  schema_versions_declared?: boolean;
  cutoff?: number | null;
}

export interface PullArgs {
  hubBaseUrl: string;
  clinicId: string;
  collection: string;
  checkpointId: string;
  checkpointUpdatedAt: number;
  limit: number;
  checkpointSeq?: number;
  filterMode?: string;
  docId?: string;
  patientId?: string;
}

/** The arguments of a pull of the page after `checkpoint` (none: the first page). */
export function pullArgs(target: { hubBaseUrl: string; clinicId: string }, collection: string, checkpoint: HubCheckpoint | null | undefined, limit: number): PullArgs {
  const args: PullArgs = {
    hubBaseUrl: target.hubBaseUrl,
    clinicId: target.clinicId,
    collection,
    checkpointId: checkpoint?.id ?? '',
    checkpointUpdatedAt: checkpoint?.updatedAt ?? 0,
    limit,
  };
  if (checkpoint) args.checkpointSeq = checkpoint.seq;
  return args;
}

export function lanSyncPull(args: PullArgs): Promise<PullReply> {
  return command<PullReply>('lan_sync_pull', { ...args });
}

export interface PushRowArg {
  newDocumentState: Record<string, unknown>;
  assumedMasterState?: Record<string, unknown> | null;
  schemaVersion: number;
}

/** The hub's current documents of the rows it refused. */
export function lanSyncPush(args: { hubBaseUrl: string; clinicId: string; collection: string; rows: PushRowArg[] }): Promise<Record<string, unknown>[]> {
  return command<Record<string, unknown>[]>('lan_sync_push', { ...args });
}

export interface DigestReply {
  digest: string;
  count: number;
  range: { minUpdatedAt: number; maxUpdatedAt: number };
}

/** The hub's digest of an inclusive updatedAt range (both bounds optional). */
export function lanSyncDigest(args: { hubBaseUrl: string; clinicId: string; collection: string; minUpdatedAt?: number; maxUpdatedAt?: number }): Promise<DigestReply> {
  return command<DigestReply>('lan_sync_digest', { ...args });
}

/** One page of the collection's history strictly before the cursor, newest first. */
export function lanSyncBackfillPull(args: {
  hubBaseUrl: string;
  clinicId: string;
  collection: string;
  beforeUpdatedAt?: number;
  beforeId?: string;
  limit: number;
}): Promise<{ documents?: Record<string, unknown>[] }> {
  return command<{ documents?: Record<string, unknown>[] }>('lan_sync_backfill_pull', { ...args });
}
