/**
 * The rows of the connection diagnostics, built once from what the view has read so that the
 * screen and the copied text always say the same: each row has the text shown (relative times,
 * dates, collections by their names in the UI's language) and the text copied (ISO 8601 times,
 * plain attempt counts, collections by their stored names). The copied text carries addresses,
 * collection names, counts and error texts, never a document's contents. Numbers are written in
 * the UI language's digits of the numbering preference.
 */

import { REPLICATED_COLLECTIONS } from '../../db';
import { collectionLabel } from '../../lib/locale/collections';
import { uiFormat, type UiFormat } from '../../lib/locale/format';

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
  /** The label in the copied text, when it differs from the one shown. */
  copiedLabel?: string;
  shown: string;
  copied: string;
  amber?: boolean;
  /** The value is an identifier or an address: shown left to right, as it stands. */
  verbatim?: boolean;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** From 1 GiB on, GB with one decimal; below, whole MB; units and digits of the UI language. */
export function formatFreeDisk(bytes: number, language: string, t: Translate, format: UiFormat = uiFormat(language)): string {
  if (bytes >= GIB) {
    return `${format.number(Math.round((bytes / GIB) * 10) / 10, { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${t('units.gigabytes')}`;
  }
  return `${format.number(Math.round(bytes / MIB))} ${t('units.megabytes')}`;
}

export function buildDiagnosticsRows(input: DiagnosticsInput, t: Translate, language: string, format: UiFormat = uiFormat(language)): DiagnosticsRow[] {
  const num = (n: number) => format.number(n);
  const na = t('diagnostics.notAvailable');
  const rows: DiagnosticsRow[] = [];
  const row = (key: string, value: string | null, extra: Partial<DiagnosticsRow> = {}) =>
    rows.push({ key, label: t(key), shown: value ?? na, copied: value ?? na, ...extra });
  const relative = (ms: number) => format.relative(ms, input.now);

  row('diagnostics.thisDeviceId', input.deviceId || null, { verbatim: Boolean(input.deviceId) });
  const { hub } = input;
  const hubAddress = hub?.ip && (hub.port ?? 0) > 0 ? `${hub.ip}:${hub.port}` : null;
  row('diagnostics.thisDeviceAddress', hubAddress, { verbatim: hubAddress !== null });
  if (input.lastHost) {
    const address = `${input.lastHost.ip}:${input.lastHost.port}`;
    row('diagnostics.lastHostSeen', address, {
      shown: `${address} (${relative(input.lastHost.lastSeen)})`,
      copied: `${address} (${new Date(input.lastHost.lastSeen).toISOString()})`,
    });
  } else {
    row('diagnostics.lastHostSeen', null);
  }
  // The responder's own error text, as the native side wrote it.
  if (hub?.mdnsWarning) row('diagnostics.mdnsResult', hub.mdnsWarning, { amber: true, verbatim: true });
  else row('diagnostics.mdnsResult', t('diagnostics.mdnsNoError'));
  for (const key of ['diagnostics.udpResult', 'diagnostics.reachability', 'diagnostics.network']) row(key, null);
  const cursor = input.backfillCursorAt;
  if (cursor !== null) row('diagnostics.backfillCursor', format.dateTime(cursor), { copied: new Date(cursor).toISOString() });
  else row('diagnostics.backfillCursor', null);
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
    row('diagnostics.digestMismatchDetail', `${collectionLabel(collection, t)} × ${num(attempts)}`, { copied: `${collection} × ${attempts}`, amber: true });
  }
  const disk = input.freeDiskBytes;
  row('diagnostics.freeDisk', disk !== null && Number.isFinite(disk) && disk >= 0 ? formatFreeDisk(disk, language, t, format) : null);
  for (const collection of REPLICATED_COLLECTIONS) {
    const at = input.legActivity[collection];
    const value = at === undefined ? null : t('diagnostics.ageSeconds', { seconds: Math.max(0, Math.floor((input.now - at) / 1000)) });
    const label = t('diagnostics.collectionAgeLabel');
    rows.push({
      key: `age:${collection}`,
      label: `${label}: ${collectionLabel(collection, t)}`,
      copiedLabel: `${label} ${collection}`,
      shown: value ?? na,
      copied: value ?? na,
    });
  }
  row('diagnostics.auditLogsCount', input.auditLogsCount !== null ? num(input.auditLogsCount) : null);
  row('diagnostics.auditLogsArchiveCount', input.auditLogsArchiveCount !== null ? num(input.auditLogsArchiveCount) : null);
  return rows;
}

/** One line per row in the table's order: the label, ": " and the copied value. */
export function diagnosticsCopyText(rows: readonly DiagnosticsRow[]): string {
  return rows.map((r) => `${r.copiedLabel ?? r.label}: ${r.copied}`).join('\n');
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
