// @vitest-environment jsdom
// The import progress panel: counters and bars per stage, the time estimate and the cancel button.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { i18n, initI18n } from '../../src/i18n';
import { estimateRemaining, ImportProgressPanel, stagePercent } from '../../src/components/import/ImportProgressPanel';
import type { ImportWorkerState } from '../../src/lib/import/importWorkerClient';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';

beforeAll(async () => {
  initI18n();
  await i18n.changeLanguage('en');
});
afterEach(cleanup);

const state = (patch: Partial<ImportWorkerState> = {}): ImportWorkerState => ({
  stages: {
    parsing: { current: 1, total: 1, active: false },
    validating: { current: 250, total: 1000, active: true },
    inserting: { current: 0, total: 0, active: false },
  },
  errorCount: 3,
  latestErrorMessage: 'import.error.invalidPhone',
  isRunning: true,
  isCancelling: false,
  result: null,
  error: null,
  validatedCount: 0,
  fuzzyPassDone: false,
  ...patch,
});

describe('ImportProgressPanel', () => {
  it('shows each stage, the errors and cancels without asking', () => {
    const onCancel = vi.fn();
    render(<ImportProgressPanel state={state()} onCancel={onCancel} />);
    expect(screen.getByText('250 of 1,000')).toBeTruthy();
    expect(screen.getByText('3 errors found')).toBeTruthy();
    expect(screen.getByText('Invalid phone number')).toBeTruthy();
    expect(screen.getAllByRole('progressbar').map((b) => b.getAttribute('aria-valuenow'))).toEqual(['100', '25', '0']);
    fireEvent.click(screen.getByText('Cancel'));
    expect(onCancel).toHaveBeenCalledOnce();
  });

  it('counts its errors with the Arabic plural forms, in the chosen digits', async () => {
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    try {
      const { rerender } = render(<ImportProgressPanel state={state({ errorCount: 1 })} onCancel={() => undefined} />);
      expect(screen.getByText('عُثر على خطأ واحد')).toBeTruthy();
      expect(screen.getByText('٢٥٠ من ١٬٠٠٠')).toBeTruthy();
      rerender(<ImportProgressPanel state={state({ errorCount: 11 })} onCancel={() => undefined} />);
      expect(screen.getByText('عُثر على ١١ خطأً')).toBeTruthy();
    } finally {
      setNumberingSystem('latn');
      await i18n.changeLanguage('en');
    }
  });

  it.each([
    [1000, 2, 10, { kind: 'calculating' }],
    [10_000, 100, 100, { kind: 'seconds', value: 10 }],
    [60_000, 100, 150, { kind: 'minutes', value: 2 }],
    [1000, 100, 0, null],
  ])('estimates %i ms for %i done and %i left', (elapsed, done, left, expected) => {
    expect(estimateRemaining(elapsed, done, left)).toEqual(expected);
  });

  it('caps the bar at 100 and shows 0 without a total', () => {
    expect(stagePercent({ current: 12, total: 10, active: true })).toBe(100);
    expect(stagePercent({ current: 5, total: 0, active: true })).toBe(0);
  });
});
