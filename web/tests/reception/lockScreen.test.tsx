// @vitest-environment jsdom
// Switching staff member at a shared computer: the header's lock control locks at once (a "lock"
// row is written), the lock screen offers the other active staff beside the signed-in member's
// PIN, and another member who unlocks with their own PIN is signed in from then on. The PIN wait
// after repeated failures still holds whoever is chosen.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { SessionLockGate } from '../../src/components/session/SessionLockGate';
import type { ClinicDatabase } from '../../src/db';
import { i18n } from '../../src/i18n';
import { requestLock } from '../../src/lib/session/lockRequest';
import { currentStaffId, loginStaff, logoutStaff } from '../../src/lib/staff/currentStaffId';
import { hashPin } from '../../src/lib/staff/pin';
import { sampleDocs } from '../db/helpers';
import { deadline, openClinicDb, renderWithDb, screenTestHooks } from './harness';

screenTestHooks('en');
afterEach(() => logoutStaff());

async function clinicWithStaff(): Promise<ClinicDatabase> {
  const db = await openClinicDb();
  const base = sampleDocs().staff;
  await db.staff.bulkInsert([
    { ...base, id: 'st-manager', name: 'Rana Manager', role: 'admin', pinHash: await hashPin('1111') },
    { ...base, id: 'st-reception', name: 'Hiba Reception', role: 'receptionist', pinHash: await hashPin('2222') },
    { ...base, id: 'st-gone', name: 'Old Member', role: 'doctor', pinHash: await hashPin('3333'), isActive: false },
  ] as never);
  return db;
}

async function typePin(pin: string) {
  fireEvent.change(screen.getByTestId('pin-input'), { target: { value: pin } });
  fireEvent.click(screen.getByTestId('pin-submit'));
}

describe('lock and switch staff member', () => {
  it('the lock control locks; another active member unlocks with their own PIN and is signed in', async () => {
    const db = await clinicWithStaff();
    loginStaff('st-manager');
    renderWithDb(db, <SessionLockGate>{<p data-testid="page">page</p>}</SessionLockGate>);
    await screen.findByTestId('page');

    act(() => requestLock());
    const lock = await screen.findByTestId('lock-pin');
    await waitFor(() => expect(within(lock).getByText('Rana Manager')).toBeTruthy(), deadline);
    const others = await within(lock).findByTestId('lock-other-staff', {}, deadline);
    expect(within(others).getAllByTestId('lock-staff-option').map((b) => b.textContent)).toEqual(['Hiba Reception']);
    await waitFor(async () => expect(await db.sessionEvents.count({ selector: { eventType: 'lock' } }).exec()).toBe(1), deadline);

    fireEvent.click(within(others).getByText('Hiba Reception'));
    await typePin('1111'); // the manager's PIN does not open it for the receptionist
    await waitFor(() => expect(screen.getByTestId('pin-error').textContent).toBe(i18n.t('staff.wrongPin')), deadline);
    await typePin('2222');
    await waitFor(() => expect(screen.queryByTestId('lock-pin')).toBeNull(), deadline);
    expect(currentStaffId.getValue()).toBe('st-reception');
    expect(await db.sessionEvents.count({ selector: { eventType: 'unlock', staffId: 'st-reception' } }).exec()).toBe(1);
  });

  it('after five wrong PINs the next attempt waits, whichever member is chosen', async () => {
    const db = await clinicWithStaff();
    loginStaff('st-manager');
    renderWithDb(db, <SessionLockGate>{<p data-testid="page">page</p>}</SessionLockGate>);
    await screen.findByTestId('page');
    act(() => requestLock());
    const others = await screen.findByTestId('lock-other-staff', {}, deadline);
    fireEvent.click(within(others).getByText('Hiba Reception'));
    for (let i = 0; i < 5; i++) {
      await typePin('9999');
      await waitFor(() => expect(screen.getByTestId('pin-error').textContent).toBe(i18n.t('staff.wrongPin')), deadline);
      fireEvent.change(screen.getByTestId('pin-input'), { target: { value: '' } });
    }
    await typePin('9999');
    await waitFor(() => expect(screen.getByTestId('pin-error').textContent).toBe(i18n.t('staff.wrongPin')), deadline);
    // The sixth failure set a wait: even the right PIN is now refused until it passes.
    fireEvent.click(screen.getByTestId('lock-choose-another'));
    fireEvent.click(within(await screen.findByTestId('lock-staff-picker')).getByText('Rana Manager'));
    await typePin('1111');
    await waitFor(() => expect(screen.getByTestId('pin-error').textContent).toMatch(/\d+/), deadline);
    expect(screen.getByTestId('lock-pin')).toBeTruthy();
  });
});
