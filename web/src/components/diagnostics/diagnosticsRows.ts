/**
 * The rows of the connection diagnostics, built once from what the view has read so that the
 * screen and the copied text always say the same: each row has the text shown (relative times)
 * and the text copied (ISO 8601 times, plain attempt counts). The copied text carries addresses,
 * collection names, counts and error texts, never a document's contents.
 */

import { REPLICATED_COLLECTIONS } from '../../db';
import { formatRelativeTimeFromNow } from '../../lib/locale/date';

export const GIB = 1_073_741_824;
export const MIB = 1_048_576;

export interface DiagnosticsInput {
  deviceId: string | null;
  hub: { ip?: string | null; port?: number | null; mdnsWarning?: string | null } | null;
  lastHost: { ip: string; port: number; lastSeen: number } | null;
  backfillCursorAt: number | null;
  backfillProgress: { synced: number; total: number } | null;
  lastDigest: { match: boolean; checkedAt: number } | null;
  digestMismatch: { collection: string; attempts: number } | null;
  freeDiskBytes: number | null;
  legActivity: Record<string, number>;
  auditLogsCount: number | null;
  auditLogsArchiveCount: number | null;
  now: number;
}

export interface DiagnosticsRow {
  key: string;
  label: string;
  shown: string;
  copied: string;
  amber?: boolean;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** "ar-SY" for Arabic, "en" otherwise. */
export function diagnosticsLocale(language: string | undefined): string {
  return language?.startsWith('ar') ? 'ar-SY' : 'en';
}

/** From 1 GiB on, GB with one decimal; below, whole MB. Unknown (the command's -1) is null. */
export function formatFreeDisk(bytes: number, locale: string): string {
  if (bytes >= GIB) {
    return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(Math.round((bytes / GIB) * 10) / 10)} GB`;
  }
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(Math.round(bytes / MIB))} MB`;
}

export function buildDiagnosticsRows(input: DiagnosticsInput, t: Translate, language: string): DiagnosticsRow[] {
  const locale = diagnosticsLocale(language);
  const num = (n: number) => new Intl.NumberFormat(locale).format(n);
  const na = t('diagnostics.notAvailable');
  const rows: DiagnosticsRow[] = [];
  const row = (key: string, value: string | null, extra: Partial<DiagnosticsRow> = {}) =>
    rows.push({ key, label: t(key), shown: value ?? na, copied: value ?? na, ...extra });
  const relative = (ms: number) => formatRelativeTimeFromNow(ms, input.now, language);

  row('diagnostics.thisDeviceId', input.deviceId || null);
  const { hub } = input;
  row('diagnostics.thisDeviceAddress', hub?.ip && (hub.port ?? 0) > 0 ? `${hub.ip}:${hub.port}` : null);
  if (input.lastHost) {
    const address = `${input.lastHost.ip}:${input.lastHost.port}`;
    row('diagnostics.lastHostSeen', address, {
      shown: `${address} (${relative(input.lastHost.lastSeen)})`,
      copied: `${address} (${new Date(input.lastHost.lastSeen).toISOString()})`,
    });
  } else {
    row('diagnostics.lastHostSeen', null);
  }
  if (hub?.mdnsWarning) row('diagnostics.mdnsResult', hub.mdnsWarning, { amber: true });
  else row('diagnostics.mdnsResult', t('diagnostics.mdnsNoError'));
  for (const key of ['diagnostics.udpResult', 'diagnostics.reachability', 'diagnostics.network']) row(key, null);
  row('diagnostics.backfillCursor', input.backfillCursorAt !== null ? new Date(input.backfillCursorAt).toISOString() : null);
  const progress = input.backfillProgress;
  row('diagnostics.backfillProgress', progress ? `${num(progress.synced)} / ${num(progress.total)}` : null);
  if (input.lastDigest) {
    const word = t(input.lastDigest.match ? 'diagnostics.digestMatch' : 'diagnostics.digestMismatchValue');
    row('diagnostics.lastDigest', word, {
      shown: `${word} (${relative(input.lastDigest.checkedAt)})`,
      copied: `${word} (${new Date(input.lastDigest.checkedAt).toISOString()})`,
      amber: !input.lastDigest.match,
    });
  } else {
    row('diagnostics.lastDigest', null);
  }
  if (input.digestMismatch) {
    const { collection, attempts } = input.digestMismatch;
    row('diagnostics.digestMismatchDetail', `${collection} × ${num(attempts)}`, { copied: `${collection} × ${attempts}`, amber: true });
  }
  const disk = input.freeDiskBytes;
  row('diagnostics.freeDisk', disk !== null && Number.isFinite(disk) && disk >= 0 ? formatFreeDisk(disk, locale) : null);
  for (const collection of REPLICATED_COLLECTIONS) {
    const at = input.legActivity[collection];
    const value = at === undefined ? null : t('diagnostics.ageSeconds', { seconds: num(Math.max(0, Math.floor((input.now - at) / 1000))) });
    rows.push({ key: `age:${collection}`, label: `${t('diagnostics.collectionAgeLabel')} ${collection}`, shown: value ?? na, copied: value ?? na });
  }
  row('diagnostics.auditLogsCount', input.auditLogsCount !== null ? num(input.auditLogsCount) : null);
  row('diagnostics.auditLogsArchiveCount', input.auditLogsArchiveCount !== null ? num(input.auditLogsArchiveCount) : null);
  return rows;
}

/** One line per row in the table's order: the label, ": " and the copied value. */
export function diagnosticsCopyText(rows: readonly DiagnosticsRow[]): string {
  return rows.map((r) => `${r.label}: ${r.copied}`).join('\n');
}

/** The oldest (smallest updatedAt) cursor among the back-fill records, or null. */
export function oldestBackfillCursor(cursors: Record<string, unknown>): number | null {
  let oldest: number | null = null;
  for (const cursor of Object.values(cursors)) {
    const at = (cursor as { updatedAt?: unknown } | null)?.updatedAt;
    if (typeof at === 'number' && Number.isFinite(at) && (oldest === null || at < oldest)) oldest = at;
  }
  return oldest;
}
