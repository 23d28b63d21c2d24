// @vitest-environment jsdom
// The connection diagnostics: the rows and the copied text from one fixed set of readings, the disk
// figures at the GB / MB boundary and the unknown answer, Arabic labels with Arabic number format,
// and the copy button with and without a clipboard.
import 'fake-indexeddb/auto';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { i18n, initI18n, translationTables } from '../../src/i18n';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';
import { DiagnosticsView } from '../../src/components/diagnostics/DiagnosticsView';
import { buildDiagnosticsRows, diagnosticsCopyText, formatFreeDisk, oldestBackfillCursor, type DiagnosticsInput } from '../../src/components/diagnostics/diagnosticsRows';

const NOW = Date.UTC(2026, 11, 16, 9, 0, 0);

const input: DiagnosticsInput = {
  deviceId: 'dev-a1',
  hub: { ip: '192.168.1.20', port: 4242, mdnsWarning: null },
  lastHost: { ip: '192.168.1.7', port: 4242, lastSeen: NOW - 120_000 },
  backfillCursorAt: Date.UTC(2025, 0, 2, 3, 4, 5),
  backfillProgress: { synced: 1200, total: 5000 },
  lastDigest: { match: false, checkedAt: NOW - 30_000 },
  digestMismatch: { collection: 'visits', attempts: 3 },
  freeDiskBytes: 1_610_612_736,
  legActivity: { patients: NOW - 4_500, visits: NOW + 2_000 },
  auditLogsCount: 12_345,
  auditLogsArchiveCount: 0,
  now: NOW,
};

beforeAll(async () => {
  localStorage.setItem('morvid-language', 'en');
  await initI18n();
});

afterEach(async () => {
  cleanup();
  setNumberingSystem('latn');
  await i18n.changeLanguage('en');
  vi.restoreAllMocks();
});

describe('diagnostics rows', () => {
  it('copies one line per row in order, with ISO times and the plain attempt count', () => {
    const text = diagnosticsCopyText(buildDiagnosticsRows(input, i18n.t.bind(i18n), 'en'));
    expect(text).toBe(
      [
        'This device ID: dev-a1',
        'This device address: 192.168.1.20:4242',
        'Last host seen: 192.168.1.7:4242 (2026-12-16T08:58:00.000Z)',
        'mDNS result: No errors reported',
        'Network broadcast result: N/A',
        'Reachability: N/A',
        'Network: N/A',
        'Backfill position: 2025-01-02T03:04:05.000Z',
        'Full-history progress: 1,200 / 5,000',
        'Last data check: Mismatch (2026-12-16T08:59:30.000Z)',
        'Mismatch detail: visits × 3',
        'Free disk space: 1.5 GB',
        'Since last sync patients: 4s',
        'Since last sync visits: 0s',
        ...['appointments', 'doctors', 'doctorSchedules', 'appointmentTypes', 'clinicSettings', 'staff', 'auditLogs', 'auditLogsArchive', 'sessionEvents', 'devices'].map(
          (c) => `Since last sync ${c}: N/A`,
        ),
        'Audit records on this device: 12,345',
        'Archived audit records on this device: 0',
      ].join('\n'),
    );
  });

  it('shows relative times on screen and marks the mismatch and the discovery warning amber', () => {
    const rows = buildDiagnosticsRows({ ...input, hub: { ip: '', port: 0, mdnsWarning: 'Multicast socket failed' } }, i18n.t.bind(i18n), 'en');
    const by = (k: string) => rows.find((r) => r.key === k)!;
    expect(by('diagnostics.lastHostSeen').shown).toBe('192.168.1.7:4242 (2 minutes ago)');
    expect(by('diagnostics.lastDigest')).toMatchObject({ shown: 'Mismatch (Just now)', amber: true });
    expect(by('diagnostics.mdnsResult')).toMatchObject({ shown: 'Multicast socket failed', amber: true });
    expect(by('diagnostics.thisDeviceAddress').shown).toBe('N/A');
    expect(rows.some((r) => r.key === 'diagnostics.digestMismatchDetail')).toBe(true);
    expect(buildDiagnosticsRows({ ...input, digestMismatch: null }, i18n.t.bind(i18n), 'en').some((r) => r.key === 'diagnostics.digestMismatchDetail')).toBe(false);
  });

  it.each([
    [1_610_612_736, '1.5 GB'],
    [1_073_741_824, '1.0 GB'],
    [536_870_912, '512 MB'],
  ])('%d bytes free read %s', (bytes, text) => expect(formatFreeDisk(bytes, 'en', i18n.t.bind(i18n))).toBe(text));

  it('shows not available for the unknown free space (-1) and missing counts', () => {
    const rows = buildDiagnosticsRows({ ...input, freeDiskBytes: -1, auditLogsCount: null }, i18n.t.bind(i18n), 'en');
    expect(rows.find((r) => r.key === 'diagnostics.freeDisk')!.shown).toBe('N/A');
    expect(rows.find((r) => r.key === 'diagnostics.auditLogsCount')!.shown).toBe('N/A');
  });

  it('writes Arabic labels and ar-SY numbers in Arabic', async () => {
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    const rows = buildDiagnosticsRows(input, i18n.t.bind(i18n), 'ar');
    const count = rows.find((r) => r.key === 'diagnostics.auditLogsCount')!;
    expect(count.label).toBe('سجلات التدقيق على هذا الجهاز');
    expect(count.shown).toBe(new Intl.NumberFormat('ar-SY').format(12_345));
    expect(rows.find((r) => r.key === 'diagnostics.udpResult')!.shown).toBe('غير متاح');
  });

  it('in Arabic, every number, size, time and collection in the chosen digits and words', async () => {
    await i18n.changeLanguage('ar');
    for (const [system, foreign] of [
      ['arab', /[0-9]/],
      ['latn', /[\u0660-\u0669]/],
    ] as const) {
      setNumberingSystem(system);
      const rows = buildDiagnosticsRows(input, i18n.t.bind(i18n), 'ar');
      for (const r of rows.filter((x) => !x.verbatim)) {
        // Addresses are shown as they stand, inside the row of the last host.
        const shown = r.shown.replace('192.168.1.7:4242', '');
        expect(`${r.label} ${shown}`, `${system}: ${r.key}`).not.toMatch(foreign);
        expect((`${r.label} ${shown}`.match(/[A-Za-z]+/g) ?? []).filter((w) => !translationTables.latinWords.has(w)), `${system}: ${r.key}`).toEqual([]);
      }
      const by = (k: string) => rows.find((r) => r.key === k)!;
      expect(by('age:patients').label).toBe('منذ آخر مزامنة: المرضى');
      expect(by('diagnostics.freeDisk').shown).toContain('غيغابايت');
      expect(by('diagnostics.digestMismatchDetail').shown).toContain('الزيارات');
      expect(by('diagnostics.backfillCursor').copied).toBe('2025-01-02T03:04:05.000Z');
    }
  });

  it('takes the oldest cursor among the back-fill records', () => {
    expect(oldestBackfillCursor({ a: { updatedAt: 50, id: 'x' }, b: { updatedAt: 20 }, c: 'junk', d: null })).toBe(20);
    expect(oldestBackfillCursor({})).toBeNull();
  });
});

describe('DiagnosticsView', () => {
  it('copies the rows as text and shows the feedback for two seconds', async () => {
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<DiagnosticsView hub={{ ip: '10.0.0.5', port: 4242, mdnsWarning: null }} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Copy diagnostics to share with support' }));
    });
    const copied = writeText.mock.calls[0][0];
    expect(copied.split('\n')[1]).toBe('This device address: 10.0.0.5:4242');
    expect(copied.split('\n')).toHaveLength(25);
    expect(screen.getByTestId('diagnostics-copied').textContent).toContain('Copied');
    await act(async () => {
      vi.advanceTimersByTime(2_100);
    });
    expect(screen.queryByTestId('diagnostics-copied')).toBeNull();
    vi.useRealTimers();
  });

  it('logs when there is no clipboard', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    render(<DiagnosticsView />);
    await act(async () => {
      fireEvent.click(screen.getByTestId('diagnostics-copy'));
    });
    expect(info.mock.calls.some((c) => (c[1] as { context?: string })?.context === 'DiagnosticsView.handleCopy' && (c[1] as { error?: string }).error === 'clipboard unavailable')).toBe(true);
  });
});
