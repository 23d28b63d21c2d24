/** Audit retention: old audit rows move to the archive while this device hosts. Built with the diagnostics. */

export function ensureAuditRetentionWatcherStarted(): void {
  // No retention pass yet.
}
