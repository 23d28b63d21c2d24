/**
 * The one operation slot of this window: a backup and a restore never run at the same time. The
 * slot lives in memory only; whoever takes it releases it when its operation ends, also on failure.
 */

import { BackupError } from './errors';

export type BackupOperationKind = 'backup' | 'restore';

let holder: BackupOperationKind | null = null;

/** Takes the slot when it is free. */
export function acquireBackupOperation(kind: BackupOperationKind): boolean {
  if (holder !== null) return false;
  holder = kind;
  return true;
}

/** Frees the slot, but only when this kind holds it. */
export function releaseBackupOperation(kind: BackupOperationKind): void {
  if (holder === kind) holder = null;
}

export function currentBackupOperation(): BackupOperationKind | null {
  return holder;
}

/** The refusal a second request shows, chosen by who holds the slot. */
export function lockedErrorKey(): string {
  return holder === 'restore' ? BackupError.lockedByRestore : BackupError.lockedByBackup;
}
