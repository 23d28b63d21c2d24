// @vitest-environment jsdom
// The restore-incomplete banner follows the marker (also one left by an earlier run), stays hidden
// while this window's own restore holds it, and offers "Reconnect anyway" only to an administrator.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { initI18n } from '../../src/i18n';

const role = vi.hoisted(() => ({ value: 'admin' as string | null }));
vi.mock('../../src/lib/staff/useCurrentStaff', () => ({
  useCurrentStaff: () => ({ role: role.value, can: () => true }),
  useCurrentStaffId: () => 'st1',
}));

import { RestoreIncompleteBanner } from '../../src/components/backup/RestoreIncompleteBanner';
import { RESTORE_MARKER_KEY, armRestoreMarker, endRestoreAttempt, restoreMarker } from '../../src/lib/restore/marker';

beforeAll(async () => {
  localStorage.setItem('morvid-language', 'en');
  await initI18n();
});

afterEach(() => {
  cleanup();
  localStorage.removeItem(RESTORE_MARKER_KEY);
  restoreMarker.next(null);
});

const show = () =>
  render(
    <MemoryRouter>
      <RestoreIncompleteBanner />
    </MemoryRouter>,
  );

describe('RestoreIncompleteBanner', () => {
  it('shows for a marker left by an earlier run, not during this window\'s restore', () => {
    armRestoreMarker('full');
    show();
    expect(screen.queryByTestId('restore-incomplete-banner')).toBeNull();
    act(() => endRestoreAttempt());
    expect(screen.getByTestId('restore-incomplete-banner').textContent).toContain('The last restore did not finish.');
  });

  it('lets an administrator reconnect after confirming, which removes the marker', () => {
    armRestoreMarker('merge');
    act(() => endRestoreAttempt());
    show();
    fireEvent.click(screen.getByTestId('restore-reconnect'));
    expect(screen.getByText(/Reconnect anyway\?/)).toBeTruthy();
    act(() => fireEvent.click(screen.getByTestId('restore-reconnect-confirm')));
    expect(localStorage.getItem(RESTORE_MARKER_KEY)).toBeNull();
    expect(screen.queryByTestId('restore-incomplete-banner')).toBeNull();
  });

  it('offers only "Restore again" to everyone else', () => {
    role.value = 'receptionist';
    armRestoreMarker('merge');
    act(() => endRestoreAttempt());
    show();
    expect(screen.getByTestId('restore-again')).toBeTruthy();
    expect(screen.queryByTestId('restore-reconnect')).toBeNull();
  });
});
